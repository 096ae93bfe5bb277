// The two flash transfers, the calibration table upload in the application and the firmware upgrade in the
// boot loader: an erase, writes at offsets, then the table's commit or the boot that keeps the firmware.
// Both carry the faults that hit writes.
#include "simulated-instrument.h"

#include "instrument-words.h"
#include "state-file.h"

#include <QCryptographicHash>

namespace {

constexpr quint32 calibrationMagic = 0x05DE41D4;
// Every image starts with this header: the magic in bytes 0 to 3, the signed point count in bytes
// 4 to 7 and the sensor name in bytes 8 to 23. Eight bytes per point follow.
constexpr int calibrationHeaderSize = 24;

// What tells the transfers apart on the wire.
struct FlashWords
{
    // Reply sent to the peer when the erase is done.
    const char *erased;
    const char *written;
    // Only noted in the trace, never sent, when a write comes before its transfer's erase.
    const char *refused;
    // Bounds both the offset and the offset plus the data length of each write.
    int size;
};

const FlashWords tableWords = {"*cal-erase-done", "*cal-write-done", "calibration write refused: memory not erased",
                               SimulatedInstrument::calibrationFlashSize};
const FlashWords firmwareWords = {"*ERASE_OK", "*WRITE_OK", "flash write refused: memory not erased",
                                  SimulatedInstrument::firmwareFlashSize};

// The byte at offset is the least significant: bytes 01 02 03 04 give 0x04030201.
quint32 readLittleEndian32(const QByteArray &data, int offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<quint8>(data.at(offset + i));
    return value;
}

// Writes data at offset, filling any gap with the erased state of flash.
void writeAt(QByteArray *memory, int offset, const QByteArray &data)
{
    // Memory is empty after an erase. A first write of 16 bytes at 0x100 therefore appends 0x110
    // bytes of 0xff, then overwrites the last 16 with the data.
    if (memory->size() < offset + data.size())
        memory->append(QByteArray(offset + data.size() - memory->size(), '\xff'));
    memory->replace(offset, data.size(), data);
}

// Why the firmware would refuse this calibration image; empty when it takes it.
QString calibrationFault(const QByteArray &image)
{
    if (image.size() < calibrationHeaderSize)
        return QStringLiteral("image of %1 bytes is shorter than its header").arg(image.size());
    if (readLittleEndian32(image, 0) != calibrationMagic)
        return QStringLiteral("bad magic 0x%1").arg(readLittleEndian32(image, 0), 8, 16, QLatin1Char('0'));
    // Read as signed, so a count with the top bit set is refused as negative. Ten points need
    // exactly 24 + 80 = 104 bytes.
    const qint64 count = static_cast<qint32>(readLittleEndian32(image, 4));
    if (count < 0 || calibrationHeaderSize + 8 * count != image.size())
        return QStringLiteral("point count %1 does not match %2 bytes").arg(count).arg(image.size());
    return QString();
}

} // namespace

QByteArray *SimulatedInstrument::flashMemory(Transfer transfer)
{
    return transfer == Transfer::Table ? &calibrationPending : &firmware;
}

// Opens the transfer and restarts its counters, so drop and stall counts are per transfer. Writes
// to the other memory are refused until that memory's own erase. The stall check comes after the
// reply, so a stall-after-erase instrument still answers the erase.
void SimulatedInstrument::eraseFlash(Transfer transfer)
{
    flashMemory(transfer)->clear();
    openTransfer = transfer;
    transferWritesAnswered = 0;
    transferWritesReceived = 0;
    send((transfer == Transfer::Table ? tableWords : firmwareWords).erased);
    stallTransferIfDue();
}

bool SimulatedInstrument::writeFlash(Transfer transfer, const QList<QByteArray> &args)
{
    const FlashWords &words = transfer == Transfer::Table ? tableWords : firmwareWords;
    int offset = 0;
    QByteArray data;
    // A malformed write returns false, as not handled. A well-formed write that is refused or
    // dropped returns true and sends no reply.
    if (args.size() != 2 || !parseOffset(args.at(0), words.size, &offset) || !parseHexBytes(args.at(1), &data) ||
        offset + data.size() > words.size)
        return false;
    if (openTransfer != transfer) {
        emit noted(QString::fromLatin1(words.refused));
        return true;
    }
    if (dropWriteIfDue())
        return true;
    writeAt(flashMemory(transfer), offset, data);
    send(words.written);
    ++transferWritesAnswered;
    stallTransferIfDue();
    return true;
}

bool SimulatedInstrument::dropWriteIfDue()
{
    // Counts every well-formed write of the open transfer, whether answered or not. With
    // drop-write=3 the third write is lost and transferWritesAnswered stays at 2. The counter
    // starts at 0 and only grows, so -1 never matches again.
    if (++transferWritesReceived != options.dropWrite)
        return false;
    options.dropWrite = -1;
    emit noted(QStringLiteral("write %1 dropped, not answered").arg(transferWritesReceived));
    return true;
}

// After the erase (no write answered yet) and after each answered write.
void SimulatedInstrument::stallTransferIfDue()
{
    bool due = false;
    if (openTransfer == Transfer::Table) {
        // stall-upload-after=0 fires right after the table erase; stall-upload-after=2 fires after
        // the second answered write.
        due = options.stallUploadAfter == transferWritesAnswered;
        if (due)
            options.stallUploadAfter = -1;
    } else if (transferWritesAnswered == 0) {
        // The flag is cleared on every firmware erase, so it fires at most once.
        due = options.stallAfterErase;
        options.stallAfterErase = false;
    } else {
        due = options.stallAfterWrites == transferWritesAnswered;
        if (due)
            options.stallAfterWrites = -1;
    }
    if (due)
        freeze();
}

void SimulatedInstrument::commitCalibration()
{
    // The pending image is taken and cleared before it is checked, and the transfer closes. A
    // refused image is therefore gone, and writes are refused until a new erase.
    const QByteArray image = calibrationPending;
    calibrationPending.clear();
    if (openTransfer == Transfer::Table)
        openTransfer = Transfer::None;
    const QString fault = calibrationFault(image);
    if (!fault.isEmpty()) {
        emit noted(QStringLiteral("calibration refused: ") + fault);
        return;
    }
    calibrationTable = image;
    // The name is bytes 8 to 23, cut at the first NUL, or all 16 bytes when there is none.
    const QByteArray name = image.mid(8, 16);
    emit noted(QStringLiteral("calibration committed: %1 points, sensor \"%2\"")
                   .arg((image.size() - calibrationHeaderSize) / 8)
                   .arg(QString::fromUtf8(name.left(name.indexOf('\0') < 0 ? 16 : name.indexOf('\0')))));
    if (!options.calibrationOut.isEmpty() && !writeWholeFile(options.calibrationOut, image))
        emit noted(QStringLiteral("could not write %1").arg(options.calibrationOut));
    // Reached only with a good image, so a refused one never changes the saved state.
    saveState();
}

// The boot that follows a firmware transfer starts what was written.
void SimulatedInstrument::keepFirmware()
{
    // Closes the firmware transfer. Later writes are refused until a new erase.
    openTransfer = Transfer::None;
    emit noted(QStringLiteral("firmware kept: %1 bytes, sha256 %2")
                   .arg(firmware.size())
                   .arg(QString::fromLatin1(QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex())));
    if (!options.firmwareOut.isEmpty() && !writeWholeFile(options.firmwareOut, firmware))
        emit noted(QStringLiteral("could not write %1").arg(options.firmwareOut));
    if (!options.versionAfterUpgrade.isEmpty())
        applicationVersion = options.versionAfterUpgrade;
}
