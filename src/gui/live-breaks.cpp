#include "live-breaks.h"

#include "device-serial.h"

void LiveBreaks::append(double seconds, Device *device)
{
    const QString serialNumber = device ? device->serialNumber : QString();
    // A deleted Device leaves a null pointer behind, so a new one at the same address still differs.
    const bool otherLink = lastDevice != device || newPiece;
    newPiece = false;
    // Readings may come before the instrument has named itself; only a second, different name is another one.
    const bool otherInstrument =
        !otherLink && !serialNumber.isEmpty() && !lastSerialNumber.isEmpty() && serialNumber != lastSerialNumber;
    if (otherLink || otherInstrument)
        rule.restart();
    const bool gap = rule.takeReading(seconds);
    startsPiece.append(!startsPiece.isEmpty() && (otherLink || otherInstrument || gap));
    lastDevice = device;
    if (otherLink || !serialNumber.isEmpty())
        lastSerialNumber = serialNumber;
}

void LiveBreaks::removeFirst()
{
    if (!startsPiece.isEmpty())
        startsPiece.removeFirst();
}

void LiveBreaks::startNewPiece()
{
    newPiece = true;
}

void LiveBreaks::clear()
{
    startsPiece.clear();
    rule.restart();
}

QVector<int> LiveBreaks::breaks() const
{
    QVector<int> indices;
    for (int i = 1; i < startsPiece.size(); ++i) {
        if (startsPiece.at(i))
            indices.append(i);
    }
    return indices;
}
