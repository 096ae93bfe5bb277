// Local wall-clock times, as recordings write them, back to instants. Where clocks went back, a local time
// names two instants; the caller says which one it expects.
#pragma once

#include <QtGlobal>

#include <optional>

class LocalTimeConverter
{
public:
    // Milliseconds since the epoch of a local date and time; false when the date does not exist. Of the two
    // instants of a local time that came twice, the one nearer to expectedMsecs, or the earlier without it. A
    // local time that never came (clocks went forward over it) is read as Qt reads it.
    bool toMSecsSinceEpoch(int year, int month, int day, int hour, int minute, int second, int msec,
                           std::optional<qint64> expectedMsecs, qint64 *msecs);

private:
    // Converting is slow, and a recording spends thousands of lines in one hour: an hour that runs at one
    // offset from UTC throughout is converted once.
    qint64 m_hourKey = -1;
    // The hour's start as if local time were UTC, and as the instant it is when the hour is uniform.
    qint64 m_hourLocal = 0;
    bool m_hourUniform = false;
    qint64 m_hourMsecs = 0;
};
