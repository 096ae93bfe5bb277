/*
 * Turns user text into range bounds and computes a recording's report. parseRangeBound tries a
 * plain number of seconds first and then a time stamp. A stamp without a zone is converted as
 * local time, and one with "Z" or an offset is computed from UTC. reportRecording scans the file
 * once, places each reading on a RecordingTimeline and passes it through a RangeFeed into
 * RecordingStatistics, whose figures become the report.
 */
#include "recording-report.h"

#include "local-time.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

bool parseRangeBound(const QString &text, RangeBound *bound, QString *error)
{
    RangeBound result;
    result.text = text.trimmed();
    bool isNumber = false;
    result.seconds = result.text.toDouble(&isNumber);
    if (isNumber && std::isfinite(result.seconds)) {
        result.kind = RangeBound::Kind::Seconds;
        *bound = result;
        return true;
    }

    static const QRegularExpression stampPattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)"));
    const QRegularExpressionMatch match = stampPattern.match(result.text);
    const auto fail = [&] {
        *error = QStringLiteral("\"%1\" is no time: seconds since the first reading, or a time stamp such as "
                                "\"2026-12-13 17:00:00.000\" (local time, or with its offset: "
                                "\"2026-12-13T17:00:00.000+01:00\")")
                     .arg(text);
        return false;
    };
    if (!match.hasMatch())
        return fail();
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const QString fraction = match.captured(7);
    // The fraction is padded to milliseconds: ".5" gives "500", and ".05" gives "050", that is 50
    // ms.
    const int msec = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
    const QDate date(number(1), number(2), number(3));
    // Missing hour, minute or second groups capture empty text, which toInt turns into 0, so a
    // date alone means midnight.
    const QTime time(number(4), number(5), number(6), msec);
    // This catches what the pattern lets through, such as 2026-02-30 or an hour of 25.
    if (!date.isValid() || !time.isValid())
        return fail();
    result.kind = RangeBound::Kind::Instant;
    const QString zone = match.captured(8);
    if (zone.isEmpty()) {
        LocalTimeConverter converter;
        // A local time the converter cannot map is rejected with the same message as malformed
        // text.
        if (!converter.toMSecsSinceEpoch(date.year(), date.month(), date.day(), time.hour(), time.minute(),
                                         time.second(), time.msec(), std::nullopt, &result.msecsSinceEpoch))
            return fail();
    } else {
        int offsetSeconds = 0;
        if (zone != QLatin1String("Z")) {
            const QString digits = QString(zone).remove(QLatin1Char(':'));
            // With the colon removed, "+01:00" becomes "+0100": (1 * 60 + 0) * 60 = 3600 s.
            offsetSeconds = (digits.mid(1, 2).toInt() * 60 + digits.mid(3, 2).toInt()) * 60;
            if (zone.startsWith(QLatin1Char('-')))
                offsetSeconds = -offsetSeconds;
        }
        // The wall time is read as UTC and the offset subtracted, so 17:00+01:00 gives 16:00 UTC.
        result.msecsSinceEpoch = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() - qint64(offsetSeconds) * 1000;
    }
    *bound = result;
    return true;
}

bool reportRecording(const QString &fileName, const StatisticsSettings &settings, const RecordingRange &range,
                     RecordingReport *report, QString *error)
{
    RecordingReport result;
    result.fileName = fileName;
    result.range = range;
    result.settings = settings;
    RecordingTimeline timeline;
    RecordingStatistics statistics(settings);
    RangeFeed feed(range, &statistics);
    // Every reading goes through the timeline before the range check, so its seconds count from
    // the recording's first reading even when the range starts later.
    const auto take = [&](const RecordedReading &recorded) { feed.take(timeline.take(recorded)); };
    if (!scanRecording(fileName, take, &result.scan, error))
        return false;
    // scan.readings counts every parsed reading of the file, including those the range left out.
    if (result.scan.readings == 0) {
        *error = QStringLiteral("%1 holds no readings").arg(result.scan.path);
        return false;
    }
    result.figures = statistics.figures();
    *report = result;
    return true;
}
