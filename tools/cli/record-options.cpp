/*
 * Turns the record command's command line into a RecordSettings. A table of option texts becomes
 * the parser's options, their help filled with the program's own limits so that the texts keep
 * step with them. read() then runs the readers for the output, the times and the broker, then the
 * alarm options and the remaining switches. It stops at the first problem and returns it as a
 * UsageError, so settings are handed back only when every part was accepted. Each reader fills its
 * share of the settings and returns an empty string when nothing is wrong.
 */
#include "record-options.h"

#include "alarm-program.h"
#include "automatic-output.h"
#include "cli.h"
#include "record-alarm-options.h"
#include "recording-names.h"
#include "recording.h"
#include "settings-commands.h"
#include "stale-watch.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <limits>

namespace {

// How often a quiet recording says that it is alive.
constexpr double healthIntervalSeconds = 3600.0;

// The texts name the program's own limits by placeholders in braces, filled in by filled().
struct OptionText
{
    // The long name, which is the name that read() and the readers later ask the parser about.
    const char *name;
    // A second, one-letter name; nullptr for none.
    const char *shortName;
    // nullptr for a switch.
    const char *valueName;
    // May hold placeholders such as {queue}; option() passes it through filled() before the parser
    // sees it.
    const char *help;
    // For the tests and the shell completion, not for a person.
    bool hidden;
};

// In the order --help lists them.
const OptionText optionTexts[] = {
    {"output", "o", "path",
     "The recording file; its ending chooses the format as in the window (.csv, .xlsx, .tsv/.dat/.txt or anything "
     "else: tab-separated). A folder (an existing one, or a name ending in \"/\") gets one file per serial number; "
     "with several ports it must be a folder. A missing folder is made (and said so). An existing file is appended "
     "to, as the window does.",
     false},
    {"format", nullptr, "ending",
     "The format of the files in a folder: {formats} (default csv). With a file name it must agree with the name's "
     "ending.",
     false},
    {"duration", nullptr, "seconds", "Stops each port this long after its instrument identified itself.", false},
    {"count", nullptr, "n", "Stops each port after this many readings.", false},
    {"stale-after", nullptr, "seconds",
     "An instrument that sends no reading for this long is stale: logged once, MQTT status \"stale\", and \"online\" "
     "again (logged) when readings return; counted in the summary. Default: five times the median interval of the "
     "recent readings, at least {minimum-stale} s.",
     false},
    {"period", nullptr, "ms",
     "Switches the instrument's automatic output to a reading every MS milliseconds (100 to 1000) when it is off or "
     "at another period, and says so; not saved in the instrument, and put back to the instrument's own period at "
     "the end (also on SIGINT or SIGTERM). Without it, an instrument whose automatic output is off is reported at "
     "once.",
     false},
    {"force", nullptr, nullptr,
     "Records to an XLSX workbook that exists without its \".tmp\" all the same: the workbook is then built anew "
     "from this run's readings only, and its earlier rows are lost.",
     false},
    {"mqtt", nullptr, "url",
     "Also publishes every reading to an MQTT broker: mqtt://[user@]host[:port][/prefix] (port 1883, prefix "
     "\"thermavik\"), mqtts:// for TLS (port 8883). The password comes from ${password-variable} and needs a user in "
     "the URL. Readings go to <prefix>/<serial>/temperature with QoS 1, in order; QoS 1 may deliver a reading twice. "
     "<prefix>/<serial>/status is \"online\" while readings arrive, \"stale\" while the instrument is silent, "
     "\"disconnected\" while its port is lost and awaited and \"offline\" after the end (also as the last will), "
     "<prefix>/<serial>/info holds the identity; both are retained. While the broker is away readings wait, up to "
     "{queue} per instrument (an hour at the fastest period; beyond that the oldest are dropped, logged and counted "
     "as \"dropped\"), and leave in order when it is back, those sent but not acknowledged first. A broker that "
     "cannot be reached, refuses the login (with its reason) or stops answering is logged as a warning at once, "
     "again at most once a minute while it lasts, and retried; readings the broker has not acknowledged at the end "
     "count as undelivered.",
     false},
    {"mqtt-cafile", nullptr, "file", "Certificate authorities for mqtts:// instead of the system's.", false},
    {"mqtt-queue", nullptr, "n",
     "Readings kept per instrument while the broker is away (default {queue}); beyond that the oldest are dropped, "
     "which fails the run.",
     false},
    {"quiet", nullptr, nullptr,
     "Prints no line per reading; the results and messages stay, and every hour a health line per instrument "
     "(readings written, queued for the broker, dropped, stale periods).",
     false},
    {"reconnect-timeout", nullptr, "seconds",
     "Gives up a lost or missing port after this long (exit status 1). Default: waits for ever.", false},
    {"alarm", nullptr, "limits",
     "Watches the readings for alarms: [SERIAL:]high=K,low=K,delay=S,hysteresis=K[,stale][,disconnected], every "
     "item optional but one of high, low, stale and disconnected. Temperatures in kelvin, or in degrees Celsius with "
     "a C suffix (high=8C, converted once and stated in the log). A limit counts as crossed once the readings have "
     "stayed beyond it for the delay in seconds (default 0), and its alarm clears once they are back inside by the "
     "hysteresis (default 0 K); stale and disconnected are alarms while the instrument is silent (--stale-after) or "
     "its port is lost. Without SERIAL for every instrument, with it for that one instead; repeatable. A raise is "
     "logged as a warning, a clear as a notice; the summary counts the alarms of each kind and the seconds they "
     "lasted; with --mqtt, <prefix>/<serial>/alarm holds the alarm state, retained.",
     false},
    {"alarm-log", nullptr, "file",
     "Appends one CSV line per alarm event to FILE (for every port): time, event, alarm, serial number, port, value, "
     "limit, first and extreme value, start, end and duration. Made with its header when new, locked for the run, "
     "each line synced to the disk at once; a file that is no alarm log is refused, and an event that cannot be "
     "written is logged and fails the run (alarmLogUnwritten).",
     false},
    {"on-alarm", nullptr, "program",
     "Runs PROGRAM, with the arguments that follow it up to a lone \";\" (\\; in a shell) or the end of the "
     "command line, for every alarm event; without a shell, the event in its environment: THERMAVIK_EVENT (raised, "
     "cleared), THERMAVIK_ALARM (high, low, stale, disconnected), THERMAVIK_SERIAL, THERMAVIK_PORT, THERMAVIK_VALUE, "
     "THERMAVIK_LIMIT, THERMAVIK_FIRST, THERMAVIK_EXTREME (kelvin), THERMAVIK_TIME, THERMAVIK_START, THERMAVIK_END, "
     "THERMAVIK_DURATION (seconds) and THERMAVIK_MESSAGE, a sentence. One run at a time per instrument, the next "
     "events waiting in order (at most {alarm-queue}; beyond that the oldest is left out and logged); a run is "
     "killed with what it started after --on-alarm-timeout. Its exit status and standard error are logged, its "
     "standard output is dropped; failures count as alarmProgramFailed without failing the run. The readings never "
     "wait for it; the end of the recording waits for the runs due.",
     false},
    {"on-alarm-timeout", nullptr, "seconds",
     "Seconds an alarm program may run before it is killed (default {alarm-timeout}).", false},
    {"ha-discovery", nullptr, nullptr,
     "With --mqtt, also publishes Home Assistant's discovery configurations (which openHAB reads too), retained, "
     "under homeassistant/, or --ha-discovery=PREFIX: for each instrument a temperature sensor (kelvin) and, with "
     "--alarm, a problem sensor on its alarm state, both available only while its status is \"online\", on one "
     "device with the instrument's model, firmware version and serial number. Nothing retained is removed when an "
     "instrument is left out: clear its topics with mosquitto_pub -r -n.",
     false},
    // --ha-discovery=PREFIX, as the command line is prepared for the parser.
    {"ha-discovery-prefix", nullptr, "prefix", "The prefix of --ha-discovery.", true},
    // The tests cannot wait an hour for a health line.
    {"health-interval", nullptr, "seconds", "Seconds between the health lines of --quiet.", true},
    // The tests would wait three quarters of a minute for a frozen broker's connection to end.
    {"mqtt-keep-alive", nullptr, "seconds", "Seconds of the MQTT keep-alive (at least 5).", true},
    // For the shell completion of --format.
    {"list-formats", nullptr, nullptr, "Lists the formats --format takes, one per line.", true},
};

// Each placeholder is replaced by the value of the constant it names. A placeholder missing from a
// text leaves the text as it is, and one not listed here stays in braces. Millisecond limits are
// shown in whole seconds, as integer division drops any fraction of a second.
QString filled(const char *text)
{
    return QString::fromUtf8(text)
        .replace(QStringLiteral("{formats}"), RecordOptions::folderFormats().join(QStringLiteral(", ")))
        .replace(QStringLiteral("{minimum-stale}"), QString::number(StaleWatch::minimumTimeoutMs / 1000))
        .replace(QStringLiteral("{password-variable}"), QLatin1String(MqttPublisher::passwordVariable))
        .replace(QStringLiteral("{queue}"), QString::number(MqttPublisher::defaultQueueLimit))
        .replace(QStringLiteral("{alarm-queue}"), QString::number(AlarmProgram::queueLimit))
        .replace(QStringLiteral("{alarm-timeout}"), QString::number(AlarmProgram::defaultTimeoutMs / 1000));
}

// Builds the parser's option from one table entry: the names, the filled help, a value name, and
// hidden entries flagged.
QCommandLineOption option(const OptionText &text)
{
    QStringList names{QLatin1String(text.name)};
    // Prepended, so that the one-letter name comes first in the list; "o" gives the names {"o",
    // "output"}.
    if (text.shortName)
        names.prepend(QLatin1String(text.shortName));
    // An empty value name makes the option a switch that takes no value, as for --force or
    // --quiet.
    QCommandLineOption option(names, filled(text.help), text.valueName ? QLatin1String(text.valueName) : QString());
    // A hidden option is still added and parsed; only --help leaves it out.
    if (text.hidden)
        option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

// The ending of a recording name, when it is one that chooses a format.
bool hasRecordingEnding(const QString &name)
{
    // The dot is part of the match and case is ignored, so "run.CSV" counts but "runcsv" does not.
    for (const QString &format : RecordOptions::folderFormats()) {
        if (name.endsWith(QLatin1Char('.') + format, Qt::CaseInsensitive))
            return true;
    }
    // A name with another ending, or with none, falls here; readOutput then suggests ending it in
    // "/".
    return false;
}

// The option's seconds into *milliseconds when it is given; false for a value that is no number of seconds.
bool readSeconds(const QCommandLineParser &parser, const QString &name, int *milliseconds)
{
    // An absent option leaves *milliseconds untouched, so the default the caller put there stays;
    // readTimes relies on this for healthMs.
    if (!parser.isSet(name))
        return true;
    // Nothing is written to *milliseconds when parsing fails, so a bad value never half-changes
    // the settings.
    double seconds = 0;
    if (!parseSeconds(parser.value(name), &seconds))
        return false;
    *milliseconds = clampedMilliseconds(seconds);
    return true;
}

// A whole number of at least minimum into *value when the option is given; false for anything else.
template <typename Number>
bool readWholeNumber(const QCommandLineParser &parser, const QString &name, Number minimum, Number *value)
{
    // As with readSeconds, an absent option keeps the caller's default in *value.
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    // Read as a 64-bit number first, so that the range check below can catch what the target type
    // cannot hold. Decimals, signs of other kinds and empty text all fail here.
    const qint64 number = parser.value(name).toLongLong(&ok);
    // The upper bound is Number's own maximum: for an int target such as mqttQueue, 3000000000 is
    // refused rather than wrapped. Values below minimum (1 for --count, 5 for --mqtt-keep-alive)
    // are refused as well.
    if (!ok || number < minimum || number > std::numeric_limits<Number>::max())
        return false;
    *value = Number(number);
    return true;
}

// The ports, the output and its format; the problem, empty when there is none.
QString readOutput(const QCommandLineParser &parser, RecordSettings *settings)
{
    // The positional arguments are the ports, and they are checked before the output so that a bad
    // port list is the problem reported.
    settings->ports = parser.positionalArguments();
    const QString problem = portListProblem(settings->ports);
    if (!problem.isEmpty())
        return problem;
    if (!parser.isSet(QStringLiteral("output")))
        return QStringLiteral("--output is required");
    const QString output = parser.value(QStringLiteral("output"));
    settings->output = output;
    // A folder is either an existing directory or a name ending in "/". Any other name, existing
    // or not, is taken as a file.
    settings->folder = QFileInfo(output).isDir() || output.endsWith(QLatin1Char('/'));
    // Several ports cannot share one file. The message depends on the name: "out.csv" is plainly a
    // file, while "out" gets the hint to end it in "/" so that it is made.
    if (settings->ports.size() > 1 && !settings->folder) {
        return hasRecordingEnding(output)
                   ? QStringLiteral("with several ports --output names a folder, not the file %1").arg(output)
                   : QStringLiteral("with several ports --output names a folder: %1 is none; end it in \"/\" to "
                                    "have it made")
                         .arg(output);
    }
    const bool formatGiven = parser.isSet(QStringLiteral("format"));
    // Lower-cased so that "CSV" is accepted. Without --format it is "csv", even for a file whose
    // ending says otherwise; the file's own ending is then what counts.
    settings->format = formatGiven ? parser.value(QStringLiteral("format")).toLower() : QStringLiteral("csv");
    // Checked against the folder formats even when the output is a file.
    if (!RecordOptions::folderFormats().contains(settings->format))
        return QStringLiteral("--format takes %1").arg(RecordOptions::folderFormats().join(", "));
    // Only when a file name and --format are both given. The format is turned into a dummy name
    // "x.<format>" so that both sides go through recordingFormatFor. For example, --format xlsx
    // with out.csv yields two different formats and is refused.
    if (!settings->folder && formatGiven &&
        recordingFormatFor(QStringLiteral("x.") + settings->format) != recordingFormatFor(output))
        return QStringLiteral("--format %1 disagrees with the ending of %2").arg(settings->format, output);
    return QString();
}

// When each port stops, when it counts as stale and what it says meanwhile; the problem, empty when there is none.
QString readTimes(const QCommandLineParser &parser, RecordSettings *settings)
{
    // The two stop conditions exclude each other; giving both is refused before either value is
    // read.
    if (parser.isSet(QStringLiteral("duration")) && parser.isSet(QStringLiteral("count")))
        return QStringLiteral("give --duration or --count, not both");
    if (!readSeconds(parser, QStringLiteral("duration"), &settings->durationMs))
        return QStringLiteral("--duration takes a number of seconds");
    // The minimum is written as qint64(1) so that Number is deduced as qint64, matching
    // settings->count.
    if (!readWholeNumber(parser, QStringLiteral("count"), qint64(1), &settings->count))
        return QStringLiteral("--count takes a whole number of at least 1");
    if (!readSeconds(parser, QStringLiteral("stale-after"), &settings->staleAfterMs))
        return QStringLiteral("--stale-after takes a number of seconds");
    // The hourly default is set first, so that readSeconds only replaces it when --health-interval
    // is given.
    settings->healthMs = clampedMilliseconds(healthIntervalSeconds);
    if (!readSeconds(parser, QStringLiteral("health-interval"), &settings->healthMs))
        return QStringLiteral("--health-interval takes a number of seconds");
    if (parser.isSet(QStringLiteral("period"))) {
        const QString text = parser.value(QStringLiteral("period"));
        double value = 0;
        QString error;
        // The text goes through the instrument setting's own parser, found by
        // AutomaticOutput::periodKey, so that --period accepts what that setting accepts. A value
        // of zero or below is refused here as well.
        if (!findSetting(QLatin1String(AutomaticOutput::periodKey))->parseUserValue(text, &value, &error) || value <= 0)
            return QStringLiteral("--period takes 100 to 1000 ms with no decimals, not \"%1\"").arg(text);
        // Stored only when --period is given; otherwise periodMs keeps its default.
        settings->periodMs = int(value);
    }
    return QString();
}

// The broker and how its readings are kept; the problem, empty when there is none.
QString readMqtt(const QCommandLineParser &parser, RecordSettings *settings)
{
    // The URL is parsed only when --mqtt is given, and MqttUrl::parse's own error text becomes the
    // problem.
    settings->mqtt = parser.isSet(QStringLiteral("mqtt"));
    QString error;
    if (settings->mqtt && !MqttUrl::parse(parser.value(QStringLiteral("mqtt")), &settings->mqttUrl, &error))
        return error;
    // A password that no login would carry would leave the broker's refusal unexplained.
    if (settings->mqtt && settings->mqttUrl.user.isEmpty() &&
        !qEnvironmentVariableIsEmpty(MqttPublisher::passwordVariable))
        return QStringLiteral("%1 holds a password, but the MQTT URL names no user (mqtt://user@host/...)")
            .arg(QLatin1String(MqttPublisher::passwordVariable));
    if (parser.isSet(QStringLiteral("mqtt-cafile"))) {
        if (!settings->mqtt || !settings->mqttUrl.tls)
            return QStringLiteral("--mqtt-cafile needs an mqtts:// URL");
        settings->mqttCaFile = parser.value(QStringLiteral("mqtt-cafile"));
        if (!QFileInfo(settings->mqttCaFile).isReadable())
            return QStringLiteral("cannot read %1").arg(settings->mqttCaFile);
    }
    // Absent options keep their RecordSettings defaults. The minimums (one reading queued, five
    // seconds of keep-alive) are enforced by readWholeNumber.
    if (!readWholeNumber(parser, QStringLiteral("mqtt-queue"), 1, &settings->mqttQueue))
        return QStringLiteral("--mqtt-queue takes a whole number of at least 1");
    if (!readWholeNumber(parser, QStringLiteral("mqtt-keep-alive"), 5, &settings->mqttKeepAliveSeconds))
        return QStringLiteral("--mqtt-keep-alive takes a whole number of at least 5");
    return QString();
}

} // namespace

const char RecordOptions::synopsis[] = "PORT... --output PATH [--duration SECONDS | --count N] [--mqtt URL] "
                                       "[--alarm LIMITS]... [--on-alarm PROGRAM [ARG...] [;]]";

const char RecordOptions::description[] =
    "Records the readings of every instrument until the duration or count is reached or until SIGINT or SIGTERM; "
    "files are complete at every moment, and an XLSX workbook is built at the end from the \".tmp\" file beside it "
    "(with a message and its progress). Every reading is also printed: port, time stamp, seconds since start, "
    "kelvin.\n"
    "An existing file is appended to, as the window does: \"Seconds since start\" starts again from 0 at every "
    "start, which marks the new run; the summary gives this run's readings and the file's total.\n"
    "A lost port is waited for: logged once, MQTT status \"disconnected\", and checked once a second. Nothing is "
    "opened until it is known to be the lost device: the link the port was named by (a /dev/serial/by-id link, a "
    "simulator's --link) once it is made anew, a USB adapter whose identity in sysfs is the lost one's under "
    "whatever name, or a simulator announcing the same instrument. A name alone (a pseudo-terminal's number, a "
    "ttyUSB) is never opened again, as another device may be given it: name a /dev/serial/by-id link to have a port "
    "reopened. When the same instrument (the same serial number) answers, the recording goes on into the same file, "
    "\"Seconds since start\" continuing so that the gap shows, with a line saying how long it was away and the "
    "status \"online\" again; another instrument there is said once and not recorded. A port missing at the start "
    "is opened when its name appears.\n"
    "Exit status 1, with \"ok\": false and the reason in the summary, when any reading could not be written to its "
    "file (\"unwritten\" counts them, with the first error), when readings remain undelivered to the broker at the "
    "end (\"undelivered\") or were dropped from the queue for it (\"dropped\"), when a lost port did not come back "
    "within --reconnect-timeout, or when no reading arrived at all. A write failure is reported at once and again "
    "at most once a minute while it lasts, and its end too. The text summary names the counts that are not zero "
    "(lost, stale, dropped, unwritten, undelivered), and both name a port still lost at the end (\"connected\": "
    "false, \"lostAt\"), which leaves the exit status of a stop as it is.\n"
    "SIGINT or SIGTERM while workbooks are built is acknowledged and the builds go on; a second one leaves every "
    "unfinished workbook unbuilt, its rows in the \".tmp\" for build-workbook (exit status 1).\n"
    "Files are synced to the disk at most once a second and at the end, so that a power cut loses at most the last "
    "second. They stay open between readings: a file removed or replaced under its name is a write failure, and "
    "recording goes on into what the name then leads to; a file moved away keeps its readings, and a new one is "
    "started under the name. Each file is locked for the run: one that another recording holds fails its port, "
    "naming the holder. After a killed run, build-workbook makes an XLSX workbook from its \".tmp\".";

// Hands out the list that recordingFolderFormats() returns. filled(), hasRecordingEnding() and
// readOutput() all read this same list.
const QStringList &RecordOptions::folderFormats()
{
    return recordingFolderFormats();
}

// Options are added in table order, which is the order --help lists them in; hidden entries are
// added too so that they still parse.
void RecordOptions::add(QCommandLineParser &parser)
{
    for (const OptionText &text : optionTexts)
        parser.addOption(option(text));
}

// Only reports whether --list-formats was given; listing the formats is left to the caller.
bool RecordOptions::listFormats(const QCommandLineParser &parser)
{
    return parser.isSet(QStringLiteral("list-formats"));
}

// The order matters: each reader sees the settings the earlier ones filled. Once a problem is
// found, later options go unchecked, so only the first problem is reported. alarmProgram is passed
// on unchanged to RecordAlarmOptions::read.
std::variant<RecordSettings, UsageError> RecordOptions::read(const QCommandLineParser &parser,
                                                             const QStringList &alarmProgram)
{
    RecordSettings settings;
    // All three readers have the same signature, so the braced list deduces to a single
    // function-pointer type.
    for (const auto reader : {readOutput, readTimes, readMqtt}) {
        const QString problem = reader(parser, &settings);
        if (!problem.isEmpty())
            return UsageError{problem};
    }
    const QString alarmProblem = RecordAlarmOptions::read(parser, alarmProgram, &settings);
    if (!alarmProblem.isEmpty())
        return UsageError{alarmProblem};
    // The remaining switches cannot fail; they are read only after every check has passed.
    settings.force = parser.isSet(QStringLiteral("force"));
    // When --reconnect-timeout is absent, reconnectTimeoutMs keeps its RecordSettings default.
    if (!readSeconds(parser, QStringLiteral("reconnect-timeout"), &settings.reconnectTimeoutMs))
        return UsageError{QStringLiteral("--reconnect-timeout takes a number of seconds")};
    settings.json = parser.isSet(QStringLiteral("json"));
    settings.quiet = parser.isSet(QStringLiteral("quiet"));
    return settings;
}
