#include "reading-gaps.h"

#include <algorithm>
#include <cmath>

bool GapRule::takeReading(double seconds)
{
    // A damaged time says nothing about the pace.
    if (!std::isfinite(seconds))
        return false;
    if (m_hasLast && seconds < m_last) {
        restart();
        m_hasLast = true;
        m_last = seconds;
        return true;
    }
    if (!m_hasLast) {
        m_hasLast = true;
        m_last = seconds;
        return false;
    }
    const double interval = seconds - m_last;
    m_last = seconds;
    const double median = medianInterval();
    const bool gap = median > 0.0 && interval > gapFactor * median;

    // The interval joins the pace, a gap's too: a slower output period is the new pace after a few readings.
    double *sortedEnd = m_sorted.data() + m_count;
    if (m_count == recentIntervals) {
        double *oldest = std::lower_bound(m_sorted.data(), sortedEnd, m_ring[m_next]);
        std::copy(oldest + 1, sortedEnd, oldest);
        --sortedEnd;
    } else {
        ++m_count;
    }
    double *place = std::upper_bound(m_sorted.data(), sortedEnd, interval);
    std::copy_backward(place, sortedEnd, sortedEnd + 1);
    *place = interval;
    m_ring[m_next] = interval;
    m_next = (m_next + 1) % recentIntervals;
    return gap;
}

void GapRule::restart()
{
    m_count = 0;
    m_next = 0;
    m_hasLast = false;
}

double GapRule::medianInterval() const
{
    if (m_count == 0)
        return 0.0;
    const int middle = m_count / 2;
    return m_count % 2 ? m_sorted[middle] : (m_sorted[middle - 1] + m_sorted[middle]) / 2.0;
}
