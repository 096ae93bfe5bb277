/*
 * Supplies the report options to a QCommandLineParser, reads their values back into a
 * ReportOptions, and gives the synopsis and help paragraphs that describe them. The parser must
 * already hold reportCommandLineOptions before readReportOptions asks it for these names, since
 * both use the same option names. readReportOptions checks each option as it reads it, in a fixed
 * order, and stops at the first problem by returning its message. An empty string means every
 * option that was set was accepted.
 */
#include "report-options.h"

#include "alarm-limits.h"

#include <QCommandLineParser>

#include <cmath>

QList<QCommandLineOption> reportCommandLineOptions()
{
    // Each option takes one value, and the third text is the value name the help shows. The
    // --delta-h default in its description comes from StatisticsSettings::defaultDeltaH, so the
    // help follows that constant.
    return {
        {QStringLiteral("high"), QStringLiteral("The high limit: kelvin, or degrees Celsius with a C suffix (8C)."),
         QStringLiteral("K")},
        {QStringLiteral("low"), QStringLiteral("The low limit, as --high."), QStringLiteral("K")},
        {QStringLiteral("delay"),
         QStringLiteral("Seconds the readings must stay beyond a limit for an excursion (default 0)."),
         QStringLiteral("S")},
        {QStringLiteral("hysteresis"),
         QStringLiteral("Kelvin the readings must come back inside a limit to end an excursion (default 0)."),
         QStringLiteral("K")},
        {QStringLiteral("delta-h"),
         QStringLiteral("The activation energy of the mean kinetic temperature (default %1).")
             .arg(StatisticsSettings::defaultDeltaH),
         QStringLiteral("KJ_PER_MOL")},
        {QStringLiteral("from"),
         QStringLiteral("Reports the readings from this time on: seconds since the first reading (3600), or a time "
                        "stamp as the file writes it (\"2026-12-13 17:00:00.000\", shorter forms such as "
                        "\"2026-12-13 17:00\" too), in local time or with its offset as the JSON prints it "
                        "(\"2026-10-25T02:30:00.000+01:00\", which tells the two passes of an autumn's repeated "
                        "hour apart; without one the first pass is meant)."),
         QStringLiteral("T")},
        {QStringLiteral("to"),
         QStringLiteral("Reports the readings before this time, as --from; a reading at this time is left out, so "
                        "that consecutive ranges share none."),
         QStringLiteral("T")},
    };
}

QString reportOptionsSynopsis()
{
    return QStringLiteral(" [--low K] [--high K] [--delay S] [--hysteresis K] [--delta-h KJ_PER_MOL] [--from T] "
                          "[--to T]");
}

// Options that are not set leave the fields of *options as they were. When a message is returned,
// *options may already hold the values read before the failing option, so it then mixes new and
// earlier values.
QString readReportOptions(const QCommandLineParser &parser, ReportOptions *options)
{
    AlarmLimits &limits = options->settings.limits;
    for (const char *name : {"high", "low"}) {
        const QString option = QLatin1String(name);
        if (!parser.isSet(option))
            continue;
        double kelvin = 0.0;
        // Both limits go through the same temperature text rule, so "8C" and a plain kelvin value
        // are accepted alike. The ternary below picks which optional field takes the value.
        if (!parseTemperatureText(parser.value(option), &kelvin))
            return QStringLiteral("--%1 %2 is no temperature: kelvin, or degrees Celsius with a C suffix (8C)")
                .arg(option, parser.value(option));
        (option == QLatin1String("high") ? limits.high : limits.low) = kelvin;
    }
    // Checked only when both limits are given. The negated comparison also rejects equal limits,
    // e.g. --low 280 --high 280.
    if (limits.high && limits.low && !(*limits.low < *limits.high))
        return QStringLiteral("--low must be below --high");
    if (parser.isSet(QStringLiteral("delay"))) {
        bool ok = false;
        limits.delaySeconds = parser.value(QStringLiteral("delay")).toDouble(&ok);
        // Rejects text that is no number, an infinite or NaN value, and negative delays; 0 is
        // allowed.
        if (!ok || !std::isfinite(limits.delaySeconds) || limits.delaySeconds < 0.0)
            return QStringLiteral("--delay takes seconds, 0 or more");
    }
    if (parser.isSet(QStringLiteral("hysteresis")) &&
        !parseTemperatureDifference(parser.value(QStringLiteral("hysteresis")), &limits.hysteresis))
        return QStringLiteral("--hysteresis takes kelvin, 0 or more");
    if (parser.isSet(QStringLiteral("delta-h"))) {
        bool ok = false;
        options->settings.deltaH = parser.value(QStringLiteral("delta-h")).toDouble(&ok);
        // Unlike the delay, 0 is refused here: ΔH must be strictly positive.
        if (!ok || !std::isfinite(options->settings.deltaH) || options->settings.deltaH <= 0.0)
            return QStringLiteral("--delta-h takes kJ/mol, more than 0");
    }
    for (const char *name : {"from", "to"}) {
        const QString option = QLatin1String(name);
        if (!parser.isSet(option))
            continue;
        RangeBound bound;
        QString error;
        // A bound is either seconds since the first reading or an instant. parseRangeBound decides
        // which and supplies the error text, which gets the option name as a prefix.
        if (!parseRangeBound(parser.value(option), &bound, &error))
            return QStringLiteral("--%1: %2").arg(option, error);
        (option == QLatin1String("from") ? options->range.from : options->range.to) = bound;
    }
    const RecordingRange &range = options->range;
    // Bounds of different kinds cannot be compared here and pass. Bounds of the same kind must
    // rise strictly, so --from 3600 --to 3600 is refused: the end is left out of a range, and
    // nothing would remain.
    if (range.from && range.to && range.from->kind == range.to->kind &&
        (range.from->kind == RangeBound::Kind::Seconds ? range.to->seconds <= range.from->seconds
                                                       : range.to->msecsSinceEpoch <= range.from->msecsSinceEpoch))
        return QStringLiteral("--to must come after --from");
    return QString();
}

// One string whose paragraphs are separated by newlines, for the help text.
QString reportMethodDescription()
{
    return QStringLiteral(
        "Times are on a clock that never goes back: the seconds since the first reading, counted within each run by "
        "its \"Seconds since start\" (which an autumn's repeated hour leaves alone) and across a restarted recording "
        "by the time stamps; every moment is printed as a time stamp with those seconds.\n"
        "Mean kinetic temperature: Tmkt = (dH/R) / -ln(sum(w * exp(-dH/(R*T))) / sum(w)), R = 8.3144 J/(mol*K). Each "
        "reading's weight w is its share of time: half the interval to the reading before and half the interval to "
        "the one after. An interval across a gap (readings missing by the rule the viewer uses, or the recording "
        "started again) counts for neither, so gaps are left out. Without any such interval each reading counts "
        "once.\n"
        "An excursion begins at the first reading beyond a limit (strictly above the high one, strictly below the "
        "low one) and counts once the readings stayed beyond it for --delay seconds; it ends at the first reading "
        "back inside by --hysteresis. Missing readings do not end it. The time above and below counts the readings' "
        "weights beyond the limits, whatever the delay and the hysteresis.");
}
