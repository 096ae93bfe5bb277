#include "recording-statistics.h"

#include <algorithm>
#include <cmath>

namespace {

// Some three thousand years: anything longer is damage, not a recording's seconds since start.
constexpr double maxSecondsSinceStart = 1e11;

} // namespace

RecordingStatistics::RecordingStatistics(const StatisticsSettings &settings)
    : m_settings(settings), m_activation(settings.deltaH * 1000.0 / gasConstant), m_excursions(settings.limits)
{
    m_figures.deltaH = settings.deltaH;
    m_figures.limits = settings.limits;
}

double RecordingStatistics::relativeFactor(double kelvin, double reference) const
{
    return std::exp(-m_activation * (1.0 / kelvin - 1.0 / reference));
}

void RecordingStatistics::add(const StatisticsReading &reading)
{
    // No figure can use a reading without a number or a time.
    if (!std::isfinite(reading.kelvin) || !std::isfinite(reading.seconds))
        return;
    Figures &f = m_figures;
    const double kelvin = reading.kelvin;
    // The mean kinetic temperature has no meaning for a reading at or below absolute zero (a damaged line, a
    // broken sensor), and the exponentials would overflow: such a reading leaves it undefined.
    const bool kinetic = kelvin > 0.0;
    m_belowZero = m_belowZero || !kinetic;
    const RecordingInstant at{reading.seconds, reading.msecsSinceEpoch};
    const AlarmLimits &limits = m_settings.limits;
    const bool above = limits.high && kelvin > *limits.high;
    const bool below = limits.low && kelvin < *limits.low;

    if (f.readings == 0) {
        f.first = at;
        f.minimum = f.maximum = TemperatureAt{kelvin, at};
        m_shift = kelvin;
    } else {
        // The clock never goes back; a caller's that did counts as no time.
        const qint64 intervalMs = std::max<qint64>(0, std::llround((reading.seconds - m_last.seconds) * 1000.0));
        if (reading.afterGap) {
            f.gaps.append(RecordingGap{f.last, at});
            m_gapMs += intervalMs;
            m_longestGapMs = std::max(m_longestGapMs, intervalMs);
        } else {
            // Each end of the interval takes half of it.
            m_coveredMs += intervalMs;
            if (!m_belowZero)
                addWeighted(m_last.kelvin, kelvin, double(intervalMs) / 2000.0);
            m_aboveHalfMs += intervalMs * (int(m_lastAbove) + int(above));
            m_belowHalfMs += intervalMs * (int(m_lastBelow) + int(below));
        }
        if (kelvin < f.minimum.kelvin)
            f.minimum = TemperatureAt{kelvin, at};
        if (kelvin > f.maximum.kelvin)
            f.maximum = TemperatureAt{kelvin, at};
    }
    if (!m_belowZero) {
        if (kelvin > m_countedReference) {
            if (m_countedReference > 0.0)
                m_counted.scale(relativeFactor(m_countedReference, kelvin));
            m_countedReference = kelvin;
        }
        m_counted.add(relativeFactor(kelvin, m_countedReference));
    }
    const double deviation = kelvin - m_shift;
    m_deviations.add(deviation);
    m_squaredDeviations.add(deviation * deviation);

    for (const AlarmEvent &event : m_excursions.feed(reading.seconds, kelvin, reading.msecsSinceEpoch)) {
        if (event.type == AlarmEvent::Type::Cleared)
            f.excursions.append(event.record);
    }
    ++f.readings;
    f.last = at;
    m_last = reading;
    m_lastAbove = above;
    m_lastBelow = below;
}

void RecordingStatistics::addWeighted(double earlier, double later, double half)
{
    const double reference = std::max({m_weightedReference, earlier, later});
    if (reference > m_weightedReference) {
        if (m_weightedReference > 0.0)
            m_weighted.scale(relativeFactor(m_weightedReference, reference));
        m_weightedReference = reference;
    }
    m_weighted.add(half * (relativeFactor(earlier, reference) + relativeFactor(later, reference)));
}

RecordingStatistics::Figures RecordingStatistics::figures() const
{
    Figures f = m_figures;
    if (f.readings == 0)
        return f;
    const double n = double(f.readings);
    f.spanSeconds = f.last.seconds - f.first.seconds;
    f.coveredSeconds = double(m_coveredMs) / 1000.0;
    f.gapSeconds = double(m_gapMs) / 1000.0;
    f.longestGapSeconds = double(m_longestGapMs) / 1000.0;
    f.secondsAbove = double(m_aboveHalfMs) / 2000.0;
    f.secondsBelow = double(m_belowHalfMs) / 2000.0;
    const double deviations = m_deviations.value();
    f.mean = m_shift + deviations / n;
    if (f.readings > 1) {
        const double squares = std::max(0.0, m_squaredDeviations.value() - deviations * deviations / n);
        f.standardDeviation = std::sqrt(squares / (n - 1.0));
    }

    // −ln of the weighted mean of e^(−a/T) is a/reference − ln(the mean of the relative factors).
    f.timeWeighted = m_coveredMs > 0;
    const double meanFactor = f.timeWeighted ? m_weighted.value() / f.coveredSeconds : m_counted.value() / n;
    const double reference = f.timeWeighted ? m_weightedReference : m_countedReference;
    if (!m_belowZero)
        f.meanKineticTemperature = m_activation / (m_activation / reference - std::log(meanFactor));

    for (AlarmRecord record : m_excursions.raisedAlarms()) {
        if (record.kind == AlarmKind::High || record.kind == AlarmKind::Low)
            f.excursions.append(record);
    }
    std::stable_sort(f.excursions.begin(), f.excursions.end(),
                     [](const AlarmRecord &a, const AlarmRecord &b) { return a.start < b.start; });
    return f;
}

StatisticsReading RecordingTimeline::take(const RecordedReading &reading)
{
    const double sinceStart = reading.secondsSinceStart;
    const bool gap = m_gaps.takeReading(sinceStart);
    // How long after the last reading this one came by the time stamps, never less than nothing.
    qint64 ms = m_started ? m_lastMs + std::max<qint64>(0, reading.msecsSinceEpoch - m_lastStampMs) : 0;
    // A damaged seconds field (no number, or beyond any recording's length) leaves the piece as it is; the time
    // stamps place the reading.
    if (std::isfinite(sinceStart) && std::fabs(sinceStart) < maxSecondsSinceStart) {
        const qint64 sinceStartMs = std::llround(sinceStart * 1000.0);
        // Started again, its seconds begin anew: only the time stamps tell how long the pause was.
        if (!m_hasSinceStart || sinceStart < m_lastSecondsSinceStart)
            m_offsetMs = ms - sinceStartMs;
        ms = m_offsetMs + sinceStartMs;
        m_hasSinceStart = true;
        m_lastSecondsSinceStart = sinceStart;
    }
    m_started = true;
    m_lastMs = ms;
    m_lastStampMs = reading.msecsSinceEpoch;
    return StatisticsReading{double(ms) / 1000.0, reading.msecsSinceEpoch, reading.temperature, gap};
}
