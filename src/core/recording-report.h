// The statistics of a recording file, or of a stretch of it, as reports show them: the file read once through
// RecordingScan, its readings put on RecordingTimeline's clock, those within the range fed to
// RecordingStatistics. Also the range's bounds as users give them.
#pragma once

#include "recording-scan.h"
#include "recording-statistics.h"

#include <QString>

#include <optional>

// One end of a range: seconds on the report's clock (counted from the recording's first reading, never going
// back), or an instant (a local time stamp as the recording writes it, or one with its offset from UTC).
struct RangeBound
{
    enum class Kind { Seconds, Instant };
    Kind kind = Kind::Seconds;
    double seconds = 0.0;
    qint64 msecsSinceEpoch = 0;
    // As the user gave it.
    QString text;

    // Whether this bound comes after the reading.
    bool comesAfter(const StatisticsReading &reading) const
    {
        return kind == Kind::Seconds ? reading.seconds < seconds : reading.msecsSinceEpoch < msecsSinceEpoch;
    }
};

// Seconds ("3600", "90.5"), or a time stamp "yyyy-MM-dd[ hh:mm[:ss[.zzz]]]" (a "T" may stand for the blank) in
// local time, optionally followed by "Z" or an offset "+hh:mm" as the JSON reports print. A local time that came
// twice (clocks going back) is the first of the two; its offset names the second. False with the reason in
// *error.
bool parseRangeBound(const QString &text, RangeBound *bound, QString *error);

// From `from` (included) to `to` (left out): consecutive ranges share no reading. Either end may be open.
struct RecordingRange
{
    std::optional<RangeBound> from;
    std::optional<RangeBound> to;

    bool isWhole() const { return !from && !to; }
    bool contains(const StatisticsReading &reading) const
    {
        return !(from && from->comesAfter(reading)) && !(to && !to->comesAfter(reading));
    }
};

// Feeds the readings of a range, in the recording's order, to statistics: every front end applies a range alike.
class RangeFeed
{
public:
    RangeFeed(const RecordingRange &range, RecordingStatistics *statistics) : m_range(range), m_statistics(statistics)
    {
    }

    void take(StatisticsReading reading)
    {
        if (!m_range.contains(reading)) {
            m_afterLeftOut = true;
            return;
        }
        // Readings left out between two within the range (a range of instants across a clock set back) are a gap.
        reading.afterGap = reading.afterGap || m_afterLeftOut;
        m_afterLeftOut = false;
        m_statistics->add(reading);
    }

private:
    const RecordingRange &m_range;
    RecordingStatistics *m_statistics;
    bool m_afterLeftOut = false;
};

struct RecordingReport
{
    // As the user named it; scan.path is the file read.
    QString fileName;
    RecordingScan scan;
    RecordingRange range;
    StatisticsSettings settings;
    RecordingStatistics::Figures figures;
};

// Reads fileName once and fills *report. False with the reason in *error when the file cannot be read or
// holds no readings at all; a range that holds none is a report of no readings.
bool reportRecording(const QString &fileName, const StatisticsSettings &settings, const RecordingRange &range,
                     RecordingReport *report, QString *error);
