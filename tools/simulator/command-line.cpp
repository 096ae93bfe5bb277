/*
 * Turns the program's arguments into a SimulatorRun. readCommandLine builds a QCommandLineParser
 * from the optionTexts table, then passes the parsed values to readIdentity, readBehaviour and
 * applyFault through one OptionReader. The table takes its defaults from a default-constructed
 * SimulatedInstrument::Options, so the help text and the values used come from the same place.
 * Each reader records a problem with refuse and carries on, so every option is still read. Only
 * the first reason, in that order of calls, reaches the caller.
 */
#include "command-line.h"

#include <QCommandLineParser>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <limits>

namespace {

const char description[] =
    "Simulates a ZQTMV500 temperature monitor (application firmware and boot loader) on a pseudo-terminal.\n"
    "Prints the port's path on the first line of standard output and serves until SIGINT or SIGTERM.\n"
    "While it runs, the port is announced with the instrument's serial number by a file in the simulator\n"
    "folder, the per-user runtime folder's thermavik/simulators or $THERMAVIK_SIMULATOR_DIR when set, where\n"
    "the program finds it, and where it finds the instrument again when it comes back on a new terminal.\n\n";

// Appended after the description in the --help text, so the fault list sits above the options that
// refer to it.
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

// One option as --help shows it: its name, its help, the name of its value (none for a switch) and its default.
struct OptionText
{
    const char *name;
    const char *help;
    const char *valueName;
    QString defaultValue;
};

// A value left off the command line is whatever a fresh Options holds. An empty default, as for
// version-after-upgrade, trace or link, reads back as an empty string. A null valueName makes a
// switch with no value.
QList<OptionText> optionTexts()
{
    const SimulatedInstrument::Options defaults;
    return {
        {"version", "Version of the application firmware (default 1.5.0.0).", "version", defaults.applicationVersion},
        {"bootloader-version", "Version of the boot loader (default 1.4.0.0).", "version", defaults.bootloaderVersion},
        {"version-after-upgrade", "Version the application reports after a firmware upgrade (default: unchanged).",
         "version", QString()},
        {"serial", "Serial number (default SIM00001).", "text", defaults.serialNumber},
        {"compat", "Compatibility identifier, 32 hexadecimal digits (default revision 1).", "hex",
         QString::fromLatin1(defaults.compat)},
        {"period", "Initial RS232 output period in ms, 0 for off (default 0).", "ms", QStringLiteral("0")},
        {"state", "File that keeps the settings saved with :save and the calibration table; read at start.", "file",
         QString()},
        {"seed", "Seed of the measurement noise (default: random).", "number", QString()},
        {"trace",
         "Writes every line received (\"< \"), sent (\"> \") and every event (\"# \") to this file; the byte 0x03 "
         "shows as \"< ^C\".",
         "file", QString()},
        {"link", "Makes a symbolic link to the port at this path.", "path", QString()},
        {"boot-window", "How long the boot loader waits for 0x03 after *BOOTSTRAP, in ms (default 300).", "ms",
         QString::number(defaults.bootWindowMs)},
        {"start-in-bootloader", "Starts in the boot loader's management mode.", nullptr, QString()},
        {"firmware-out", "Writes the firmware written through the boot loader here on \"boot\".", "file", QString()},
        {"calibration-out", "Writes the calibration image here when a good one is committed.", "file", QString()},
        {"start-temperature", "Temperature at start in K (default 293.15).", "kelvin",
         QString::number(defaults.startTemperature)},
        {"base-temperature", "Temperature the cryostat cools towards in K (default 4.2).", "kelvin",
         QString::number(defaults.baseTemperature)},
        {"time-constant", "Time constant of the cool-down in s, 0 to hold the start temperature (default 600).",
         "seconds", QString::number(defaults.timeConstant)},
        {"noise", "Standard deviation of the reading noise in K (default 0.005).", "kelvin",
         QString::number(defaults.noise)},
        {"baud",
         "Paces both directions like a serial line at this rate, 8N1 (115200 for the real instrument's line); 0, "
         "the default, answers as fast as the machine allows.",
         "rate", QStringLiteral("0")},
        {"fault", "Misbehaves on purpose; repeatable (faults listed above).", "fault", QString()},
    };
}

bool isVersion(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){0,3}$"));
    return pattern.match(text).hasMatch();
}

// Refuses empty text, commas, any whitespace and the bytes 0x00 to 0x1f; "SIM00001" passes and
// "SIM 1" does not.
bool isSerialNumber(const QString &text)
{
    return !text.isEmpty() && !text.contains(QRegularExpression(QStringLiteral("[,\\s\\x00-\\x1f]")));
}

// Reads option values, keeping the first reason one is unusable.
class OptionReader
{
public:
    // Holds a reference, so the parser must outlive the reader, as it does inside readCommandLine.
    explicit OptionReader(const QCommandLineParser &parser) : parser(parser) {}

    QString text(const char *name) const { return parser.value(QString::fromLatin1(name)); }
    bool isSet(const char *name) const { return parser.isSet(QString::fromLatin1(name)); }

    // Returns the parsed value even when it is refused (0 when the text is no number). The caller
    // stores it anyway, and the refusal makes readCommandLine return false. With minimum 0, both
    // "-5" and "abc" are refused.
    int integer(const char *name, int minimum)
    {
        bool ok = false;
        const int value = text(name).toInt(&ok);
        if (!ok || value < minimum)
            refuse(QStringLiteral("--%1 needs a whole number of at least %2").arg(QLatin1String(name)).arg(minimum));
        return value;
    }

    // Written as !(value >= 0) so that a NaN, which fails every comparison, is refused along with
    // negatives.
    double number(const char *name)
    {
        bool ok = false;
        const double value = text(name).toDouble(&ok);
        if (!ok || !(value >= 0))
            refuse(QStringLiteral("--%1 needs a number of at least 0").arg(QLatin1String(name)));
        return value;
    }

    // Later calls are ignored, so the message names the earliest problem found.
    void refuse(const QString &reason)
    {
        if (error.isEmpty())
            error = reason;
    }

    // Stays empty while every value read so far is usable; readCommandLine copies it out.
    QString error;

private:
    const QCommandLineParser &parser;
};

// Reads one --fault value into the run's options.
void applyFault(const QString &fault, SimulatorRun *run, OptionReader *reader)
{
    // The name is the text before the first '='. With no '=', left(-1) yields the whole text and
    // value stays empty.
    const int equals = fault.indexOf(QLatin1Char('='));
    const QString name = fault.left(equals);
    const QString value = equals < 0 ? QString() : fault.mid(equals + 1);
    SimulatedInstrument::Options &instrument = run->instrument;
    SimulatedAdapter::Options &adapter = run->adapter;
    // A bare name starts out valid, and each value-taking branch overwrites ok with its own parse
    // result. The switch faults leave ok false when a value was given, so "stall-after-erase=1" is
    // refused.
    bool ok = equals < 0;
    // Parses value as a whole number and folds the range check into ok. For "drop-write=3" it
    // returns 3 with ok true; for "drop-write=0", ok turns false.
    const auto number = [&](qint64 minimum, qint64 maximum) {
        const qint64 parsed = value.toLongLong(&ok);
        ok = ok && parsed >= minimum && parsed <= maximum;
        return parsed;
    };
    if (name == QLatin1String("vanish-after")) {
        adapter.vanishAfterSeconds = value.toDouble(&ok);
        ok = ok && adapter.vanishAfterSeconds >= 0;
    } else if (name == QLatin1String("unplug-after")) {
        // "5:2:SIM00002" means unplug after 5 s, come back after 2 s, as serial SIM00002. "5"
        // alone keeps the default down time and serial. More than three parts is refused, and the
        // first part must be above 0 while the down time may be 0.
        const QStringList parts = value.split(QLatin1Char(':'));
        adapter.unplugAfterSeconds = parts.value(0).toDouble(&ok);
        ok = ok && adapter.unplugAfterSeconds > 0 && parts.size() <= 3;
        if (ok && parts.size() >= 2) {
            adapter.unplugDownSeconds = parts.at(1).toDouble(&ok);
            ok = ok && adapter.unplugDownSeconds >= 0;
        }
        if (ok && parts.size() == 3) {
            adapter.unplugSerial = parts.at(2);
            ok = isSerialNumber(adapter.unplugSerial);
        }
    } else if (name == QLatin1String("stall-after-erase")) {
        instrument.stallAfterErase = true;
    } else if (name == QLatin1String("stall-after-writes")) {
        // Repeating a fault of the same kind overwrites this field, so only its last value takes
        // effect.
        instrument.stallAfterWrites = int(number(1, 1 << 20));
    } else if (name == QLatin1String("stall-upload-after")) {
        instrument.stallUploadAfter = int(number(0, 1 << 20));
    } else if (name == QLatin1String("miss-boot-window")) {
        instrument.missBootWindow = true;
    } else if (name == QLatin1String("stall-after-boot")) {
        instrument.stallAfterBoot = true;
    } else if (name == QLatin1String("drop-write")) {
        instrument.dropWrite = int(number(1, 1 << 20));
    } else if (name == QLatin1String("endless-line")) {
        // A bare "endless-line" and "endless-line=0" both store 0, the line that never ends.
        run->wire.endlessLineBytes = equals < 0 ? 0 : number(0, std::numeric_limits<qint64>::max());
    } else if (name == QLatin1String("garbage")) {
        run->wire.garbagePercent = int(number(0, 100));
    } else {
        // Returns before the value check, so an unknown name gets one reason, not two.
        reader->refuse(QStringLiteral("unknown fault %1; see --help").arg(fault));
        return;
    }
    if (!ok)
        reader->refuse(QStringLiteral("--fault %1 has no usable value; see --help").arg(fault));
}

// Both versions are checked even after a refusal, but only the first reason survives. An empty
// version-after-upgrade is allowed.
void readIdentity(OptionReader *reader, SimulatedInstrument::Options *instrument)
{
    instrument->applicationVersion = reader->text("version");
    instrument->bootloaderVersion = reader->text("bootloader-version");
    instrument->versionAfterUpgrade = reader->text("version-after-upgrade");
    for (const QString &version : {instrument->applicationVersion, instrument->bootloaderVersion}) {
        if (!isVersion(version))
            reader->refuse(QStringLiteral("%1 is no version (up to four dot-separated numbers)").arg(version));
    }
    if (!instrument->versionAfterUpgrade.isEmpty() && !isVersion(instrument->versionAfterUpgrade))
        reader->refuse(QStringLiteral("%1 is no version").arg(instrument->versionAfterUpgrade));
    instrument->serialNumber = reader->text("serial");
    if (!isSerialNumber(instrument->serialNumber))
        reader->refuse(
            QStringLiteral("the serial number must be non-empty, without commas, blanks or control characters"));
    // Kept as Latin-1 bytes; the pattern accepts either case of hexadecimal digit.
    instrument->compat = reader->text("compat").toLatin1();
    static const QRegularExpression compat(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    if (!compat.match(QString::fromLatin1(instrument->compat)).hasMatch())
        reader->refuse(QStringLiteral("--compat needs 32 hexadecimal digits"));
}

// Period, boot window and baud must be whole numbers of at least 0. The temperatures, time
// constant and noise may be any number of at least 0.
void readBehaviour(OptionReader *reader, SimulatorRun *run)
{
    SimulatedInstrument::Options &instrument = run->instrument;
    instrument.period = reader->integer("period", 0);
    instrument.bootWindowMs = reader->integer("boot-window", 0);
    run->baud = reader->integer("baud", 0);
    instrument.stateFile = reader->text("state");
    // Without --seed a seed is drawn at random, so runs differ unless one is given.
    if (reader->isSet("seed")) {
        bool ok = false;
        instrument.seed = reader->text("seed").toUInt(&ok);
        if (!ok)
            reader->refuse(QStringLiteral("--seed needs a whole number"));
    } else {
        instrument.seed = QRandomGenerator::global()->generate();
    }
    instrument.startInBootloader = reader->isSet("start-in-bootloader");
    instrument.firmwareOut = reader->text("firmware-out");
    instrument.calibrationOut = reader->text("calibration-out");
    instrument.startTemperature = reader->number("start-temperature");
    instrument.baseTemperature = reader->number("base-temperature");
    instrument.timeConstant = reader->number("time-constant");
    instrument.noise = reader->number("noise");
    run->tracePath = reader->text("trace");
    run->adapter.linkPath = reader->text("link");
}

} // namespace

bool readCommandLine(const QStringList &arguments, SimulatorRun *run, QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(description) + QString::fromLatin1(faultHelp));
    parser.addHelpOption();
    for (const OptionText &option : optionTexts()) {
        const QString name = QString::fromLatin1(option.name);
        const QString help = QString::fromLatin1(option.help);
        if (option.valueName)
            parser.addOption({name, help, QString::fromLatin1(option.valueName), option.defaultValue});
        else
            parser.addOption({name, help});
    }
    // process() deals with --help and unknown options itself and ends the process, so the code
    // below sees only known options.
    parser.process(arguments);

    OptionReader reader(parser);
    if (!parser.positionalArguments().isEmpty())
        reader.refuse(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    // This order decides which reason is reported: positional arguments first, then identity, then
    // behaviour, then faults.
    readIdentity(&reader, &run->instrument);
    readBehaviour(&reader, run);
    for (const QString &fault : parser.values(QStringLiteral("fault")))
        applyFault(fault, run, &reader);
    // Copied only after readBehaviour has settled the seed, given or drawn, so one --seed feeds
    // both the instrument and the wire faults.
    run->wire.seed = run->instrument.seed;
    *error = reader.error;
    return error->isEmpty();
}
