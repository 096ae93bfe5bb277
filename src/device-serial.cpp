#include "device-serial.h"

#include "firmware.h"
#include "int32-conversion.h"

#include <QDebug>
#include <QSerialPort>
#include <QStringList>

#include <cmath>
#include <cstring>

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs hexadecimal digits from the front, skipping any other character; a last digit
// without a partner is dropped rather than turned into a byte of its own.
QByteArray decodeHex(const QByteArray &text)
{
    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        const int value = hexDigitValue(c);
        if (value < 0)
            continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.append(char(high << 4 | value));
            high = -1;
        }
    }
    return bytes;
}

} // namespace

Device::Device(QObject *parent) : QObject(parent) {}

bool Device::openPort(const QString &portName)
{
    if (port)
        close();

    port = new QSerialPort(portName, this);
    port->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    if (!port->open(QIODevice::ReadWrite))
        return false;

    port->flush();
    rxBuffer.clear();
    rxParsePosition = 0;
    connect(port, &QSerialPort::readyRead, this, &Device::serialRead);
    serialSendCommand(QStringLiteral("\x03\n*idn?\n"));
    return true;
}

bool Device::close()
{
    if (port) {
        port->close();
        port->deleteLater();
        port = nullptr;
    }
    return true;
}

bool Device::portIsOpen() const
{
    return port && port->isOpen();
}

void Device::serialSendCommand(const QString &command)
{
    // An unopened port object may stay behind after a failed open; writing to it only warns.
    if (!portIsOpen())
        return;
    port->write(command.toUtf8());
}

void Device::reset(ResetMode mode)
{
    if (!portIsOpen())
        return;
    serialSendCommand(QStringLiteral(":system:reset\n"));
    if (mode == ResetManagement)
        managementPending = true;
}

void Device::measureRaw()
{
    if (versionNumber > lastVersionWithoutMeasurements)
        serialSendCommand(QStringLiteral(":volt:raw?\n"));
}

void Device::measureUncalibrated()
{
    if (versionNumber > lastVersionWithoutMeasurements)
        serialSendCommand(QStringLiteral(":volt:unc?\n"));
}

void Device::measureCalibrated()
{
    if (versionNumber > lastVersionWithoutMeasurements)
        serialSendCommand(QStringLiteral(":volt:cor?\n"));
}

void Device::sendADCCalibration(double offset, double slope)
{
    const qint32 offsetWord = truncateToInt32(offset * 1000000.0);
    const qint32 slopeWord = truncateToInt32(slope * 16777216.0);
    const QString command = QString::asprintf(":volt:cal %08x %08x\n", quint32(offsetWord), quint32(slopeWord));
    qDebug() << "calibration command" << command;
    serialSendCommand(command);
}

void Device::setDACMode(int mode)
{
    switch (mode) {
    case 0:
        serialSendCommand(QStringLiteral(":dac:mode raw\n"));
        break;
    case 1:
        serialSendCommand(QStringLiteral(":dac:mode temp\n"));
        break;
    default:
        qDebug() << "unsupported DAC mode" << mode;
        break;
    }
}

void Device::setDACValue(int value)
{
    serialSendCommand(QString::asprintf(":dac:raw %d\n", value));
}

void Device::sendDACCalibration(int offset, int slope)
{
    const QString command = QString::asprintf(":dac:cal %08x %08x\n", quint32(offset), quint32(slope));
    qDebug() << "DAC calibration command" << command;
    serialSendCommand(command);
}

QByteArray Device::padToMultipleOf8(const QByteArray &data)
{
    // The fill goes at the end so that every byte keeps its offset.
    const int remainder = data.size() % 8;
    if (remainder == 0)
        return data;
    return data + QByteArray(8 - remainder, char(0xff));
}

void Device::uploadCalibration(const QByteArray &image)
{
    // Both transfers share the transfer members: an upgrade in progress ends here, and the
    // reset it may have asked for is no longer held in the boot loader.
    if (upgradeStep == 0)
        managementPending = false;
    upgradeStep = -1;

    transferData = padToMultipleOf8(image);
    transferOffset = 0;
    transferBlockSize = calibrationBlockSize;
    calibrationStep = 1;
    uploadCalibrationStep();
}

void Device::uploadCalibrationStep()
{
    const int size = transferData.size();
    if (calibrationStep == 1) {
        serialSendCommand(QStringLiteral(":cal:erase\n"));
        calibrationStep = 2;
        emit progress(0, size);
    } else if (calibrationStep == 2 && transferOffset < size) {
        const QByteArray block = transferData.mid(transferOffset, transferBlockSize);
        const QString command = QString::asprintf(":cal:write %04x %s\n", transferOffset, block.toHex().constData());
        qDebug() << "uploadCalibrationStep(): command is" << command;
        serialSendCommand(command);
        transferOffset += transferBlockSize;
        emit progress(transferOffset, size);
    } else if (calibrationStep == 2) {
        serialSendCommand(QStringLiteral(":cal:commit\n"));
        calibrationStep = -1;
        transferOffset = 0;
        transferData.clear();
    }
}

void Device::upgradeFirmware(const QByteArray &blob)
{
    calibrationStep = -1;

    transferData = padToMultipleOf8(blob);
    transferOffset = 0;
    transferBlockSize = firmwareBlockSize;
    upgradeStep = bootloader ? 1 : 0;
    upgradeFirmwareStep();
}

void Device::upgradeFirmwareStep()
{
    const int size = transferData.size();
    const bool numberedCommands = versionNumber > lastVersionWithoutCompat;
    if (upgradeStep == 0) {
        qDebug("upgradeFirmwareStep: resetting device");
        if (portIsOpen()) {
            serialSendCommand(QStringLiteral(":system:reset\n"));
            managementPending = true;
        }
    } else if (upgradeStep == 1) {
        qDebug("upgradeFirmwareStep: erasing device");
        serialSendCommand(numberedCommands ? QStringLiteral("@02\n") : QStringLiteral("flash erase\n"));
        upgradeStep = 2;
        emit progress(0, size);
    } else if (upgradeStep == 2 && transferOffset < size) {
        qDebug("upgradeFirmwareStep: writing device (%d of %d)", transferOffset, size);
        const QByteArray hex = transferData.mid(transferOffset, transferBlockSize).toHex();
        serialSendCommand(QString::asprintf(numberedCommands ? "@03 %06x %s\n" : "flash write %06x %s\n",
                                            transferOffset, hex.constData()));
        transferOffset += transferBlockSize;
        emit progress(transferOffset, size);
    } else if (upgradeStep == 2) {
        qDebug("upgradeFirmwareStep: booting device");
        serialSendCommand(QStringLiteral("boot\n"));
        upgradeStep = -1;
        transferOffset = 0;
        transferData.clear();
    }
}

quint32 Device::packVersion(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    quint32 packed = 0;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const uint value = i < parts.size() ? parts.at(i).toUInt(&ok, 10) : 0;
        // A part above 255 would spill into the next field and outrank a higher version.
        const quint32 field = ok ? qMin(value, 255u) : 0;
        packed |= field << (24 - 8 * i);
    }
    return packed;
}

void Device::serialRead()
{
    // The port does not announce bytes that arrive while a receiver runs an event loop inside
    // the parse (a modal dialog), so whatever came meanwhile is read before returning.
    qint64 available;
    while (port && (available = port->bytesAvailable()) > 0) {
        // Earlier bytes had their carriage returns turned into line feeds when they arrived.
        const int start = rxBuffer.size();
        rxBuffer.append(port->read(available));
        char *data = rxBuffer.data();
        bool lineEnded = false;
        for (int i = start; i < rxBuffer.size(); ++i) {
            if (data[i] == '\r' || data[i] == '\n') {
                data[i] = '\n';
                lineEnded = true;
            }
        }
        // Outside a parse every earlier line has been cut off, so bytes without a line end complete
        // nothing; parsing anyway would search the whole unfinished line again on every read, which
        // is quadratic in its length when a long line arrives in small pieces.
        if (lineEnded || parseDepth > 0)
            serialParse();
    }
}

void Device::serialParse()
{
    ++parseDepth;
    int lineEnd;
    while (rxParsePosition <= rxBuffer.size() && (lineEnd = rxBuffer.indexOf('\n', rxParsePosition)) >= 0) {
        const QByteArray line = rxBuffer.mid(rxParsePosition, lineEnd - rxParsePosition);
        rxParsePosition = lineEnd + 1;
        serialParseLine(line);
    }
    --parseDepth;
    if (parseDepth == 0) {
        rxBuffer.remove(0, qMin(rxParsePosition, rxBuffer.size()));
        rxParsePosition = 0;
    }
}

void Device::serialParseLine(const QByteArray &line)
{
    if (line.isEmpty())
        return;

    const QString text = QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(line.size()))));
    qDebug() << "serial read:" << text;

    if (text.startsWith(QLatin1String("*RESET "))) {
        emit deviceReset();
    } else if (text.startsWith(QLatin1String("*BOOTSTRAP "))) {
        if (managementPending)
            serialSendCommand(QStringLiteral("\x03"));
    } else if (text.startsWith(QLatin1String("*MGMT"))) {
        serialSendCommand(QStringLiteral("*IDN?\n"));
    } else if (text.startsWith(QLatin1String("*APP "))) {
        serialSendCommand(QStringLiteral("*IDN?\n"));
        emit deviceRestarted();
    } else if (text.startsWith(QLatin1String("*T = "))) {
        bool ok = false;
        const double value = text.mid(5, text.length() - 7).toDouble(&ok);
        // "nan" and "inf" convert, but are no reading the plot or a recording can use.
        if (ok && std::isfinite(value))
            emit temperatureChanged(value);
    } else if (text.startsWith(QLatin1String("TALVO,"))) {
        parseIdentification(text);
    } else if (text.startsWith(QLatin1String("*COMPAT = "))) {
        compat = decodeHex(text.mid(10).toUtf8());
        emit identified();
    } else if (text.startsWith(QLatin1String("*cal-erase-done")) || text.startsWith(QLatin1String("*cal-write-done"))) {
        uploadCalibrationStep();
    } else if (text.startsWith(QLatin1String("*ERASE_OK")) || text.startsWith(QLatin1String("*WRITE_OK"))) {
        // While the upgrade waits for the boot loader a stray done reply must not send a
        // second reset into the unit's restart.
        if (upgradeStep != 0)
            upgradeFirmwareStep();
    } else if (text.contains(QLatin1String(" = "))) {
        const QStringList parts = text.split(QStringLiteral(" = "), Qt::KeepEmptyParts);
        if (parts.size() == 2)
            emit parameterReceived(parts.at(0), parts.at(1));
    } else {
        qDebug().nospace() << "message from device: " << text;
    }
}

void Device::parseIdentification(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (fields.size() == 4) {
        vendor = fields.at(0);
        model = fields.at(1);
        serialNumber = fields.at(2);
        version = fields.at(3);
        versionNumber = packVersion(version);

        bool knownModel = true;
        if (vendor == QLatin1String("TALVO") && model == QLatin1String("ZQTMV500-BS"))
            bootloader = true;
        else if (vendor == QLatin1String("TALVO") && model == QLatin1String("ZQTMV500"))
            bootloader = false;
        else
            knownModel = false;

        if (knownModel) {
            if (versionNumber > lastVersionWithoutCompat) {
                serialSendCommand(QStringLiteral("@00\n"));
            } else {
                compat = QByteArray(reinterpret_cast<const char *>(uuid_compat_stm32g071kb_r1),
                                    int(sizeof uuid_compat_stm32g071kb_r1));
                emit identified();
            }
        }
    }

    if (managementPending) {
        managementPending = false;
        if (upgradeStep == 0) {
            upgradeStep = 1;
            upgradeFirmwareStep();
        } else {
            emit deviceManagementMode();
        }
    }
}
