// The bodies of the fuzz targets, shared by the libFuzzer executables and the regression test that replays
// kept inputs. Each returns an empty string, or what broke when a result contradicts the input.
#pragma once

#include "calibration-table.h"
#include "device-serial.h"
#include "firmware-pack.h"
#include "firmware.h"
#include "recording-workbook.h"
#include "recording.h"
#include "sheet-scanner.h"
#include "version-compare.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QVector>
#include <QtEndian>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace fuzz {

// Takes typed values from the front of a fuzz input; once it is used up every value is 0 or empty.
class InputReader
{
public:
    InputReader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos >= m_size; }
    size_t remaining() const { return m_size - m_pos; }

    uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }

    template <typename T> T integer()
    {
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            value = T(value << 8 | T(byte()));
        return value;
    }

    // Any bit pattern, NaNs and infinities included.
    double anyDouble()
    {
        const uint64_t bits = integer<uint64_t>();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    QByteArray bytes(size_t count)
    {
        count = count < remaining() ? count : remaining();
        const QByteArray result(reinterpret_cast<const char *>(m_data + m_pos), int(count));
        m_pos += count;
        return result;
    }

    QByteArray rest() { return bytes(remaining()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

inline int sign(int value)
{
    return (value > 0) - (value < 0);
}

inline QString checkTransferState(const Device &device)
{
    if (device.calibrationStep != -1 && device.upgradeStep != -1)
        return QStringLiteral("calibration upload and firmware upgrade active at once");
    if (device.calibrationStep != -1 && device.transferBlockSize != Device::calibrationBlockSize)
        return QStringLiteral("calibration upload with the firmware block size");
    if (device.upgradeStep != -1 && device.transferBlockSize != Device::firmwareBlockSize)
        return QStringLiteral("firmware upgrade with the calibration block size");
    if (device.transferData.size() % 8 != 0)
        return QStringLiteral("transfer data not padded to 8 bytes");
    return QString();
}

// Feeds the input in pieces to a Device without a port, as serialRead would, interleaved with transfer
// starts, and lets receivers of its signals parse more data from inside the parse, as a receiver running a
// nested event loop would.
inline QString replyParser(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    Device device;
    QString failure;
    int nesting = 0;

    const auto append = [&device](const QByteArray &piece) {
        const int start = device.rxBuffer.size();
        device.rxBuffer.append(piece);
        char *bytes = device.rxBuffer.data();
        for (int i = start; i < device.rxBuffer.size(); ++i) {
            if (bytes[i] == '\r')
                bytes[i] = '\n';
        }
    };
    const auto nestedParse = [&]() {
        if (nesting >= 3 || input.atEnd() || input.byte() % 4 != 0)
            return;
        ++nesting;
        append(input.bytes(input.byte() % 32));
        device.serialParse();
        --nesting;
    };
    QObject::connect(&device, &Device::temperatureChanged, [&](double value) {
        if (!qIsFinite(value))
            failure = QStringLiteral("temperatureChanged with a value that is not finite");
        nestedParse();
    });
    QObject::connect(&device, &Device::parameterReceived, [&](const QString &key, const QString &) {
        if (key.contains(QLatin1String(" = ")))
            failure = QStringLiteral("parameterReceived with a key containing the separator");
        nestedParse();
    });
    QObject::connect(&device, &Device::progress, [&](int state, int maxState) {
        if (state < 0 || maxState < 0 || maxState != device.transferData.size())
            failure = QStringLiteral("progress with a state outside the transfer");
        nestedParse();
    });
    QObject::connect(&device, &Device::identified, nestedParse);

    while (!input.atEnd() && failure.isEmpty()) {
        const uint8_t op = input.byte();
        switch (op % 16) {
        case 0:
            device.uploadCalibration(input.bytes(input.integer<uint16_t>() % 512));
            break;
        case 1:
            device.upgradeFirmware(input.bytes(input.integer<uint16_t>() % 1024));
            break;
        case 2:
            // What reset(ResetManagement) would set had the device a port.
            device.managementPending = !device.managementPending;
            break;
        default:
            append(input.bytes(op / 16 * 8 + 1));
            device.serialParse();
            break;
        }
        if (failure.isEmpty())
            failure = checkTransferState(device);
        if (failure.isEmpty() && device.rxBuffer.contains('\r'))
            failure = QStringLiteral("carriage return left in the receive buffer");
    }
    if (failure.isEmpty() && device.rxBuffer.contains('\n'))
        failure = QStringLiteral("complete line left in the receive buffer");
    return failure;
}

inline QString calibrationTable(const uint8_t *data, size_t size)
{
    QVector<double> x;
    QVector<double> y;
    parseCalibrationTable(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)), x, y);
    if (x.size() != y.size())
        return QStringLiteral("columns of different lengths");
    const QByteArray image = buildCalibrationImage(QStringLiteral("Fuzz"), x, y);
    if (image.size() != 24 + 8 * x.size())
        return QStringLiteral("image size does not match the point count");
    return QString();
}

inline QString calibrationImage(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const QString name = QString::fromUtf8(input.bytes(input.byte() % 40));
    QVector<double> temperatures(input.byte() % 64);
    QVector<double> voltages(input.byte() % 64);
    for (double &value : temperatures)
        value = input.anyDouble();
    for (double &value : voltages)
        value = input.anyDouble();

    const QByteArray image = buildCalibrationImage(name, temperatures, voltages);
    const int count = qMin(temperatures.size(), voltages.size());
    if (image.size() != 24 + 8 * count)
        return QStringLiteral("image size does not match the point count");
    if (image.left(4) != QByteArray::fromHex("d441de05"))
        return QStringLiteral("image without its magic");
    if (qFromLittleEndian<qint32>(image.constData() + 4) != count)
        return QStringLiteral("wrong point count");
    QByteArray nameField = name.toUtf8().left(16);
    nameField.append(16 - nameField.size(), '\0');
    if (image.mid(8, 16) != nameField)
        return QStringLiteral("name field is not the NUL-filled name");
    return QString();
}

// The first byte picks whether the rest is taken as a whole file, or as a message that is signed here with
// the test key (optionally behind the version 2 descriptor) so that the walk after verification is reached.
inline QString firmwareImage(const uint8_t *data, size_t size, const QByteArray &secretKey)
{
    InputReader input(data, size);
    const uint8_t mode = input.byte();
    QByteArray compat;
    switch (mode / 4 % 4) {
    case 0:
        compat = uuidBytes(uuid_compat_stm32g071kb_r1);
        break;
    case 1:
        compat = uuidBytes(uuid_compat_stm32g070kb_r2);
        break;
    default:
        compat = input.bytes(input.byte() % 24);
        break;
    }

    QByteArray message;
    QByteArray fileData;
    switch (mode % 4) {
    case 0:
        fileData = input.rest();
        break;
    case 1:
        message = input.rest();
        break;
    default:
        message = uuidBytes(fw_descriptor_uuid2) + QByteArray(16, '\0') + input.rest();
        break;
    }
    if (mode % 4 != 0) {
        fileData = signFirmwareImage(scrambleFirmwareMessage(message), secretKey);
        if (fileData.isEmpty())
            return QStringLiteral("the test key cannot sign");
    }

    const std::unique_ptr<Firmware> firmware(Firmware::fromFileData(fileData, compat));
    if (!firmware->valid() || mode % 4 == 0)
        return QString();
    if (firmware->blob().size() > message.size() || !message.contains(firmware->blob()))
        return QStringLiteral("blob is not part of the message");
    if (firmware->vendor().contains(QChar(0)) || firmware->model().contains(QChar(0)) ||
        firmware->version().contains(QChar(0)))
        return QStringLiteral("texts keep their NUL fill");
    return QString();
}

// Builds the workbook from the input as its ".tmp" file in dir; the first byte sets the rows per worksheet
// so that small inputs reach the switch to further sheets.
inline QString recordingWorkbook(const uint8_t *data, size_t size, const QDir &dir)
{
    InputReader input(data, size);
    const qint64 rowsPerSheet = input.byte() % 8;
    const QString fileName = dir.filePath(QStringLiteral("recording.xlsx"));
    QFile tmp(fileName + QLatin1String(".tmp"));
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write the temporary file");
    const QByteArray lines = input.rest();
    tmp.write(lines);
    tmp.close();

    const StatusOr<WorkbookResult> result = buildRecordingWorkbook(fileName, rowsPerSheet);
    QString failure;
    if (result != WorkbookResult::Written)
        failure = QStringLiteral("workbook not written: ") + result.text();
    else if (QFile(fileName).size() == 0)
        failure = QStringLiteral("empty workbook");
    else if (QFile::exists(fileName + QLatin1String(".part")))
        failure = QStringLiteral("partial workbook left behind");
    QFile::remove(fileName);
    QFile::remove(tmp.fileName());
    return failure;
}

// Recording lines read back: any bytes are skipped or read, a reading read is finite, and a reading written by
// the recording reads back as itself, also after a damaged line.
inline QString recordingLines(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const RecordingFormat format = RecordingFormat(input.byte() % 3);
    const double seconds = input.anyDouble();
    const double kelvin = input.anyDouble();
    RecordingLineParser parser(format);
    for (const QByteArray &line : input.bytes(input.remaining()).split('\n')) {
        RecordedReading reading;
        if (parser.parse(line.constData(), line.size(), &reading) == RecordingLineParser::Line::Reading &&
            !std::isfinite(reading.temperature))
            return QStringLiteral("a reading with a temperature that is not a number");
    }
    if (!std::isfinite(seconds) || !std::isfinite(kelvin) || qAbs(kelvin) > 1e9 || qAbs(seconds) > 1e9)
        return QString();
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1680706989042);
    const QByteArray line = recordingDataLine(format, stamp, seconds, kelvin);
    RecordedReading reading;
    if (parser.parse(line.constData(), line.size(), &reading) != RecordingLineParser::Line::Reading)
        return QStringLiteral("a recorded line does not read back");
    if (reading.msecsSinceEpoch != stamp.toMSecsSinceEpoch() || qAbs(reading.temperature - kelvin) > 0.0006)
        return QStringLiteral("a recorded line reads back as another reading");
    return QString();
}

inline QString versionCompare(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const QString deviceVersion = QString::fromUtf8(input.bytes(input.byte() % 48));
    const QString imageVersion = QString::fromUtf8(input.bytes(input.byte() % 48));

    const int forward = compareVersions(deviceVersion, imageVersion);
    if (sign(forward) != -sign(compareVersions(imageVersion, deviceVersion)))
        return QStringLiteral("comparison is not antisymmetric");
    if (compareVersions(deviceVersion, deviceVersion) != 0)
        return QStringLiteral("a version differs from itself");
    if (compareVersions(deviceVersion + QStringLiteral(".0"), deviceVersion) != 0)
        return QStringLiteral("a trailing .0 changes the order");

    const QString question = upgradeQuestion(deviceVersion, imageVersion);
    const QString expected = (forward > 0 ? QStringLiteral("Downgrade") : QStringLiteral("Upgrade")) +
                             QStringLiteral(" firmware from version ") + deviceVersion +
                             QStringLiteral(" to version ") + imageVersion + QStringLiteral("?");
    if (question != expected)
        return QStringLiteral("wrong upgrade question");

    const int state = input.integer<int32_t>();
    const int stateMax = input.integer<int32_t>();
    const int percent = progressPercent(state, stateMax);
    if (percent < 0 || percent > 100)
        return QStringLiteral("progress outside 0..100");
    if (stateMax == 0 && percent != 100)
        return QStringLiteral("an empty transfer is not complete");
    return QString();
}

// The input after its first byte as a worksheet's XML, handed over in pieces of the first byte's size plus one,
// through the workbook reader's scanner and through QXmlStreamReader. A sheet the scanner takes must be one
// QXmlStreamReader takes, and where the scanner stops, its rows and QXmlStreamReader's from there must be
// QXmlStreamReader's rows of the whole sheet. Of a sheet QXmlStreamReader rejects, they may hold more than its
// rows: it rejects wrongly encoded bytes as it decodes them, ahead of the rows before them.
inline QString sheetXml(const uint8_t *data, size_t size)
{
    if (size == 0)
        return QString();
    const int piece = data[0] + 1;
    const QByteArray xml(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const auto sourceFrom = [&xml, piece](int *at) {
        return [&xml, piece, at](char *into, int room) {
            const int count = qMin(qMin(room, piece), xml.size() - *at);
            std::memcpy(into, xml.constData() + *at, size_t(count));
            *at += count;
            return count;
        };
    };
    SharedStrings strings;
    strings.append(QStringLiteral("shared"));
    strings.append(QStringLiteral("\u00b0C"));
    QList<QByteArray> taken;
    QList<QByteArray> whole;
    const WorkbookRowHandler take = [&taken](const QByteArray &line) { taken.append(line); };
    const WorkbookRowHandler takeWhole = [&whole](const QByteArray &line) { whole.append(line); };
    SheetRows rows(strings, take);
    SheetScanner scanner(rows);
    rows.startSheet(0);
    int scanned = 0;
    const SheetEnd scanEnd = scanner.scan(sourceFrom(&scanned));
    const bool scannedAll = scanEnd == SheetEnd::Read;
    if (scanEnd != SheetEnd::Read && scanEnd != SheetEnd::NotTaken)
        return QStringLiteral("the scanner ended a sheet of %1 bytes as too large or unreadable").arg(xml.size());
    QString error;
    if (!scannedAll) {
        rows.startSheet(rows.rowsTaken());
        int read = 0;
        readSheetXml(sourceFrom(&read), rows, &error);
    }
    SheetRows wholeRows(strings, takeWhole);
    wholeRows.startSheet(0);
    int read = 0;
    const bool readAll = readSheetXml(sourceFrom(&read), wholeRows, &error) == SheetEnd::Read;
    if (scannedAll && !readAll)
        return QStringLiteral("the scanner took a sheet QXmlStreamReader does not: ") + error;
    if (readAll ? taken != whole : taken.mid(0, whole.size()) != whole)
        return QStringLiteral("%1 rows read, QXmlStreamReader reads %2 (or other ones)")
            .arg(taken.size())
            .arg(whole.size());
    return QString();
}

} // namespace fuzz
