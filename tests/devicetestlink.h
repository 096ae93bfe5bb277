// A Device opened on a pseudo-terminal, with a way to collect exactly what the device sent
// in answer to the lines written so far. Shared by the device test executables.
#pragma once

#include "device-serial.h"
#include "ptyinstrument.h"

#include <QSignalSpy>
#include <QTest>

class DeviceTestLink
{
public:
    PtyInstrument instrument;
    Device device;

    // Opens the port and consumes the identification request the device sends on open.
    bool open()
    {
        if (!instrument.isOpen() || !device.openPort(instrument.portName()))
            return false;
        const bool requested = instrument.waitForReceived(QByteArrayLiteral("\x03\n*idn?\n"));
        instrument.clearReceived();
        return requested;
    }

    // Everything the device wrote since the last call, once it has handled every line sent
    // before. A key/value line proves the earlier lines were parsed; a command with a unique
    // argument, written after that, marks the end of their answers on the wire.
    QByteArray sent()
    {
        static int counter = 0;
        const int marker = -1000000 - ++counter;
        const QString value = QString::number(marker);
        QSignalSpy parameters(&device, &Device::parameterReceived);
        instrument.sendLine("sync = " + value.toUtf8());
        const bool parsed = QTest::qWaitFor([&] {
            for (const QList<QVariant> &arguments : parameters) {
                if (arguments.at(0).toString() == QLatin1String("sync") && arguments.at(1).toString() == value)
                    return true;
            }
            return false;
        });
        if (!parsed)
            return QByteArrayLiteral("<device did not parse the sync line>");

        const QByteArray end = ":dac:raw " + value.toUtf8() + "\n";
        device.setDACValue(marker);
        if (!instrument.waitForReceived(end))
            return QByteArrayLiteral("<sync command never arrived>");
        const QByteArray all = instrument.received();
        instrument.clearReceived();
        return all.left(all.indexOf(end));
    }

    // Writes one line as the instrument and returns what the device sent in answer.
    QByteArray answerTo(const QByteArray &line)
    {
        instrument.sendLine(line);
        return sent();
    }
};
