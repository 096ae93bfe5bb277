// thermavik-sim: a simulated temperature monitor on a pseudo-terminal, for tests and demonstrations.
#include "pseudo-terminal.h"
#include "simulated-instrument.h"
#include "simulated-ports.h"
#include "wire-faults.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int signalNumber)
{
    const char byte = static_cast<char>(signalNumber);
    // Nothing but a write is safe here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool installStopSignals()
{
    if (::pipe(signalPipe) != 0)
        return false;
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// One entry per line, written through at once so that a test can follow it live.
class Trace
{
public:
    bool open(const QString &path)
    {
        file.setFileName(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    }
    void write(const char *prefix, const QByteArray &text)
    {
        if (file.isOpen())
            file.write(prefix + text + '\n');
    }

private:
    QFile file;
};

// Received bytes are whatever the peer sent: keep the trace one line per entry and readable.
QByteArray printable(const QByteArray &line)
{
    QByteArray text;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            text.append(c);
        else
            text.append("\\x" + QByteArray::number(byte, 16).rightJustified(2, '0'));
    }
    return text;
}

bool isVersion(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){0,3}$"));
    return pattern.match(text).hasMatch();
}

bool isSerialNumber(const QString &text)
{
    return !text.isEmpty() && !text.contains(QRegularExpression(QStringLiteral("[,\\s\\x00-\\x1f]")));
}

// Points linkPath at target in one step, as udev re-points a by-id link: a reader never finds it missing or
// half made.
bool pointLink(const QString &linkPath, const QString &target)
{
    const QString temporary = linkPath + QStringLiteral(".new-") + QString::number(QCoreApplication::applicationPid());
    QFile::remove(temporary);
    if (!QFile::link(target, temporary))
        return false;
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(linkPath).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "thermavik-sim: %s\n", qPrintable(message));
    std::exit(2);
}

int intOption(const QCommandLineParser &parser, const QString &name, int minimum)
{
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < minimum)
        fail(QStringLiteral("--%1 needs a whole number of at least %2").arg(name).arg(minimum));
    return value;
}

double doubleOption(const QCommandLineParser &parser, const QString &name)
{
    bool ok = false;
    const double value = parser.value(name).toDouble(&ok);
    if (!ok || !(value >= 0))
        fail(QStringLiteral("--%1 needs a number of at least 0").arg(name));
    return value;
}

const char faultHelp[] =
    "Misbehaves on purpose (repeatable; each fault happens once):\n"
    "  vanish-after=SECONDS    closes its terminal SECONDS after the start, as an unplugged adapter, and ends\n"
    "  unplug-after=SECONDS[:DOWN[:SERIAL]]\n"
    "                          closes its terminal SECONDS after the start, as an unplugged adapter (the\n"
    "                          --link goes too), and after DOWN seconds (default 3) the same instrument comes\n"
    "                          back on a new terminal, printed on standard output, with --link pointing to\n"
    "                          it; again SECONDS after each return. With SERIAL it comes back as another\n"
    "                          instrument with that serial number\n"
    "  stall-after-erase       the boot loader answers its erase, then freezes\n"
    "  stall-after-writes=N    the boot loader answers N block writes, then freezes\n"
    "  stall-upload-after=N    the application answers a table erase and N table writes, then freezes\n"
    "  miss-boot-window        the next reset starts the application even when the 0x03 byte came\n"
    "  stall-after-boot        the boot loader takes \"boot\", then freezes: the new application never starts\n"
    "  drop-write=N            the Nth table or block write of a transfer is lost, neither written nor\n"
    "                          answered; the instrument carries on, readings and all\n"
    "  endless-line[=BYTES]    after the first identification, a line of BYTES bytes without an end\n"
    "                          (0 or none: it never ends); readings meanwhile are lost, replies wait\n"
    "  garbage=PERCENT         a junk line (random bytes, unreadable readings, overlong lines) before\n"
    "                          that share of the instrument's lines\n"
    "A frozen instrument takes no input and sends nothing until the peer closes the port.";

// An unplugged adapter's terminal stays at least a moment after its output stopped, and beyond it until the peer
// has read the rest (looked at this often, for at most this long: a peer that reads nothing does not hold the
// unplug up for ever; where the peer's end cannot be looked at, the moment is all).
constexpr int unplugSettleMs = 200;
constexpr int unplugDrainCheckMs = 10;
constexpr int unplugDrainLimitMs = 5000;

struct Faults
{
    double vanishAfterSeconds = -1;
    double unplugAfterSeconds = -1;
    double unplugDownSeconds = 3;
    QString unplugSerial;
    WireFaults::Options wire;
};

// Reads one --fault value into the instrument's and the wire's options.
void applyFault(const QString &fault, SimulatedInstrument::Options *instrument, Faults *faults)
{
    const int equals = fault.indexOf(QLatin1Char('='));
    const QString name = fault.left(equals);
    const QString value = equals < 0 ? QString() : fault.mid(equals + 1);
    bool ok = equals < 0;
    const auto number = [&](qint64 minimum, qint64 maximum) {
        const qint64 parsed = value.toLongLong(&ok);
        ok = ok && parsed >= minimum && parsed <= maximum;
        return parsed;
    };
    if (name == QLatin1String("vanish-after")) {
        faults->vanishAfterSeconds = value.toDouble(&ok);
        ok = ok && faults->vanishAfterSeconds >= 0;
    } else if (name == QLatin1String("unplug-after")) {
        const QStringList parts = value.split(QLatin1Char(':'));
        faults->unplugAfterSeconds = parts.value(0).toDouble(&ok);
        ok = ok && faults->unplugAfterSeconds > 0 && parts.size() <= 3;
        if (ok && parts.size() >= 2) {
            faults->unplugDownSeconds = parts.at(1).toDouble(&ok);
            ok = ok && faults->unplugDownSeconds >= 0;
        }
        if (ok && parts.size() == 3) {
            faults->unplugSerial = parts.at(2);
            ok = isSerialNumber(faults->unplugSerial);
        }
    } else if (name == QLatin1String("stall-after-erase")) {
        instrument->stallAfterErase = true;
    } else if (name == QLatin1String("stall-after-writes")) {
        instrument->stallAfterWrites = int(number(1, 1 << 20));
    } else if (name == QLatin1String("stall-upload-after")) {
        instrument->stallUploadAfter = int(number(0, 1 << 20));
    } else if (name == QLatin1String("miss-boot-window")) {
        instrument->missBootWindow = true;
    } else if (name == QLatin1String("stall-after-boot")) {
        instrument->stallAfterBoot = true;
    } else if (name == QLatin1String("drop-write")) {
        instrument->dropWrite = int(number(1, 1 << 20));
    } else if (name == QLatin1String("endless-line")) {
        faults->wire.endlessLineBytes = equals < 0 ? 0 : number(0, std::numeric_limits<qint64>::max());
    } else if (name == QLatin1String("garbage")) {
        faults->wire.garbagePercent = int(number(0, 100));
    } else {
        fail(QStringLiteral("unknown fault %1; see --help").arg(fault));
    }
    if (!ok)
        fail(QStringLiteral("--fault %1 has no usable value; see --help").arg(fault));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("thermavik-sim"));

    const SimulatedInstrument::Options defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Simulates a ZQTMV500 temperature monitor (application firmware and boot loader) on a pseudo-terminal.\n"
            "Prints the port's path on the first line of standard output and serves until SIGINT or SIGTERM.\n"
            "While it runs, the port is announced with the instrument's serial number by a file in the simulator\n"
            "folder, the per-user runtime folder's thermavik/simulators or $THERMAVIK_SIMULATOR_DIR when set, where\n"
            "the program finds it, and where it finds the instrument again when it comes back on a new terminal.\n\n") +
        QString::fromLatin1(faultHelp));
    parser.addHelpOption();
    const QList<QCommandLineOption> options = {
        {QStringLiteral("version"), QStringLiteral("Version of the application firmware (default 1.5.0.0)."),
         QStringLiteral("version"), defaults.applicationVersion},
        {QStringLiteral("bootloader-version"), QStringLiteral("Version of the boot loader (default 1.4.0.0)."),
         QStringLiteral("version"), defaults.bootloaderVersion},
        {QStringLiteral("version-after-upgrade"),
         QStringLiteral("Version the application reports after a firmware upgrade (default: unchanged)."),
         QStringLiteral("version")},
        {QStringLiteral("serial"), QStringLiteral("Serial number (default SIM00001)."), QStringLiteral("text"),
         defaults.serialNumber},
        {QStringLiteral("compat"),
         QStringLiteral("Compatibility identifier, 32 hexadecimal digits (default revision 1)."), QStringLiteral("hex"),
         QString::fromLatin1(defaults.compat)},
        {QStringLiteral("period"), QStringLiteral("Initial RS232 output period in ms, 0 for off (default 0)."),
         QStringLiteral("ms"), QStringLiteral("0")},
        {QStringLiteral("state"),
         QStringLiteral("File that keeps the settings saved with :save and the calibration table; read at start."),
         QStringLiteral("file")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the measurement noise (default: random)."),
         QStringLiteral("number")},
        {QStringLiteral("trace"),
         QStringLiteral("Writes every line received (\"< \"), sent (\"> \") and every event (\"# \") to this file; "
                        "the byte 0x03 shows as \"< ^C\"."),
         QStringLiteral("file")},
        {QStringLiteral("link"), QStringLiteral("Makes a symbolic link to the port at this path."),
         QStringLiteral("path")},
        {QStringLiteral("boot-window"),
         QStringLiteral("How long the boot loader waits for 0x03 after *BOOTSTRAP, in ms (default 300)."),
         QStringLiteral("ms"), QString::number(defaults.bootWindowMs)},
        {QStringLiteral("start-in-bootloader"), QStringLiteral("Starts in the boot loader's management mode.")},
        {QStringLiteral("firmware-out"),
         QStringLiteral("Writes the firmware written through the boot loader here on \"boot\"."),
         QStringLiteral("file")},
        {QStringLiteral("calibration-out"),
         QStringLiteral("Writes the calibration image here when a good one is committed."), QStringLiteral("file")},
        {QStringLiteral("start-temperature"), QStringLiteral("Temperature at start in K (default 293.15)."),
         QStringLiteral("kelvin"), QString::number(defaults.startTemperature)},
        {QStringLiteral("base-temperature"),
         QStringLiteral("Temperature the cryostat cools towards in K (default 4.2)."), QStringLiteral("kelvin"),
         QString::number(defaults.baseTemperature)},
        {QStringLiteral("time-constant"),
         QStringLiteral("Time constant of the cool-down in s, 0 to hold the start temperature (default 600)."),
         QStringLiteral("seconds"), QString::number(defaults.timeConstant)},
        {QStringLiteral("noise"), QStringLiteral("Standard deviation of the reading noise in K (default 0.005)."),
         QStringLiteral("kelvin"), QString::number(defaults.noise)},
        {QStringLiteral("baud"),
         QStringLiteral("Paces both directions like a serial line at this rate, 8N1 (115200 for the real instrument's "
                        "line); 0, the default, answers as fast as the machine allows."),
         QStringLiteral("rate"), QStringLiteral("0")},
        {QStringLiteral("fault"), QStringLiteral("Misbehaves on purpose; repeatable (faults listed above)."),
         QStringLiteral("fault")},
    };
    parser.addOptions(options);
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    SimulatedInstrument::Options settings;
    settings.applicationVersion = parser.value(QStringLiteral("version"));
    settings.bootloaderVersion = parser.value(QStringLiteral("bootloader-version"));
    settings.versionAfterUpgrade = parser.value(QStringLiteral("version-after-upgrade"));
    for (const QString &version : {settings.applicationVersion, settings.bootloaderVersion}) {
        if (!isVersion(version))
            fail(QStringLiteral("%1 is no version (up to four dot-separated numbers)").arg(version));
    }
    if (!settings.versionAfterUpgrade.isEmpty() && !isVersion(settings.versionAfterUpgrade))
        fail(QStringLiteral("%1 is no version").arg(settings.versionAfterUpgrade));
    settings.serialNumber = parser.value(QStringLiteral("serial"));
    if (!isSerialNumber(settings.serialNumber))
        fail(QStringLiteral("the serial number must be non-empty, without commas, blanks or control characters"));
    settings.compat = parser.value(QStringLiteral("compat")).toLatin1();
    if (!QRegularExpression(QStringLiteral("^[0-9A-Fa-f]{32}$")).match(QString::fromLatin1(settings.compat)).hasMatch())
        fail(QStringLiteral("--compat needs 32 hexadecimal digits"));
    settings.period = intOption(parser, QStringLiteral("period"), 0);
    settings.bootWindowMs = intOption(parser, QStringLiteral("boot-window"), 0);
    const int baud = intOption(parser, QStringLiteral("baud"), 0);
    settings.stateFile = parser.value(QStringLiteral("state"));
    if (parser.isSet(QStringLiteral("seed"))) {
        bool ok = false;
        settings.seed = parser.value(QStringLiteral("seed")).toUInt(&ok);
        if (!ok)
            fail(QStringLiteral("--seed needs a whole number"));
    } else {
        settings.seed = QRandomGenerator::global()->generate();
    }
    settings.startInBootloader = parser.isSet(QStringLiteral("start-in-bootloader"));
    settings.firmwareOut = parser.value(QStringLiteral("firmware-out"));
    settings.calibrationOut = parser.value(QStringLiteral("calibration-out"));
    settings.startTemperature = doubleOption(parser, QStringLiteral("start-temperature"));
    settings.baseTemperature = doubleOption(parser, QStringLiteral("base-temperature"));
    settings.timeConstant = doubleOption(parser, QStringLiteral("time-constant"));
    settings.noise = doubleOption(parser, QStringLiteral("noise"));
    Faults faults;
    for (const QString &fault : parser.values(QStringLiteral("fault")))
        applyFault(fault, &settings, &faults);
    faults.wire.seed = settings.seed;

    Trace trace;
    const QString tracePath = parser.value(QStringLiteral("trace"));
    if (!tracePath.isEmpty() && !trace.open(tracePath))
        fail(QStringLiteral("cannot write the trace file %1").arg(tracePath));

    if (!installStopSignals())
        fail(QStringLiteral("cannot install the signal handlers"));

    PseudoTerminal terminal;
    QString error;
    if (!terminal.open(&error))
        fail(QStringLiteral("cannot open a pseudo-terminal: %1").arg(error));
    const QString portPath = terminal.portPath();
    // Ten bit times a byte: start, eight data bits, stop.
    terminal.setLineRate(baud / 10);

    const QString linkPath = parser.value(QStringLiteral("link"));
    if (!linkPath.isEmpty()) {
        const QFileInfo existing(linkPath);
        if (existing.isSymLink())
            QFile::remove(linkPath);
        else if (existing.exists())
            fail(QStringLiteral("%1 exists and is no symbolic link").arg(linkPath));
        if (!pointLink(linkPath, portPath))
            fail(QStringLiteral("cannot make the link %1").arg(linkPath));
    }
    SimulatedInstrument instrument(settings);
    // The serial number tells the program which instrument the terminal belongs to before it opens it.
    QString announcement = announceSimulatedPort(portPath, instrument.serialNumber());
    if (announcement.isEmpty())
        std::fprintf(stderr, "thermavik-sim: cannot announce the port in %s\n", qPrintable(simulatorAnnouncementDir()));

    WireFaults wire(&terminal, faults.wire);
    QObject::connect(&terminal, &PseudoTerminal::received, &instrument, &SimulatedInstrument::receive);
    QObject::connect(&instrument, &SimulatedInstrument::lineReceived, &instrument,
                     [&trace](const QByteArray &line) { trace.write("< ", printable(line)); });
    QObject::connect(&instrument, &SimulatedInstrument::breakReceived, &instrument,
                     [&trace]() { trace.write("< ", "^C"); });
    // From the moment the adapter is pulled nothing more reaches the peer.
    bool unplugged = false;
    QObject::connect(&instrument, &SimulatedInstrument::lineSent, &wire, [&](const QByteArray &line) {
        if (!unplugged && wire.sendLine(line))
            trace.write("> ", line);
    });
    const auto note = [&trace](const QString &text) { trace.write("# ", text.toUtf8()); };
    QObject::connect(&instrument, &SimulatedInstrument::noted, &instrument, note);
    QObject::connect(&wire, &WireFaults::noted, &wire, note);
    QObject::connect(&terminal, &PseudoTerminal::peerChanged, &instrument, [&trace, &instrument](bool connected) {
        trace.write("# ", connected ? "peer opened the port" : "peer closed the port");
        if (!connected)
            instrument.peerClosed();
    });
    if (faults.vanishAfterSeconds >= 0) {
        QTimer::singleShot(qRound(faults.vanishAfterSeconds * 1000), &terminal, [&trace, &terminal]() {
            trace.write("# ", "vanished");
            terminal.close();
            QCoreApplication::quit();
        });
    }

    // The adapter goes, taking its terminal, its link and its announcement along; the instrument behind it runs on.
    QTimer unplugTimer;
    unplugTimer.setSingleShot(true);
    QTimer replugTimer;
    replugTimer.setSingleShot(true);
    QTimer drainTimer;
    drainTimer.setInterval(unplugDrainCheckMs);
    QElapsedTimer drainStarted;
    QString currentPort = portPath;
    if (faults.unplugAfterSeconds > 0) {
        QObject::connect(&unplugTimer, &QTimer::timeout, &terminal, [&] {
            trace.write("# ", "unplugged");
            unplugged = true;
            // The terminal goes once the peer has read what it was sent: its hang-up discards unread input, and
            // the trace is to hold only what reached the peer.
            drainStarted.start();
            drainTimer.start();
        });
        QObject::connect(&drainTimer, &QTimer::timeout, &terminal, [&] {
            const int unread = terminal.peerConnected() ? terminal.unreadByPeer() : 0;
            const qint64 waited = drainStarted.elapsed();
            const bool drained = unread == 0 && terminal.pendingBytes() == 0;
            if (waited < unplugSettleMs || (!drained && unread >= 0 && waited < unplugDrainLimitMs))
                return;
            drainTimer.stop();
            terminal.close();
            if (!linkPath.isEmpty() && QFileInfo(linkPath).symLinkTarget() == currentPort)
                QFile::remove(linkPath);
            if (!announcement.isEmpty())
                withdrawSimulatedPort(announcement);
            announcement.clear();
            replugTimer.start(qRound(faults.unplugDownSeconds * 1000));
        });
        QObject::connect(&replugTimer, &QTimer::timeout, &terminal, [&] {
            QString reason;
            if (!terminal.open(&reason))
                fail(QStringLiteral("cannot open a pseudo-terminal: %1").arg(reason));
            currentPort = terminal.portPath();
            unplugged = false;
            if (!faults.unplugSerial.isEmpty())
                instrument.setSerialNumber(faults.unplugSerial);
            if (!linkPath.isEmpty() && !pointLink(linkPath, currentPort))
                std::fprintf(stderr, "thermavik-sim: cannot make the link %s\n", qPrintable(linkPath));
            announcement = announceSimulatedPort(currentPort, instrument.serialNumber());
            trace.write("# ", "plugged in again on " + currentPort.toUtf8());
            std::printf("%s\n", qPrintable(currentPort));
            std::fflush(stdout);
            unplugTimer.start(qRound(faults.unplugAfterSeconds * 1000));
        });
        unplugTimer.start(qRound(faults.unplugAfterSeconds * 1000));
    }

    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&trace]() {
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1)
            trace.write("# ", "stopped by signal " + QByteArray::number(byte));
        QCoreApplication::quit();
    });

    instrument.start();
    std::printf("%s\n", qPrintable(portPath));
    std::fflush(stdout);

    const int status = app.exec();

    if (!announcement.isEmpty())
        withdrawSimulatedPort(announcement);
    if (!linkPath.isEmpty() && QFileInfo(linkPath).symLinkTarget() == currentPort)
        QFile::remove(linkPath);
    return status;
}
