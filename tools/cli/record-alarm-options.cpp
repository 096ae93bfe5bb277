/*
 * Turns record's alarm options into RecordSettings in two passes around QCommandLineParser.
 * prepare() first rewrites the raw argument list, moving the --on-alarm program and its arguments
 * out and turning --ha-discovery=PREFIX into words the parser knows. After parsing, read()
 * collects every --alarm, checks which options need which others, and tests the program and the
 * discovery prefix; the first problem is returned as text and ends the reading there.
 * RecordSettings::alarmsFor later picks one instrument's limits by its serial number.
 */
#include "record-alarm-options.h"

#include "alarm-program.h"
#include "cli.h"
#include "ha-discovery.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString onAlarm = QStringLiteral("--on-alarm");
const QString haDiscovery = QStringLiteral("--ha-discovery");

// The limits of every --alarm; the problem, empty when there is none.
QString readLimits(const QCommandLineParser &parser, RecordSettings *settings)
{
    for (const QString &text : parser.values(QStringLiteral("alarm"))) {
        const StatusOr<AlarmLimitsText> parsed = parseAlarmLimits(text);
        // The first bad --alarm ends the reading; the limits appended before it stay in settings.
        if (!parsed)
            return QStringLiteral("--alarm %1: %2").arg(text, parsed.text());
        const AlarmLimitsText &limits = *parsed;
        // Compared with every limit kept so far, so two --alarm without a serial number are
        // refused as well as two for one serial.
        for (const AlarmLimitsText &other : qAsConst(settings->alarms)) {
            if (other.serial == limits.serial)
                return limits.serial.isEmpty() ? QStringLiteral("--alarm without a serial number is given twice")
                                               : QStringLiteral("--alarm for %1 is given twice").arg(limits.serial);
        }
        settings->alarms.append(limits);
    }
    return QString();
}

// The program as it will be started: one named by a path must be there and executable, another is looked up in
// PATH now, so that a mistake is told at the start and not at the first alarm.
QString checkProgram(const QStringList &program)
{
    // Only called with a program that is not empty; prepare() refuses an empty name.
    const QString name = program.first();
    // "./notify" or "/usr/bin/notify" must exist as an executable file, read relative to the
    // current folder; a bare "notify" must be found in PATH.
    const bool found = name.contains(QLatin1Char('/')) ? QFileInfo(name).isFile() && QFileInfo(name).isExecutable()
                                                       : !QStandardPaths::findExecutable(name).isEmpty();
    if (!found)
        return QStringLiteral("--on-alarm: %1 is no program that can be run (not found, or not executable)").arg(name);
    return QString();
}

} // namespace

// An exact serial match wins wherever it stands; otherwise the limits without a serial, else null.
// With [general, "A"], serial "A" gets its own limits, "B" the general ones, and readLimits lets
// at most one general entry in.
const AlarmLimitsText *RecordSettings::alarmsFor(const QString &serial) const
{
    const AlarmLimitsText *general = nullptr;
    for (const AlarmLimitsText &limits : alarms) {
        if (limits.serial == serial)
            return &limits;
        if (limits.serial.isEmpty())
            general = &limits;
    }
    return general;
}

std::optional<UsageError> RecordAlarmOptions::prepare(QStringList *arguments, QStringList *program)
{
    QStringList kept;
    for (int i = 0; i < arguments->size(); ++i) {
        const QString &argument = arguments->at(i);
        // "--ha-discovery=ha" becomes the three words "--ha-discovery", "--ha-discovery-prefix",
        // "ha"; a bare --ha-discovery passes on unchanged.
        if (argument.startsWith(haDiscovery + QLatin1Char('='))) {
            kept << haDiscovery << QStringLiteral("--ha-discovery-prefix") << argument.mid(haDiscovery.size() + 1);
            continue;
        }
        const bool joined = argument.startsWith(onAlarm + QLatin1Char('='));
        if (argument != onAlarm && !joined) {
            kept << argument;
            continue;
        }
        // A second --on-alarm is refused before any of its words are taken.
        if (!program->isEmpty())
            return UsageError{QStringLiteral("--on-alarm is given twice")};
        if (joined)
            *program << argument.mid(onAlarm.size() + 1);
        // Takes words up to a lone ";" or the end; the ";" itself is skipped by the outer loop.
        // ["--on-alarm", "notify", "-x", ";", "--count", "5"] gives the program ["notify", "-x"]
        // and keeps ["--count", "5"].
        while (++i < arguments->size() && arguments->at(i) != QLatin1String(programEnd))
            *program << arguments->at(i);
        // Refuses "--on-alarm=" and "--on-alarm ;" alike.
        if (program->isEmpty() || program->first().isEmpty())
            return UsageError{QStringLiteral("--on-alarm needs a program")};
    }
    *arguments = kept;
    return std::nullopt;
}

QString RecordAlarmOptions::read(const QCommandLineParser &parser, const QStringList &program, RecordSettings *settings)
{
    const QString problem = readLimits(parser, settings);
    if (!problem.isEmpty())
        return problem;
    const bool alarms = !settings->alarms.isEmpty();
    if (parser.isSet(QStringLiteral("alarm-log"))) {
        if (!alarms)
            return QStringLiteral("--alarm-log needs --alarm");
        settings->alarmLog = parser.value(QStringLiteral("alarm-log"));
    }
    if (!program.isEmpty()) {
        if (!alarms)
            return QStringLiteral("--on-alarm needs --alarm");
        const QString programProblem = checkProgram(program);
        if (!programProblem.isEmpty())
            return programProblem;
        settings->alarmProgram = program;
    }
    // The default is set even without a program, so settings always carry a timeout.
    settings->alarmProgramTimeoutMs = AlarmProgram::defaultTimeoutMs;
    if (parser.isSet(QStringLiteral("on-alarm-timeout"))) {
        double seconds = 0;
        // A malformed number is reported before a missing --on-alarm.
        if (!parseSeconds(parser.value(QStringLiteral("on-alarm-timeout")), &seconds))
            return QStringLiteral("--on-alarm-timeout takes a number of seconds");
        if (program.isEmpty())
            return QStringLiteral("--on-alarm-timeout needs --on-alarm");
        settings->alarmProgramTimeoutMs = clampedMilliseconds(seconds);
    }
    if (parser.isSet(QStringLiteral("ha-discovery"))) {
        // settings->mqtt must already be read when this is called.
        if (!settings->mqtt)
            return QStringLiteral("--ha-discovery needs --mqtt");
        // The prefix prepare() split off "--ha-discovery=PREFIX", otherwise the default.
        settings->haDiscoveryPrefix = parser.isSet(QStringLiteral("ha-discovery-prefix"))
                                          ? parser.value(QStringLiteral("ha-discovery-prefix"))
                                          : QLatin1String(HaDiscovery::defaultPrefix);
        if (!HaDiscovery::isValidPrefix(settings->haDiscoveryPrefix))
            return QStringLiteral("--ha-discovery=%1: a prefix is a topic without wildcards or a \"/\" at either end")
                .arg(settings->haDiscoveryPrefix);
    }
    return QString();
}
