/*
 * Turns a RecordingReport into two forms, a list of "key = value" lines and a JSON object, both
 * built from the same Figures so they agree. Small formatting helpers render kelvin, durations,
 * instants and ranges, and the text lines are assembled from them. The JSON side uses its own
 * helpers, which keep numbers as numbers, round clock differences to the millisecond and write
 * non-finite figures as null. Every instant pairs a local time stamp with its seconds on the
 * report's clock. Both outputs stop after the reading count when there are no readings, and they
 * add limit and excursion details only when a limit is set.
 */
#include "report-output.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLocale>

#include <cmath>

QString reportKelvinText(double kelvin)
{
    // Three decimals, that is to the millikelvin: 293.15 gives "293.150 K".
    return QString::number(kelvin, 'f', 3) + QStringLiteral(" K");
}

// "93784.500 s (1 d 02:03:04)": seconds as the file holds them, and for a person from a minute on.
QString reportSecondsText(double seconds)
{
    // Below a minute only the seconds appear. Tracing 93784.5: whole is 93784, days is 93784/86400
    // = 1, hours are 93784/3600 = 26, % 24 = 2, minutes are 1563 % 60 = 3, and seconds are 4,
    // giving "93784.500 s (1 d 02:03:04)". The day part is dropped when days is 0.
    QString text = QString::number(seconds, 'f', 3) + QStringLiteral(" s");
    if (seconds >= 60.0) {
        const qint64 whole = qint64(std::floor(seconds));
        const qint64 days = whole / 86400;
        const QString clock = QStringLiteral("%1:%2:%3")
                                  .arg(whole / 3600 % 24, 2, 10, QLatin1Char('0'))
                                  .arg(whole / 60 % 60, 2, 10, QLatin1Char('0'))
                                  .arg(whole % 60, 2, 10, QLatin1Char('0'));
        text += days > 0 ? QStringLiteral(" (%1 d %2)").arg(days).arg(clock) : QStringLiteral(" (%1)").arg(clock);
    }
    return text;
}

QString reportInstantText(const RecordingInstant &instant)
{
    // The local time stamp alone can repeat in an autumn hour; the seconds after it keep the two
    // passes apart.
    return QStringLiteral("%1 (%2 s)")
        .arg(recordingStampText(instant.msecsSinceEpoch), QString::number(instant.seconds, 'f', 3));
}

QString reportTemperatureAtText(const TemperatureAt &value)
{
    return QStringLiteral("%1 at %2").arg(reportKelvinText(value.kelvin), reportInstantText(value.at));
}

QString reportRangeText(const RecordingRange &range)
{
    // An absent bound prints as the open word passed in, so an unset range reads "from the start
    // to the end". Seconds bounds show three decimals, and instant bounds use the recording's
    // stamp format.
    const auto bound = [](const std::optional<RangeBound> &b, const char *open) {
        if (!b)
            return QString::fromLatin1(open);
        return b->kind == RangeBound::Kind::Seconds ? QString::number(b->seconds, 'f', 3) + QStringLiteral(" s")
                                                    : recordingStampText(b->msecsSinceEpoch);
    };
    return QStringLiteral("from %1 to %2").arg(bound(range.from, "the start"), bound(range.to, "the end"));
}

namespace {

QJsonValue number(double value)
{
    // JSON has no NaN: a figure that does not exist is null.
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue();
}

// Seconds to the millisecond, as the clocks keep them: a difference of two times is then printed as the
// thousandths it is, not with the binary fraction's trail.
double milliseconds(double seconds)
{
    // Example: 0.1 + 0.2 s is 0.30000000000000004; times 1000 it rounds to 300, which divides back
    // to 0.3.
    return std::round(seconds * 1000.0) / 1000.0;
}

QJsonObject instantJson(const RecordingInstant &instant)
{
    // "time" is the ISO form with its offset, so a JSON reader can place it without knowing the
    // local zone.
    return {{QStringLiteral("time"), isoStampText(instant.msecsSinceEpoch)},
            {QStringLiteral("seconds"), milliseconds(instant.seconds)}};
}

QJsonObject temperatureAtJson(const TemperatureAt &value)
{
    // The instant's keys and "kelvin" share one object, {"time", "seconds", "kelvin"}; a
    // non-finite temperature becomes null through number().
    QJsonObject object = instantJson(value.at);
    object.insert(QStringLiteral("kelvin"), number(value.kelvin));
    return object;
}

QJsonValue limitJson(const std::optional<double> &limit)
{
    // An unset limit is written as null, so both keys always appear under "limits".
    return limit ? QJsonValue(*limit) : QJsonValue();
}

QString excursionText(const AlarmRecord &e, const RecordingStatistics::Figures &f)
{
    const RecordingInstant start{e.start, e.startStamp};
    const RecordingInstant extreme{e.extremeTime, e.extremeStamp};
    // isCleared decides whether an end exists. For an excursion still open, duration is given the
    // last reading's seconds.
    const QString end = e.isCleared()
                            ? QStringLiteral("to %1").arg(reportInstantText(RecordingInstant{e.end, e.endStamp}))
                            : QStringLiteral("still beyond at the last reading");
    // Shape: "<kind> <limit> from <instant> to <instant>, <duration>, first <kelvin>, extreme
    // <kelvin> at <instant>".
    return QStringLiteral("%1 %2 from %3 %4, %5, first %6, extreme %7")
        .arg(alarmKindName(e.kind), reportKelvinText(e.limit), reportInstantText(start), end,
             reportSecondsText(e.duration(f.last.seconds)), reportKelvinText(e.firstValue),
             reportTemperatureAtText({e.extremeValue, extreme}));
}

QJsonObject excursionJson(const AlarmRecord &e, const RecordingStatistics::Figures &f)
{
    QJsonObject extreme = instantJson(RecordingInstant{e.extremeTime, e.extremeStamp});
    extreme.insert(QStringLiteral("kelvin"), e.extremeValue);
    // Unlike the text line, the JSON also carries "raised". "end" is null and "ongoing" is true
    // while the excursion has not cleared.
    return {{QStringLiteral("kind"), alarmKindName(e.kind)},
            {QStringLiteral("limit"), e.limit},
            {QStringLiteral("first"), e.firstValue},
            {QStringLiteral("extreme"), extreme},
            {QStringLiteral("start"), instantJson(RecordingInstant{e.start, e.startStamp})},
            {QStringLiteral("raised"), instantJson(RecordingInstant{e.raised, e.raisedStamp})},
            {QStringLiteral("end"),
             e.isCleared() ? QJsonValue(instantJson(RecordingInstant{e.end, e.endStamp})) : QJsonValue()},
            {QStringLiteral("durationSeconds"), milliseconds(e.duration(f.last.seconds))},
            {QStringLiteral("ongoing"), !e.isCleared()}};
}

} // namespace

QString recordingStampText(qint64 msecsSinceEpoch)
{
    // The C locale keeps digits and separators the same whatever the user's locale, so the output
    // matches the stamp format recordings write.
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime),
                                 QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

QString isoStampText(qint64 msecsSinceEpoch)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime);
    // The local QDateTime becomes one with a fixed offset, the offset in force at that instant.
    // The ISO text then ends in that offset, e.g. +01:00 or +02:00 on either side of a change.
    QString text = local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
    // Qt writes UTC as "Z"; the tool's readings carry "+00:00", and so do these.
    if (text.endsWith(QLatin1Char('Z')))
        text.replace(text.size() - 1, 1, QStringLiteral("+00:00"));
    return text;
}

QStringList reportText(const RecordingReport &report, int listed)
{
    const RecordingStatistics::Figures &f = report.figures;
    QStringList lines;
    // scan.path is the file that was actually read.
    lines << QStringLiteral("read = %1").arg(report.scan.path);
    if (report.scan.skippedLines > 0)
        lines << QStringLiteral("skipped lines = %1").arg(report.scan.skippedLines);
    if (!report.range.isWhole())
        lines << QStringLiteral("range = %1").arg(reportRangeText(report.range));
    lines << QStringLiteral("readings = %1").arg(f.readings);
    // With no readings, the figures past the count have nothing to describe, so the list ends
    // here.
    if (f.readings == 0)
        return lines;
    // The standard deviation is non-finite with a single reading and is printed as none. The note
    // after the mean kinetic temperature says which case held: a non-finite value is labelled as a
    // reading at or below 0 K; otherwise timeWeighted tells whether share-of-time weights or equal
    // counts were used. ΔH uses 'g' with 15 digits, so 83.144 prints without trailing zeros.
    lines << QStringLiteral("first = %1").arg(reportInstantText(f.first))
          << QStringLiteral("last = %1").arg(reportInstantText(f.last))
          << QStringLiteral("span = %1").arg(reportSecondsText(f.spanSeconds))
          << QStringLiteral("covered = %1").arg(reportSecondsText(f.coveredSeconds))
          << QStringLiteral("minimum = %1").arg(reportTemperatureAtText(f.minimum))
          << QStringLiteral("maximum = %1").arg(reportTemperatureAtText(f.maximum))
          << QStringLiteral("mean = %1").arg(reportKelvinText(f.mean))
          << QStringLiteral("standard deviation = %1")
                 .arg(std::isfinite(f.standardDeviation) ? reportKelvinText(f.standardDeviation)
                                                         : QStringLiteral("none (one reading)"))
          << QStringLiteral("mean kinetic temperature = %1 (ΔH %2 kJ/mol, %3)")
                 .arg(std::isfinite(f.meanKineticTemperature) ? reportKelvinText(f.meanKineticTemperature)
                                                              : QStringLiteral("none"),
                      QString::number(f.deltaH, 'g', 15),
                      !std::isfinite(f.meanKineticTemperature) ? QStringLiteral("a reading at or below 0 K")
                      : f.timeWeighted ? QStringLiteral("each reading weighted by its share of time, gaps left out")
                                       : QStringLiteral("each reading counted once: no two follow without a gap"))
          << QStringLiteral("gaps = %1, %2 in all, longest %3")
                 .arg(f.gaps.size())
                 .arg(reportSecondsText(f.gapSeconds), reportSecondsText(f.longestGapSeconds));
    // mid(0, listed) keeps at most listed entries. The default of the largest int lists them all,
    // and 0 lists none, while the gap count above still names every gap.
    for (const RecordingGap &gap : f.gaps.mid(0, listed))
        lines << QStringLiteral("gap = from %1 to %2, %3")
                     .arg(reportInstantText(gap.from), reportInstantText(gap.to), reportSecondsText(gap.seconds()));
    // The limit lines appear only when a limit is set. The above and below lines each appear only
    // for the limit that exists.
    if (f.limits.high || f.limits.low) {
        lines << QStringLiteral("limits = %1").arg(f.limits.describe());
        if (f.limits.high)
            lines << QStringLiteral("above high limit = %1").arg(reportSecondsText(f.secondsAbove));
        if (f.limits.low)
            lines << QStringLiteral("below low limit = %1").arg(reportSecondsText(f.secondsBelow));
        lines << QStringLiteral("excursions = %1").arg(f.excursions.size());
        for (const AlarmRecord &excursion : f.excursions.mid(0, listed))
            lines << QStringLiteral("excursion = %1").arg(excursionText(excursion, f));
    }
    return lines;
}

QJsonObject reportJson(const RecordingReport &report)
{
    const RecordingStatistics::Figures &f = report.figures;
    // These keys appear even for an empty report, and skippedLines is written even when it is 0,
    // unlike in the text.
    QJsonObject object{{QStringLiteral("file"), report.fileName},
                       {QStringLiteral("read"), report.scan.path},
                       {QStringLiteral("skippedLines"), report.scan.skippedLines},
                       {QStringLiteral("readings"), f.readings},
                       {QStringLiteral("deltaH"), f.deltaH}};
    if (!report.range.isWhole()) {
        // The range echoes each bound's own text as it was given, with null for an open side.
        const auto bound = [](const std::optional<RangeBound> &b) { return b ? QJsonValue(b->text) : QJsonValue(); };
        object.insert(QStringLiteral("range"), QJsonObject{{QStringLiteral("from"), bound(report.range.from)},
                                                           {QStringLiteral("to"), bound(report.range.to)}});
    }
    if (f.readings == 0)
        return object;
    QJsonArray gaps;
    for (const RecordingGap &gap : f.gaps)
        gaps.append(QJsonObject{{QStringLiteral("from"), instantJson(gap.from)},
                                {QStringLiteral("to"), instantJson(gap.to)},
                                {QStringLiteral("seconds"), milliseconds(gap.seconds())}});
    object.insert(QStringLiteral("first"), instantJson(f.first));
    object.insert(QStringLiteral("last"), instantJson(f.last));
    // spanSeconds is a difference of two clock values and is rounded to the millisecond. Covered,
    // gap and limit seconds are written as computed.
    object.insert(QStringLiteral("spanSeconds"), milliseconds(f.spanSeconds));
    object.insert(QStringLiteral("coveredSeconds"), f.coveredSeconds);
    object.insert(QStringLiteral("minimum"), temperatureAtJson(f.minimum));
    object.insert(QStringLiteral("maximum"), temperatureAtJson(f.maximum));
    object.insert(QStringLiteral("mean"), number(f.mean));
    object.insert(QStringLiteral("standardDeviation"), number(f.standardDeviation));
    object.insert(QStringLiteral("meanKineticTemperature"), number(f.meanKineticTemperature));
    object.insert(QStringLiteral("timeWeighted"), f.timeWeighted);
    object.insert(QStringLiteral("gaps"), QJsonObject{{QStringLiteral("count"), f.gaps.size()},
                                                      {QStringLiteral("totalSeconds"), f.gapSeconds},
                                                      {QStringLiteral("longestSeconds"), f.longestGapSeconds},
                                                      {QStringLiteral("list"), gaps}});
    // Limits, seconds above and below, and the excursion list are all left out when no limit is
    // set, matching the text lines.
    if (f.limits.high || f.limits.low) {
        QJsonArray excursions;
        for (const AlarmRecord &excursion : f.excursions)
            excursions.append(excursionJson(excursion, f));
        object.insert(QStringLiteral("limits"), QJsonObject{{QStringLiteral("high"), limitJson(f.limits.high)},
                                                            {QStringLiteral("low"), limitJson(f.limits.low)},
                                                            {QStringLiteral("delaySeconds"), f.limits.delaySeconds},
                                                            {QStringLiteral("hysteresis"), f.limits.hysteresis}});
        object.insert(QStringLiteral("secondsAbove"), f.secondsAbove);
        object.insert(QStringLiteral("secondsBelow"), f.secondsBelow);
        object.insert(QStringLiteral("excursions"), excursions);
    }
    return object;
}
