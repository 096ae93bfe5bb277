// When readings are missing: the pace of the recent readings tells how long the next one may take. Judged on
// a clock that neither jumps nor repeats (the seconds since a recording's start, or a monotonic timer), never
// on wall-clock stamps, which repeat an hour in autumn.
#pragma once

#include <array>

class GapRule
{
public:
    // A reading that comes more than this many median intervals after the one before follows a gap.
    static constexpr double gapFactor = 3.0;
    // How many of the latest intervals make the pace.
    static constexpr int recentIntervals = 15;

    // Takes the next reading's time in seconds; true when readings are missing before it, or when the time went
    // back (the clock restarted: a new recording), after which the pace is learnt afresh. Readings in one burst
    // (a median interval of zero) tell no pace, so nothing counts as a gap then.
    bool takeReading(double seconds);
    // The next reading starts afresh, without a pace (another link or instrument, a restarted recording).
    void restart();
    // The median of the recent intervals; 0 before any interval is known.
    double medianInterval() const;

private:
    // The recent intervals in the order they came (a ring) and the same values sorted.
    std::array<double, recentIntervals> m_ring{};
    std::array<double, recentIntervals> m_sorted{};
    int m_count = 0;
    int m_next = 0;
    double m_last = 0.0;
    bool m_hasLast = false;
};
