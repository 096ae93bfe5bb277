#include "device-serial.h"

#include "firmware.h"
#include "int32-conversion.h"
#include "logging.h"
#include "port-info.h"
#include "port-lock.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QStringList>
#include <QTimer>

#include <cmath>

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

// The program that holds the device's lock, as "thermavik-cli, process 4711"; empty when no running program holds
// one.
QString portLockHolderText(const QString &device)
{
    const PortLockHolder holder = serialPortLockHolder(device);
    if (!holder.isValid())
        return QString();
    return holder.program.isEmpty() ? Device::tr("process %1").arg(holder.pid)
                                    : Device::tr("%1, process %2").arg(holder.program).arg(holder.pid);
}

} // namespace

Device::Device(QObject *parent) : QObject(parent)
{
    // For queued connections and signal spies.
    qRegisterMetaType<Device::Transfer>();
    qRegisterMetaType<Device::TransferFailure>();
    stallWatchdog = new QTimer(this);
    stallWatchdog->setSingleShot(true);
    connect(stallWatchdog, &QTimer::timeout, this, &Device::stallWatchdogExpired);
    identificationTimer = new QTimer(this);
    identificationTimer->setSingleShot(true);
    identificationTimer->setInterval(identificationTimeoutMs);
    connect(identificationTimer, &QTimer::timeout, this, &Device::noAnswer);
}

bool Device::openPort(const QString &portName)
{
    if (port)
        close();

    // Told before anything is opened: Qt would open it and report "Inappropriate ioctl for device".
    lastError = noSerialDeviceReason(portName);
    if (!lastError.isEmpty())
        return false;
    label = portName;
    // A by-id link and the ttyUSBn it points to are one adapter: opened, and so locked, as the device itself.
    const QString device = resolvedPortDevice(portName);
    port = new QSerialPort(device, this);
    port->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    if (!port->open(QIODevice::ReadWrite)) {
        // The lock is the device's, whichever name or link it was opened by.
        const QString holder = port->error() == QSerialPort::PermissionError ? portLockHolderText(device) : QString();
        lastError = holder.isEmpty() ? port->errorString() : tr("it is in use by another program (%1)").arg(holder);
        return false;
    }

    port->flush();
    rxBuffer.clear();
    rxParsePosition = 0;
    droppedLineLength = -1;
    lost = false;
    connect(port, &QSerialPort::readyRead, this, &Device::serialRead);
    // Connected only now: opening reports its own failure, and settings a pseudo-terminal does not
    // take are no reason to give the port up.
    connect(port, &QSerialPort::errorOccurred, this, &Device::portErrorOccurred);
    serialSendCommand(QStringLiteral("\x03\n*idn?\n"));
    identificationTimer->start();
    return true;
}

bool Device::close()
{
    if (port) {
        // Closing drops what the port has not written yet, such as a command sent just before (a save, a
        // commit): it is written first, for a bounded time. A port that never opened has nothing to write, and
        // Qt warns on standard error when asked to.
        if (port->isOpen()) {
            QDeadlineTimer deadline(closeWriteTimeoutMs);
            port->flush();
            while (port->bytesToWrite() > 0 && !deadline.hasExpired() &&
                   port->waitForBytesWritten(int(deadline.remainingTime()))) {
            }
            port->close();
        }
        port->deleteLater();
        port = nullptr;
    }
    identificationTimer->stop();
    stallWatchdog->stop();
    return true;
}

QString Device::errorString() const
{
    return lastError;
}

void Device::portErrorOccurred(QSerialPort::SerialPortError error)
{
    // A hung-up terminal or an unplugged adapter reports a read error on every turn of the event loop
    // (a resource error once writing fails too): the port cannot go on, and keeping it would spin.
    if (lost || (error != QSerialPort::ResourceError && error != QSerialPort::ReadError))
        return;
    lost = true;
    // A hung-up terminal reads end of file, which Qt reports with whatever errno was left behind (often
    // "Resource temporarily unavailable"): its text would mislead the user.
    lastError = tr("device disconnected");
    qCDebug(lcDevice) << "port lost:" << error << port->errorString();
    // Whatever arrived before the loss is still taken.
    if (port->bytesAvailable() > 0)
        serialRead();
    if (port)
        close();
    endTransfer();
    emit portLost(lastError);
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
    const QByteArray bytes = command.toUtf8();
    qCDebug(lcDevice) << "serial write:" << qUtf8Printable(label) << bytes;
    port->write(bytes);
    emit commandSent(bytes);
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
    qCDebug(lcDevice) << "calibration command" << command;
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
        qCDebug(lcDevice) << "unsupported DAC mode" << mode;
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
    qCDebug(lcDevice) << "DAC calibration command" << command;
    serialSendCommand(command);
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
        // Read in pieces, so that memory stays bounded whatever arrives.
        QByteArray bytes = port->read(qMin<qint64>(available, maxLineLength));
        for (char &c : bytes) {
            if (c == '\r')
                c = '\n';
        }
        const bool lineEnded = appendReceived(bytes);
        // Outside a parse every earlier line has been cut off, so bytes without a line end complete
        // nothing; parsing anyway would search the whole unfinished line again on every read, which
        // is quadratic in its length when a long line arrives in small pieces.
        if (lineEnded || parseDepth > 0)
            serialParse();
        // Only the unfinished line is left in the buffer now.
        if (rxBuffer.size() > maxLineLength) {
            droppedLineLength = rxBuffer.size();
            rxBuffer.clear();
            rxParsePosition = 0;
        }
    }
}

bool Device::appendReceived(QByteArray bytes)
{
    if (droppedLineLength >= 0) {
        const int end = bytes.indexOf('\n');
        if (end < 0) {
            droppedLineLength += bytes.size();
            return false;
        }
        // Only its length is worth a log line: its content may be megabytes of noise.
        qCDebug(lcDevice) << "serial read: dropped a line of" << droppedLineLength + end << "bytes";
        droppedLineLength = -1;
        bytes.remove(0, end + 1);
    }
    rxBuffer.append(bytes);
    return bytes.contains('\n');
}

void Device::serialParse()
{
    ++parseDepth;
    int lineEnd;
    // The position is a member: a receiver may run an event loop that parses newly arrived lines
    // (and drops them from the buffer) before this loop resumes.
    while (rxParsePosition <= rxBuffer.size() && (lineEnd = rxBuffer.indexOf('\n', rxParsePosition)) >= 0) {
        const int length = lineEnd - rxParsePosition;
        const int start = rxParsePosition;
        rxParsePosition = lineEnd + 1;
        if (length > maxLineLength) {
            qCDebug(lcDevice) << "serial read: dropped a line of" << length << "bytes";
            continue;
        }
        serialParseLine(rxBuffer.mid(start, length));
    }
    --parseDepth;
    rxBuffer.remove(0, qMin(rxParsePosition, rxBuffer.size()));
    rxParsePosition = 0;
}

void Device::serialParseLine(const QByteArray &line)
{
    if (line.isEmpty())
        return;

    emit lineReceived(line);
    const QString text = QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(line.size()))));
    qCDebug(lcDevice) << "serial read:" << qUtf8Printable(label) << text;

    // While the upgrade waits for the boot loader, each announcement of the restart is its progress.
    const bool restartAnnouncement = text.startsWith(QLatin1String("*RESET ")) ||
                                     text.startsWith(QLatin1String("*BOOTSTRAP ")) ||
                                     text.startsWith(QLatin1String("*MGMT"));
    if (restartAnnouncement && upgradeStep == StepBootLoader)
        restartStallWatchdog();

    if (text.startsWith(QLatin1String("*RESET "))) {
        emit deviceReset();
    } else if (text.startsWith(QLatin1String("*BOOTSTRAP "))) {
        if (managementPending)
            serialSendCommand(QStringLiteral("\x03"));
    } else if (text.startsWith(QLatin1String("*MGMT"))) {
        serialSendCommand(QStringLiteral("*IDN?\n"));
    } else if (text.startsWith(QLatin1String("*APP "))) {
        // The application started where the upgrade waits for the boot loader: the unit missed the
        // boot window, and the erase must not go to the application.
        if (upgradeStep == StepBootLoader)
            abandonTransfer(TransferFailure::BootWindowMissed);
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
        if (upgradeStep != StepBootLoader)
            upgradeFirmwareStep();
    } else if (text.contains(QLatin1String(" = "))) {
        const QStringList parts = text.split(QStringLiteral(" = "), Qt::KeepEmptyParts);
        if (parts.size() == 2)
            emit parameterReceived(parts.at(0), parts.at(1));
    } else {
        qCDebug(lcDevice).nospace() << "message from device: " << text;
    }
}

void Device::parseIdentification(const QString &text)
{
    // Only a reset asked for before this reply arrived is continued: a receiver of identified() may start an
    // upgrade, whose reset this reply cannot be the answer to.
    const bool resetPending = managementPending;
    const QStringList fields = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (fields.size() == 4) {
        identificationTimer->stop();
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

    if (resetPending && managementPending) {
        managementPending = false;
        if (upgradeStep == StepBootLoader) {
            moveTransfer(Transfer::FirmwareUpgrade, StepErase);
            upgradeFirmwareStep();
        } else {
            emit deviceManagementMode();
        }
    }
}
