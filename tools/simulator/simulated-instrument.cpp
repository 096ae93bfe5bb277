#include "simulated-instrument.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <cctype>
#include <cmath>

namespace {

const char *const applicationModel = "ZQTMV500";
const char *const bootloaderModel = "ZQTMV500-BS";
const char *const vendor = "TALVO";
const QByteArray sensorWords[] = {"zqt", "dt-400", "dt-670", "asc", "user"};

constexpr quint32 firstVersionWithCompat = 0x01040000;
constexpr quint32 firstVersionWithMeasurements = 0x01050000;
constexpr quint32 calibrationMagic = 0x05DE41D4;
constexpr int calibrationHeaderSize = 24;
constexpr int restartDelayMs = 20;
constexpr int housekeepingMs = 100;
// The fastest output the firmware keeps up with; shorter periods are kept but paced at this.
constexpr int fastestReadingMs = 10;
constexpr double gainUnit = 16777216.0;

bool parseInt(const QByteArray &text, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

bool parseDouble(const QByteArray &text, double *value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value);
}

bool isHex(const QByteArray &text)
{
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return !text.isEmpty();
}

// "%08x" of a signed 32-bit word: its two's complement in up to eight hexadecimal digits.
bool parseHexWord(const QByteArray &text, qint32 *value)
{
    if (text.size() > 8 || !isHex(text))
        return false;
    *value = static_cast<qint32>(text.toUInt(nullptr, 16));
    return true;
}

bool parseOffset(const QByteArray &text, int limit, int *offset)
{
    if (text.size() > 8 || !isHex(text))
        return false;
    const quint32 value = text.toUInt(nullptr, 16);
    if (value > static_cast<quint32>(limit))
        return false;
    *offset = static_cast<int>(value);
    return true;
}

bool parseHexBytes(const QByteArray &text, QByteArray *bytes)
{
    if (text.size() % 2 != 0 || !isHex(text))
        return false;
    *bytes = QByteArray::fromHex(text);
    return true;
}

QByteArray hexWord(qint32 value)
{
    return QByteArray::number(static_cast<quint32>(value), 16).rightJustified(8, '0');
}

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
    if (memory->size() < offset + data.size())
        memory->append(QByteArray(offset + data.size() - memory->size(), '\xff'));
    memory->replace(offset, data.size(), data);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(data);
    return file.commit();
}

QByteArray formatDecimal(double value)
{
    return QByteArray::number(value, 'f', 3);
}

} // namespace

SimulatedInstrument::SimulatedInstrument(const Options &options, QObject *parent)
    : QObject(parent), options(options), applicationVersion(options.applicationVersion), random(options.seed)
{
    settings.rs232Period = qMax(0, options.period);
    savedSettings = settings;

    readingTimer.setTimerType(Qt::PreciseTimer);
    restartTimer.setSingleShot(true);
    restartTimer.setInterval(restartDelayMs);
    bootWindowTimer.setSingleShot(true);
    bootWindowTimer.setInterval(qMax(0, options.bootWindowMs));
    housekeepingTimer.setInterval(housekeepingMs);
    connect(&readingTimer, &QTimer::timeout, this, &SimulatedInstrument::sendReading);
    connect(&housekeepingTimer, &QTimer::timeout, this, &SimulatedInstrument::updateOutputs);
    connect(&restartTimer, &QTimer::timeout, this, &SimulatedInstrument::enterBootWindow);
    connect(&bootWindowTimer, &QTimer::timeout, this, &SimulatedInstrument::startApplication);
    clock.start();
}

void SimulatedInstrument::start()
{
    if (loadState())
        settings = savedSettings;
    for (int relay = 0; relay < 2; ++relay)
        relayOn[relay] = settings.relayDefault[relay] != 0;
    lastDacOutput = dacOutput();
    housekeepingTimer.start();
    if (options.startInBootloader) {
        currentMode = Mode::Bootloader;
        emit noted(QStringLiteral("boot loader %1 in management mode").arg(options.bootloaderVersion));
    } else {
        currentMode = Mode::Application;
        emit noted(QStringLiteral("application %1 running").arg(applicationVersion));
    }
    updateReadingTimer();
}

quint32 SimulatedInstrument::packVersion(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    quint32 packed = 0;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const uint part = i < parts.size() ? parts.at(i).toUInt(&ok, 10) : 0;
        packed |= (ok ? (part & 0xff) : 0) << (24 - 8 * i);
    }
    return packed;
}

double SimulatedInstrument::temperature()
{
    double kelvin = options.startTemperature;
    if (options.timeConstant > 0) {
        const double seconds = clock.nsecsElapsed() / 1e9;
        kelvin = options.baseTemperature +
                 (options.startTemperature - options.baseTemperature) * std::exp(-seconds / options.timeConstant);
    }
    if (options.noise > 0) {
        std::normal_distribution<double> noise(0.0, options.noise);
        kelvin += noise(random);
    }
    return qMax(0.0, kelvin);
}

// A silicon diode's forward voltage, roughly: 1.65 V near 0 K falling by 3.7 mV per kelvin.
qint64 SimulatedInstrument::sensorMicrovolts()
{
    return std::llround((1.65 - 0.0037 * temperature()) * 1e6);
}

qint64 SimulatedInstrument::dacOutput()
{
    // Temperature mode puts out 10 mV per kelvin, in microvolts before the calibration.
    qint64 value = settings.dacFollowsTemperature ? std::llround(temperature() * 10000.0) : settings.dacRaw;
    if (settings.dacOffset != 0 || settings.dacGain != 0)
        value = static_cast<qint64>(std::trunc((value + settings.dacOffset) * (settings.dacGain / gainUnit)));
    return value;
}

void SimulatedInstrument::send(const QByteArray &line)
{
    if (!isFrozen)
        emit lineSent(line);
}

void SimulatedInstrument::freeze()
{
    isFrozen = true;
    readingTimer.stop();
    emit noted(QStringLiteral("frozen until the port is closed"));
}

void SimulatedInstrument::peerClosed()
{
    if (!isFrozen)
        return;
    isFrozen = false;
    lineBuffer.clear();
    droppedLineLength = -1;
    emit noted(QStringLiteral("running again"));
    updateReadingTimer();
}

void SimulatedInstrument::receive(const QByteArray &bytes)
{
    if (isFrozen)
        return;
    for (const char byte : bytes) {
        if (byte == '\x03') {
            // Like an interrupt on a terminal: the partial line is dropped too.
            lineBuffer.clear();
            droppedLineLength = -1;
            emit breakReceived();
            handleBreak();
        } else if (byte == '\n' || byte == '\r') {
            if (droppedLineLength >= 0) {
                emit noted(QStringLiteral("ignored a line of %1 bytes").arg(droppedLineLength));
                droppedLineLength = -1;
            } else if (!lineBuffer.isEmpty()) {
                const QByteArray line = lineBuffer;
                lineBuffer.clear();
                handleLine(line);
            }
        } else if (droppedLineLength >= 0) {
            ++droppedLineLength;
        } else if (lineBuffer.size() >= maxLineLength) {
            droppedLineLength = lineBuffer.size() + 1;
            lineBuffer.clear();
        } else {
            lineBuffer.append(byte);
        }
    }
}

void SimulatedInstrument::handleBreak()
{
    if (currentMode != Mode::BootWindow)
        return;
    bootWindowTimer.stop();
    enterBootloader();
}

void SimulatedInstrument::handleLine(const QByteArray &line)
{
    emit lineReceived(line);
    const QList<QByteArray> words = line.simplified().split(' ');
    const QByteArray command = words.first();
    const QList<QByteArray> args = words.mid(1);
    bool handled = false;
    switch (currentMode) {
    case Mode::Application:
        handled = handleApplicationCommand(command, args);
        updateReadingTimer();
        updateOutputs();
        break;
    case Mode::Bootloader:
        handled = handleBootloaderCommand(command, args);
        break;
    case Mode::Restarting:
    case Mode::BootWindow:
        emit noted(QStringLiteral("restarting, line ignored"));
        return;
    }
    if (!handled)
        emit noted(QStringLiteral("ignored: unknown or malformed command"));
}

void SimulatedInstrument::identify()
{
    const bool bootloader = currentMode == Mode::Bootloader;
    const QString version = bootloader ? options.bootloaderVersion : applicationVersion;
    send(QByteArray(vendor) + ',' + (bootloader ? bootloaderModel : applicationModel) + ',' +
         options.serialNumber.toUtf8() + ',' + version.toUtf8());
}

bool SimulatedInstrument::handleApplicationCommand(const QByteArray &command, const QList<QByteArray> &args)
{
    const quint32 version = packVersion(applicationVersion);
    if (!args.isEmpty()) {
        if (command == ":volt:cal" && args.size() == 2) {
            qint32 offset = 0;
            qint32 gain = 0;
            if (!parseHexWord(args.at(0), &offset) || !parseHexWord(args.at(1), &gain))
                return false;
            settings.adcOffset = offset;
            settings.adcGain = gain;
            return true;
        }
        if (command == ":dac:cal" && args.size() == 2) {
            qint32 offset = 0;
            qint32 gain = 0;
            if (!parseHexWord(args.at(0), &offset) || !parseHexWord(args.at(1), &gain))
                return false;
            settings.dacOffset = offset;
            settings.dacGain = gain;
            return true;
        }
        if (command == ":dac:mode" && args.size() == 1) {
            if (args.at(0) != "raw" && args.at(0) != "temp")
                return false;
            settings.dacFollowsTemperature = args.at(0) == "temp";
            return true;
        }
        if (command == ":dac:raw" && args.size() == 1) {
            int value = 0;
            if (!parseInt(args.at(0), &value))
                return false;
            settings.dacRaw = value;
            return true;
        }
        if (command == ":cal:write")
            return calibrationWrite(args);
        return handleSettingCommand(command, args);
    }

    if (command == "*idn?" || command == "*IDN?") {
        identify();
    } else if (command == "@00" && version >= firstVersionWithCompat) {
        send("*COMPAT = " + options.compat);
    } else if (command == ":save") {
        savedSettings = settings;
        saveState();
    } else if (command == ":system:reset") {
        reset();
    } else if (command == ":cal:erase") {
        calibrationErase();
    } else if (command == ":cal:commit") {
        calibrationCommit();
    } else if (version >= firstVersionWithMeasurements && command == ":volt:raw?") {
        // A 24-bit converter over 2.5 V.
        send("Vraw = " + QByteArray::number(sensorMicrovolts() * 8388608 / 2500000));
    } else if (version >= firstVersionWithMeasurements && command == ":volt:unc?") {
        send("Vunc = " + QByteArray::number(sensorMicrovolts()));
    } else if (version >= firstVersionWithMeasurements && command == ":volt:cor?") {
        const qint64 raw = sensorMicrovolts();
        if (settings.adcOffset == 0 && settings.adcGain == 0) {
            send("Vcor = " + QByteArray::number(raw) + " U");
        } else {
            // In 64 bits the product cannot overflow: both factors fit in 33 bits.
            const qint64 calibrated = (raw + settings.adcOffset) * settings.adcGain / (qint64(1) << 24);
            send("Vcor = " + QByteArray::number(calibrated) + " C");
        }
    } else {
        return handleSettingCommand(command, args);
    }
    return true;
}

bool SimulatedInstrument::handleSettingCommand(const QByteArray &command, const QList<QByteArray> &args)
{
    const bool query = command.endsWith('?') && args.isEmpty();
    if (!query && args.size() != 1)
        return false;
    const QByteArray key = query ? command.mid(1, command.size() - 2) : command.mid(1);
    if (!command.startsWith(':'))
        return false;
    const QByteArray value = query ? QByteArray() : args.at(0);
    const QByteArray prefix = key + " = ";

    if (key == "cal") {
        if (query) {
            send(prefix + settings.sensor);
            return true;
        }
        for (const QByteArray &word : sensorWords) {
            if (value == word) {
                settings.sensor = word;
                return true;
            }
        }
        return false;
    }

    int *periods[] = {&settings.rs232Period, &settings.rs485Period, &settings.displayPeriod};
    const QByteArray periodKeys[] = {"rs232:period", "rs485:period", "display:period"};
    for (int i = 0; i < 3; ++i) {
        if (key != periodKeys[i])
            continue;
        if (query) {
            send(prefix + QByteArray::number(*periods[i]));
            return true;
        }
        int period = 0;
        if (!parseInt(value, &period) || period < 0)
            return false;
        *periods[i] = period;
        return true;
    }

    for (int relay = 0; relay < 2; ++relay) {
        const QByteArray name = "relay" + QByteArray::number(relay + 1);
        if (key == name + ":default") {
            if (query) {
                send(prefix + QByteArray::number(settings.relayDefault[relay]));
                return true;
            }
            int state = 0;
            if (!parseInt(value, &state) || (state != 0 && state != 1))
                return false;
            settings.relayDefault[relay] = state;
            return true;
        }
        double *target = nullptr;
        if (key == name + ":temp")
            target = &settings.relayTemperature[relay];
        else if (key == name + ":hyst")
            target = &settings.relayHysteresis[relay];
        if (!target)
            continue;
        if (query) {
            send(prefix + formatDecimal(*target));
            return true;
        }
        double number = 0;
        if (!parseDouble(value, &number) || number < 0)
            return false;
        *target = number;
        return true;
    }
    return false;
}

bool SimulatedInstrument::handleBootloaderCommand(const QByteArray &command, const QList<QByteArray> &args)
{
    const bool numbered = packVersion(options.bootloaderVersion) >= firstVersionWithCompat;
    if (args.isEmpty()) {
        if (command == "*idn?" || command == "*IDN?") {
            identify();
        } else if (command == "@00" && numbered) {
            send("*COMPAT = " + options.compat);
        } else if (numbered && command == "@02") {
            firmwareErase();
        } else if (command == "boot") {
            bootApplication();
        } else if (command == ":system:reset") {
            reset();
        } else {
            return false;
        }
        return true;
    }
    if (numbered && command == "@03")
        return firmwareWrite(args);
    if (!numbered && command == "flash") {
        if (args.size() == 1 && args.at(0) == "erase") {
            firmwareErase();
            return true;
        }
        if (args.at(0) == "write")
            return firmwareWrite(args.mid(1));
    }
    return false;
}

void SimulatedInstrument::calibrationErase()
{
    calibrationPending.clear();
    calibrationErased = true;
    calibrationWritesAnswered = 0;
    transferWritesReceived = 0;
    send("*cal-erase-done");
    stallUploadIfDue();
}

void SimulatedInstrument::stallUploadIfDue()
{
    if (options.stallUploadAfter == calibrationWritesAnswered) {
        options.stallUploadAfter = -1;
        freeze();
    }
}

bool SimulatedInstrument::dropWriteIfDue()
{
    if (++transferWritesReceived != options.dropWrite)
        return false;
    options.dropWrite = -1;
    emit noted(QStringLiteral("write %1 dropped, not answered").arg(transferWritesReceived));
    return true;
}

void SimulatedInstrument::firmwareErase()
{
    firmware.clear();
    firmwareErased = true;
    firmwareWritesAnswered = 0;
    transferWritesReceived = 0;
    send("*ERASE_OK");
    if (options.stallAfterErase) {
        options.stallAfterErase = false;
        freeze();
    }
}

bool SimulatedInstrument::calibrationWrite(const QList<QByteArray> &args)
{
    int offset = 0;
    QByteArray data;
    if (args.size() != 2 || !parseOffset(args.at(0), calibrationFlashSize, &offset) ||
        !parseHexBytes(args.at(1), &data) || offset + data.size() > calibrationFlashSize)
        return false;
    if (!calibrationErased) {
        emit noted(QStringLiteral("calibration write refused: memory not erased"));
        return true;
    }
    if (dropWriteIfDue())
        return true;
    writeAt(&calibrationPending, offset, data);
    send("*cal-write-done");
    ++calibrationWritesAnswered;
    stallUploadIfDue();
    return true;
}

void SimulatedInstrument::calibrationCommit()
{
    const QByteArray image = calibrationPending;
    calibrationPending.clear();
    calibrationErased = false;
    QString fault;
    if (image.size() < calibrationHeaderSize) {
        fault = QStringLiteral("image of %1 bytes is shorter than its header").arg(image.size());
    } else if (readLittleEndian32(image, 0) != calibrationMagic) {
        fault = QStringLiteral("bad magic 0x%1").arg(readLittleEndian32(image, 0), 8, 16, QLatin1Char('0'));
    } else {
        const qint64 count = static_cast<qint32>(readLittleEndian32(image, 4));
        if (count < 0 || calibrationHeaderSize + 8 * count != image.size())
            fault = QStringLiteral("point count %1 does not match %2 bytes").arg(count).arg(image.size());
    }
    if (!fault.isEmpty()) {
        emit noted(QStringLiteral("calibration refused: ") + fault);
        return;
    }
    calibrationTable = image;
    const QByteArray name = image.mid(8, 16);
    emit noted(QStringLiteral("calibration committed: %1 points, sensor \"%2\"")
                   .arg((image.size() - calibrationHeaderSize) / 8)
                   .arg(QString::fromUtf8(name.left(name.indexOf('\0') < 0 ? 16 : name.indexOf('\0')))));
    if (!options.calibrationOut.isEmpty() && !writeFile(options.calibrationOut, image))
        emit noted(QStringLiteral("could not write %1").arg(options.calibrationOut));
    saveState();
}

bool SimulatedInstrument::firmwareWrite(const QList<QByteArray> &args)
{
    int offset = 0;
    QByteArray data;
    if (args.size() != 2 || !parseOffset(args.at(0), firmwareFlashSize, &offset) || !parseHexBytes(args.at(1), &data) ||
        offset + data.size() > firmwareFlashSize)
        return false;
    if (!firmwareErased) {
        emit noted(QStringLiteral("flash write refused: memory not erased"));
        return true;
    }
    if (dropWriteIfDue())
        return true;
    writeAt(&firmware, offset, data);
    send("*WRITE_OK");
    if (++firmwareWritesAnswered == options.stallAfterWrites) {
        options.stallAfterWrites = -1;
        freeze();
    }
    return true;
}

void SimulatedInstrument::bootApplication()
{
    if (firmwareErased) {
        emit noted(
            QStringLiteral("firmware kept: %1 bytes, sha256 %2")
                .arg(firmware.size())
                .arg(QString::fromLatin1(QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex())));
        if (!options.firmwareOut.isEmpty() && !writeFile(options.firmwareOut, firmware))
            emit noted(QStringLiteral("could not write %1").arg(options.firmwareOut));
        if (!options.versionAfterUpgrade.isEmpty())
            applicationVersion = options.versionAfterUpgrade;
        firmwareErased = false;
    }
    if (options.stallAfterBoot) {
        options.stallAfterBoot = false;
        freeze();
        return;
    }
    startApplication();
}

void SimulatedInstrument::reset()
{
    send("*RESET command");
    currentMode = Mode::Restarting;
    calibrationErased = false;
    firmwareErased = false;
    bootWindowTimer.stop();
    updateReadingTimer();
    restartTimer.start();
}

void SimulatedInstrument::enterBootWindow()
{
    currentMode = Mode::BootWindow;
    send("*BOOTSTRAP " + QByteArray(bootloaderModel) + ' ' + options.bootloaderVersion.toUtf8());
    if (options.missBootWindow) {
        // Whatever the peer sends in time, the application starts.
        options.missBootWindow = false;
        emit noted(QStringLiteral("boot window missed"));
        startApplication();
        return;
    }
    bootWindowTimer.start();
}

void SimulatedInstrument::enterBootloader()
{
    currentMode = Mode::Bootloader;
    firmwareErased = false;
    send("*MGMT");
    emit noted(QStringLiteral("boot loader %1 in management mode").arg(options.bootloaderVersion));
}

void SimulatedInstrument::startApplication()
{
    // A restart forgets what was not saved.
    settings = savedSettings;
    currentMode = Mode::Application;
    send("*APP " + QByteArray(applicationModel) + ' ' + applicationVersion.toUtf8());
    emit noted(QStringLiteral("application %1 running").arg(applicationVersion));
    updateReadingTimer();
    updateOutputs();
}

void SimulatedInstrument::updateReadingTimer()
{
    if (currentMode == Mode::Application && settings.rs232Period > 0 && !isFrozen) {
        const int interval = qMax(fastestReadingMs, settings.rs232Period);
        if (!readingTimer.isActive() || readingTimer.interval() != interval)
            readingTimer.start(interval);
    } else {
        readingTimer.stop();
    }
}

void SimulatedInstrument::sendReading()
{
    send("*T = " + QByteArray::number(temperature(), 'f', 3) + " K");
}

void SimulatedInstrument::updateOutputs()
{
    if (currentMode != Mode::Application)
        return;
    const double kelvin = temperature();
    for (int relay = 0; relay < 2; ++relay) {
        const double setPoint = settings.relayTemperature[relay];
        bool on = relayOn[relay];
        if (kelvin > setPoint)
            on = true;
        else if (kelvin < setPoint - settings.relayHysteresis[relay])
            on = false;
        if (on != relayOn[relay]) {
            relayOn[relay] = on;
            emit noted(QStringLiteral("relay%1 %2 at %3 K")
                           .arg(relay + 1)
                           .arg(on ? QStringLiteral("on") : QStringLiteral("off"))
                           .arg(kelvin, 0, 'f', 3));
        }
    }
    const qint64 output = dacOutput();
    if (!settings.dacFollowsTemperature && output != lastDacOutput)
        emit noted(QStringLiteral("dac output %1").arg(output));
    lastDacOutput = output;
}

bool SimulatedInstrument::loadState()
{
    if (options.stateFile.isEmpty())
        return false;
    QFile file(options.stateFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Settings loaded = savedSettings;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(maxLineLength * 64).trimmed();
        const int separator = line.indexOf(" = ");
        if (separator < 0)
            continue;
        const QByteArray key = line.left(separator);
        const QList<QByteArray> values = line.mid(separator + 3).split(' ');
        if (key == "calibration") {
            QByteArray image;
            if (parseHexBytes(values.at(0), &image))
                calibrationTable = image;
        } else if (key == "volt:cal" && values.size() == 2) {
            parseHexWord(values.at(0), &loaded.adcOffset);
            parseHexWord(values.at(1), &loaded.adcGain);
        } else if (key == "dac:cal" && values.size() == 2) {
            parseHexWord(values.at(0), &loaded.dacOffset);
            parseHexWord(values.at(1), &loaded.dacGain);
        } else if (key == "dac:mode") {
            loaded.dacFollowsTemperature = values.at(0) != "raw";
        } else if (key == "dac:raw") {
            parseInt(values.at(0), &loaded.dacRaw);
        } else {
            // The settings commands validate as they do for the peer.
            std::swap(settings, loaded);
            handleSettingCommand(':' + key, values);
            std::swap(settings, loaded);
        }
    }
    savedSettings = loaded;
    return true;
}

void SimulatedInstrument::saveState()
{
    if (options.stateFile.isEmpty())
        return;
    const Settings &s = savedSettings;
    QByteArray text;
    auto put = [&text](const QByteArray &key, const QByteArray &value) { text += key + " = " + value + '\n'; };
    put("cal", s.sensor);
    put("rs232:period", QByteArray::number(s.rs232Period));
    put("rs485:period", QByteArray::number(s.rs485Period));
    for (int relay = 0; relay < 2; ++relay) {
        const QByteArray name = "relay" + QByteArray::number(relay + 1);
        put(name + ":default", QByteArray::number(s.relayDefault[relay]));
        put(name + ":temp", formatDecimal(s.relayTemperature[relay]));
        put(name + ":hyst", formatDecimal(s.relayHysteresis[relay]));
    }
    put("display:period", QByteArray::number(s.displayPeriod));
    put("volt:cal", hexWord(s.adcOffset) + ' ' + hexWord(s.adcGain));
    put("dac:mode", s.dacFollowsTemperature ? "temp" : "raw");
    put("dac:raw", QByteArray::number(s.dacRaw));
    put("dac:cal", hexWord(s.dacOffset) + ' ' + hexWord(s.dacGain));
    if (!calibrationTable.isEmpty())
        put("calibration", calibrationTable.toHex());
    if (!writeFile(options.stateFile, text))
        emit noted(QStringLiteral("could not write %1").arg(options.stateFile));
}
