// RecordingStatistics: the figures a lab files for a recording or a stretch of it, fed reading by reading in one
// pass (a whole file, or the readings a view shows) and kept in constant memory beyond the lists of gaps and
// excursions. RecordingTimeline puts a recording's lines on the clock the figures need.
//
// Weighting. A reading stands for half the interval to the reading before it and half the interval to the one
// after it, within its piece of the recording: an interval across a gap (readings missing, or the recording
// started again) counts for neither side, and the first and last readings of the range have only their inner
// half. The weights therefore add up to the span less the gaps, the time the readings cover. They weigh the
// mean kinetic temperature and the time above and below the limits; the mean, the standard deviation and the
// extremes count every reading once, as a spreadsheet would.
//
// Mean kinetic temperature: Tmkt = (ΔH/R) / −ln(Σ wᵢ·e^(−ΔH/(R·Tᵢ)) / Σ wᵢ), with R = 8.3144 J/(mol·K), the value
// stability rules pair with the default ΔH of 83.144 kJ/mol (ΔH/R = 10000 K). When no two readings follow each
// other without a gap, no reading has a share of time, and each counts once instead.
#pragma once

#include "alarm-evaluator.h"
#include "compensated-sum.h"
#include "reading-gaps.h"
#include "recording.h"

#include <QVector>

#include <limits>

// One reading as the statistics take it.
struct StatisticsReading
{
    // On a clock that never goes back: within one piece of a recording its seconds since start. Taken to the
    // millisecond, as the program's clocks and recordings keep time.
    double seconds = 0.0;
    // The instant it was recorded at, to show (never computed with).
    qint64 msecsSinceEpoch = 0;
    double kelvin = 0.0;
    // Readings are missing before this one: the interval from the previous reading is a gap.
    bool afterGap = false;
};

// A moment of a recording: on the statistics' clock and as the instant to show.
struct RecordingInstant
{
    double seconds = 0.0;
    qint64 msecsSinceEpoch = 0;
};

struct TemperatureAt
{
    double kelvin = std::numeric_limits<double>::quiet_NaN();
    RecordingInstant at;
};

// From the last reading before the gap to the first after it.
struct RecordingGap
{
    RecordingInstant from;
    RecordingInstant to;
    double seconds() const { return to.seconds - from.seconds; }
};

struct StatisticsSettings
{
    static constexpr double defaultDeltaH = 83.144;
    // The activation energy of the mean kinetic temperature, kJ/mol.
    double deltaH = defaultDeltaH;
    // The limits of the excursions and of the time above and below; the link states play no part here.
    AlarmLimits limits;
};

class RecordingStatistics
{
public:
    // R in J/(mol·K), as the pharmacopoeias' formula takes it.
    static constexpr double gasConstant = 8.3144;

    struct Figures
    {
        qint64 readings = 0;
        RecordingInstant first;
        RecordingInstant last;
        // From the first reading to the last, and that less the gaps: the time the readings' weights share.
        double spanSeconds = 0.0;
        double coveredSeconds = 0.0;
        // The first reading of the lowest and of the highest value.
        TemperatureAt minimum;
        TemperatureAt maximum;
        double mean = std::numeric_limits<double>::quiet_NaN();
        // The sample standard deviation (n − 1 in the divisor); NaN for fewer than two readings.
        double standardDeviation = std::numeric_limits<double>::quiet_NaN();
        double deltaH = StatisticsSettings::defaultDeltaH;
        // NaN when a reading was at or below absolute zero.
        double meanKineticTemperature = std::numeric_limits<double>::quiet_NaN();
        // False when each reading counted once (no reading had a share of time).
        bool timeWeighted = false;
        QVector<RecordingGap> gaps;
        double gapSeconds = 0.0;
        double longestGapSeconds = 0.0;
        AlarmLimits limits;
        // Time strictly above the high limit and strictly below the low one, by the readings' weights, whatever
        // the delay and the hysteresis.
        double secondsAbove = 0.0;
        double secondsBelow = 0.0;
        // Every crossing that counted (the delay passed), in the order they began, with the delay and the
        // hysteresis as the alarm limits apply them. Readings missing in between do not end one. One still
        // beyond the limit at the last reading is not cleared: its duration runs to the last reading.
        QVector<AlarmRecord> excursions;
    };

    explicit RecordingStatistics(const StatisticsSettings &settings = StatisticsSettings());

    // The next reading, in the order of the recording. One without a finite temperature or time is left out.
    void add(const StatisticsReading &reading);
    // The figures of the readings added so far; adding may go on after.
    Figures figures() const;

private:
    // e^(−a/kelvin) relative to e^(−a/reference), which stays within range where e^(−a/kelvin) would not.
    double relativeFactor(double kelvin, double reference) const;
    // An interval's two ends, each with half its length in seconds, into the weighted sum.
    void addWeighted(double earlier, double later, double half);

    StatisticsSettings m_settings;
    // ΔH/R in kelvin.
    double m_activation;
    Figures m_figures;
    StatisticsReading m_last;
    bool m_lastAbove = false;
    bool m_lastBelow = false;
    // Sums of the readings less the first one (which keeps them small), and of their squares.
    double m_shift = 0.0;
    CompensatedSum m_deviations;
    CompensatedSum m_squaredDeviations;
    // Times in whole milliseconds, the clocks' resolution, so that they add up exactly; above and below in halves.
    qint64 m_coveredMs = 0;
    qint64 m_gapMs = 0;
    qint64 m_longestGapMs = 0;
    qint64 m_aboveHalfMs = 0;
    qint64 m_belowHalfMs = 0;
    // Σ wᵢ·e^(−a/Tᵢ) as a multiple of e^(−a/m_weightedReference), the highest reading with a weight so far;
    // and Σ e^(−a/Tᵢ) as a multiple of e^(−a/m_countedReference), the highest reading so far.
    CompensatedSum m_weighted;
    double m_weightedReference = 0.0;
    CompensatedSum m_counted;
    double m_countedReference = 0.0;
    bool m_belowZero = false;
    AlarmEvaluator m_excursions;
};

// Turns a recording's readings, in file order, into readings on a clock that never goes back: within a piece of
// the recording its seconds since start (which a repeated autumn hour leaves alone, unlike the wall-clock time
// stamps), and across a restart the time stamps' step, never less than nothing. Gaps follow the recording
// reader's rule, on the seconds since start. The clock reads 0 at the first reading taken.
class RecordingTimeline
{
public:
    StatisticsReading take(const RecordedReading &reading);

private:
    GapRule m_gaps;
    bool m_started = false;
    // In milliseconds: the timeline less the recording's seconds since start for the present piece, the last
    // reading on the timeline, and its time stamp.
    qint64 m_offsetMs = 0;
    qint64 m_lastMs = 0;
    qint64 m_lastStampMs = 0;
    bool m_hasSinceStart = false;
    double m_lastSecondsSinceStart = 0.0;
};
