/*
 * Simulates the instrument's firmware. It collects bytes into lines and hands each line to the
 * common command handler, then to the application or boot loader handler for the current mode.
 * Every mode change goes through enterMode, which sends the mode's announcement line and arms the
 * restart or boot window timer. The temperature decays exponentially from its start value toward
 * the base value, with Gaussian noise from a seeded generator. Timers send periodic readings and
 * update the relays and the DAC, while freeze silences everything until peerClosed. The object is
 * constructed, start() is called, and then receive is fed.
 */
#include "simulated-instrument.h"

#include "state-file.h"

#include <cmath>

namespace {

const char *const applicationModel = "ZQTMV500";
const char *const bootloaderModel = "ZQTMV500-BS";
const char *const vendor = "TALVO";

// Gap between the "*RESET command" line and the boot loader's "*BOOTSTRAP" announcement.
constexpr int restartDelayMs = 20;
// How often updateOutputs reconsiders the relays and the DAC.
constexpr int housekeepingMs = 100;
// The fastest output the firmware keeps up with; shorter periods are kept but paced at this.
constexpr int fastestReadingMs = 10;
// dacGain is a fixed-point factor: 16777216 scales by 1.0, and 8388608 by 0.5.
constexpr double gainUnit = 16777216.0;

} // namespace

SimulatedInstrument::SimulatedInstrument(const Options &options, QObject *parent)
    : QObject(parent), options(options), applicationVersion(options.applicationVersion), random(options.seed)
{
    // A negative period is clamped to 0, which means no periodic readings.
    settings.rs232Period = qMax(0, options.period);
    // savedSettings is what every entry into Application mode restores.
    savedSettings = settings;

    readingTimer.setTimerType(Qt::PreciseTimer);
    restartTimer.setSingleShot(true);
    restartTimer.setInterval(restartDelayMs);
    bootWindowTimer.setSingleShot(true);
    bootWindowTimer.setInterval(qMax(0, options.bootWindowMs));
    housekeepingTimer.setInterval(housekeepingMs);
    connect(&readingTimer, &QTimer::timeout, this, &SimulatedInstrument::sendReading);
    connect(&housekeepingTimer, &QTimer::timeout, this, &SimulatedInstrument::updateOutputs);
    connect(&restartTimer, &QTimer::timeout, this, [this] { enterMode(Mode::BootWindow); });
    connect(&bootWindowTimer, &QTimer::timeout, this, [this] { enterMode(Mode::Application); });
    // The temperature decay counts from construction, not from start().
    clock.start();
}

void SimulatedInstrument::start()
{
    // The state file replaces both the live and the saved settings only when it loads; otherwise
    // the defaults stay.
    if (!options.stateFile.isEmpty() && loadInstrumentState(options.stateFile, &savedSettings, &calibrationTable))
        settings = savedSettings;
    for (int relay = 0; relay < 2; ++relay)
        relayOn[relay] = settings.relayDefault[relay] != 0;
    // Seeds the last DAC value so the first housekeeping pass does not note a change.
    lastDacOutput = dacOutput();
    housekeepingTimer.start();
    // Power on: the first mode is no change of mode, and nobody listens for its announcement.
    currentMode = options.startInBootloader ? Mode::Bootloader : Mode::Application;
    // The mode is set directly rather than through enterMode, so no announcement line is sent and
    // the settings are not reset.
    if (currentMode == Mode::Bootloader)
        emit noted(QStringLiteral("boot loader %1 in management mode").arg(options.bootloaderVersion));
    else
        emit noted(QStringLiteral("application %1 running").arg(applicationVersion));
    updateReadingTimer();
}

quint32 SimulatedInstrument::packVersion(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    quint32 packed = 0;
    // Examples: "1.5" gives 0x01050000; "1.x.2" gives 0x01000200; "1.256" keeps only the low 8
    // bits, giving 0x01000000. Parts beyond the fourth are ignored.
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
        // T = base + (start - base) * exp(-t / tau). With the defaults 293.15, 4.2 and 600, after
        // 600 s this gives 4.2 + 288.95 * 0.368, about 110.5 K.
        kelvin = options.baseTemperature +
                 (options.startTemperature - options.baseTemperature) * std::exp(-seconds / options.timeConstant);
    }
    if (options.noise > 0) {
        // The generator is seeded from the options, so equal seeds and equal call sequences give
        // equal noise.
        std::normal_distribution<double> noise(0.0, options.noise);
        kelvin += noise(random);
    }
    return qMax(0.0, kelvin);
}

// A silicon diode's forward voltage, roughly: 1.65 V near 0 K falling by 3.7 mV per kelvin.
qint64 SimulatedInstrument::sensorMicrovolts()
{
    // At 293.15 K this gives (1.65 - 1.084655) * 1e6 = 565345 µV; at 4.2 K it gives 1634460 µV.
    return std::llround((1.65 - 0.0037 * temperature()) * 1e6);
}

qint64 SimulatedInstrument::dacOutput()
{
    // Temperature mode puts out 10 mV per kelvin, in microvolts before the calibration.
    qint64 value = settings.dacFollowsTemperature ? std::llround(temperature() * 10000.0) : settings.dacRaw;
    // The calibration is applied once either value is non-zero, truncating toward zero: 2931500 µV
    // (293.15 K) with offset 0 and gain 16777216 stays 2931500.
    if (settings.dacOffset != 0 || settings.dacGain != 0)
        value = static_cast<qint64>(std::trunc((value + settings.dacOffset) * (settings.dacGain / gainUnit)));
    return value;
}

void SimulatedInstrument::send(const QByteArray &line)
{
    // While frozen, lines are dropped, not queued for later.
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
    // Only a frozen instrument reacts; the mode it froze in is kept.
    if (!isFrozen)
        return;
    isFrozen = false;
    // Drops any partial or overlong line from before the freeze.
    lineBuffer.clear();
    droppedLineLength = -1;
    emit noted(QStringLiteral("running again"));
    updateReadingTimer();
}

// Every change of mode passes here: what the instrument announces on entering a mode, and what runs in it.
void SimulatedInstrument::enterMode(Mode next)
{
    // Clearing the transfer and both timers keeps a timeout armed in the old mode from firing in
    // the new one.
    currentMode = next;
    openTransfer = Transfer::None;
    restartTimer.stop();
    bootWindowTimer.stop();
    switch (next) {
    case Mode::Restarting:
        send("*RESET command");
        restartTimer.start();
        break;
    case Mode::BootWindow:
        send("*BOOTSTRAP " + QByteArray(bootloaderModel) + ' ' + options.bootloaderVersion.toUtf8());
        // The fault is used up once. The "*BOOTSTRAP" line is still sent, but bootWindowTimer
        // never starts, so a break byte arriving later finds Application mode.
        if (options.missBootWindow) {
            // Whatever the peer sends in time, the application starts.
            options.missBootWindow = false;
            emit noted(QStringLiteral("boot window missed"));
            enterMode(Mode::Application);
            return;
        }
        bootWindowTimer.start();
        break;
    case Mode::Bootloader:
        send("*MGMT");
        emit noted(QStringLiteral("boot loader %1 in management mode").arg(options.bootloaderVersion));
        break;
    case Mode::Application:
        // A restart forgets what was not saved.
        settings = savedSettings;
        send("*APP " + QByteArray(applicationModel) + ' ' + applicationVersion.toUtf8());
        emit noted(QStringLiteral("application %1 running").arg(applicationVersion));
        updateOutputs();
        break;
    }
    updateReadingTimer();
}

void SimulatedInstrument::receive(const QByteArray &bytes)
{
    if (isFrozen)
        return;
    for (const char byte : bytes) {
        // Outside BootWindow, the break byte only clears the line and emits breakReceived.
        if (byte == '\x03') {
            // Like an interrupt on a terminal: the partial line is dropped too.
            lineBuffer.clear();
            droppedLineLength = -1;
            emit breakReceived();
            if (currentMode == Mode::BootWindow)
                enterMode(Mode::Bootloader);
        } else if (byte == '\n' || byte == '\r') {
            // Ends an overlong line: the 4097th byte sets the count to 4097, each further byte
            // adds one, and the total is noted.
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

void SimulatedInstrument::handleLine(const QByteArray &line)
{
    // Emitted for every complete line, including ones ignored below.
    emit lineReceived(line);
    const Mode mode = currentMode;
    if (mode == Mode::Restarting || mode == Mode::BootWindow) {
        emit noted(QStringLiteral("restarting, line ignored"));
        return;
    }
    // simplified() collapses whitespace; a line of spaces gives an empty command, which no handler
    // takes.
    const QList<QByteArray> words = line.simplified().split(' ');
    const QByteArray command = words.first();
    const QList<QByteArray> args = words.mid(1);
    bool handled = handleCommonCommand(command, args);
    if (!handled && mode == Mode::Application)
        handled = handleApplicationCommand(command, args);
    else if (!handled)
        handled = handleBootloaderCommand(command, args);
    // The mode was captured before handling, so a reset still gets this pass; updateOutputs
    // returns at once outside Application.
    if (mode == Mode::Application) {
        // The command may have changed the output period or what the outputs follow.
        updateReadingTimer();
        updateOutputs();
    }
    if (!handled)
        emit noted(QStringLiteral("ignored: unknown or malformed command"));
}

// What the application and the boot loader answer alike, each with its own identity.
bool SimulatedInstrument::handleCommonCommand(const QByteArray &command, const QList<QByteArray> &args)
{
    // Common commands take no arguments; any argument leaves the line to the mode's own handler.
    if (!args.isEmpty())
        return false;
    if (command == "*idn?" || command == "*IDN?")
        identify();
    else if (command == "@00" && packVersion(runningVersion()) >= firstVersionWithCompat)
        send("*COMPAT = " + options.compat);
    else if (command == ":system:reset")
        enterMode(Mode::Restarting);
    else
        return false;
    return true;
}

QString SimulatedInstrument::runningVersion() const
{
    // Only Bootloader mode reports the boot loader version; Restarting and BootWindow report the
    // application's.
    return currentMode == Mode::Bootloader ? options.bootloaderVersion : applicationVersion;
}

void SimulatedInstrument::identify()
{
    const bool bootloader = currentMode == Mode::Bootloader;
    send(QByteArray(vendor) + ',' + (bootloader ? bootloaderModel : applicationModel) + ',' +
         options.serialNumber.toUtf8() + ',' + runningVersion().toUtf8());
}

void SimulatedInstrument::updateReadingTimer()
{
    if (currentMode == Mode::Application && settings.rs232Period > 0 && !isFrozen) {
        // A period of 3 ms is kept in the settings but runs at 10 ms.
        const int interval = qMax(fastestReadingMs, settings.rs232Period);
        // Restarting only on a change keeps the timer's phase, since this runs after every
        // application command.
        if (!readingTimer.isActive() || readingTimer.interval() != interval)
            readingTimer.start(interval);
    } else {
        readingTimer.stop();
    }
}

void SimulatedInstrument::sendReading()
{
    // For example "*T = 293.150 K".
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
        // Hysteresis: with a set point of 80 and a hysteresis of 2, the relay turns on at 80.1 K,
        // stays on at 79 K and turns off at 77.9 K.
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
    // A DAC that follows the temperature changes with every noisy reading, so only raw-mode
    // changes are noted.
    if (!settings.dacFollowsTemperature && output != lastDacOutput)
        emit noted(QStringLiteral("dac output %1").arg(output));
    lastDacOutput = output;
}
