/*
 * Holds a recording's readings in parallel vectors and computes report figures from them. Each
 * reading passes through RangeFeed into RecordingStatistics, so only readings inside the range
 * count. take merges each read's hand-over into the series. instantRange turns a view's fractional
 * edges into a range of whole milliseconds.
 */
#include "series-statistics.h"

#include "report-output.h"

#include <cmath>

namespace {

// How many readings go by between two looks at the cancel flag.
constexpr int cancelCheckInterval = 1 << 16;

RangeBound instantBound(qint64 msecsSinceEpoch)
{
    RangeBound bound;
    bound.kind = RangeBound::Kind::Instant;
    bound.msecsSinceEpoch = msecsSinceEpoch;
    bound.text = isoStampText(msecsSinceEpoch);
    return bound;
}

} // namespace

void RecordedSeries::clear()
{
    times.clear();
    temperatures.clear();
    seconds.clear();
    breaks.clear();
}

void RecordedSeries::take(RecordingReadings &readings)
{
    // Swapping replaces the series without copying and leaves the old contents in readings.
    if (readings.restarted || times.isEmpty()) {
        times.swap(readings.times);
        temperatures.swap(readings.temperatures);
        seconds.swap(readings.seconds);
        breaks.swap(readings.breaks);
    } else {
        times += readings.times;
        temperatures += readings.temperatures;
        seconds += readings.seconds;
        breaks += readings.breaks;
    }
}

bool reportSeries(const RecordedSeries &series, const StatisticsSettings &settings, const RecordingRange &range,
                  RecordingReport *report, const std::atomic<bool> *cancel)
{
    report->range = range;
    report->settings = settings;
    report->scan.readings = series.size();
    RecordingStatistics statistics(settings);
    RangeFeed feed(range, &statistics);
    const int count = series.size();
    // breaks rises, so one pointer walks it alongside i, and each index marks the reading that
    // follows a gap.
    const int *nextBreak = series.breaks.constBegin();
    const int *breaksEnd = series.breaks.constEnd();
    for (int i = 0; i < count; ++i) {
        // Checked at i = 0 and again every 65536 readings.
        if (cancel && i % cancelCheckInterval == 0 && *cancel)
            return false;
        const bool afterGap = nextBreak != breaksEnd && *nextBreak == i;
        if (afterGap)
            ++nextBreak;
        feed.take(
            StatisticsReading{series.seconds.at(i), qint64(series.times.at(i)), series.temperatures.at(i), afterGap});
    }
    report->figures = statistics.figures();
    return true;
}

RecordingRange instantRange(double fromMsecs, double toMsecs)
{
    RecordingRange range;
    // Example: edges 1000.4 and 2000.7 give from 1001 and to 2001, so a reading stamped 2000 is
    // kept and one at 2001 is not.
    range.from = instantBound(qint64(std::ceil(fromMsecs)));
    // The range leaves its end out.
    range.to = instantBound(qint64(std::floor(toMsecs)) + 1);
    return range;
}
