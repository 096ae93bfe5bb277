#include "local-time.h"

#include <QDate>
#include <QDateTime>

#include <utility>

namespace {

constexpr qint64 msecsPerHour = 3600 * 1000;
constexpr qint64 msecsPerDay = 24 * msecsPerHour;
constexpr qint64 julianDayOfEpoch = 2440588;

qint64 offsetMsecsAt(qint64 msecs)
{
    return qint64(QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime).offsetFromUtc()) * 1000;
}

// The instants whose local time is `local` (the local date and time counted as if they were UTC), earlier
// first: none in the gap of clocks going forward, two where they went back. The offsets a day before and a
// day after are the ones that can apply: offsets change far less often than that.
int instantsOf(qint64 local, qint64 instants[2])
{
    int count = 0;
    for (const qint64 offset : {offsetMsecsAt(local - msecsPerDay), offsetMsecsAt(local + msecsPerDay)}) {
        const qint64 instant = local - offset;
        if (offsetMsecsAt(instant) == offset && (count == 0 || instants[0] != instant))
            instants[count++] = instant;
    }
    if (count == 2 && instants[1] < instants[0])
        std::swap(instants[0], instants[1]);
    return count;
}

} // namespace

bool LocalTimeConverter::toMSecsSinceEpoch(int year, int month, int day, int hour, int minute, int second, int msec,
                                           std::optional<qint64> expectedMsecs, qint64 *msecs)
{
    const qint64 withinHour = (qint64(minute) * 60 + second) * 1000 + msec;
    const qint64 hourKey = ((qint64(year) * 100 + month) * 100 + day) * 100 + hour;
    if (hourKey != m_hourKey) {
        const QDate date(year, month, day);
        if (!date.isValid())
            return false;
        m_hourLocal = (date.toJulianDay() - julianDayOfEpoch) * msecsPerDay + hour * msecsPerHour;
        qint64 first[2];
        qint64 last[2];
        m_hourUniform = instantsOf(m_hourLocal, first) == 1 && instantsOf(m_hourLocal + msecsPerHour - 1, last) == 1 &&
                        last[0] - first[0] == msecsPerHour - 1;
        if (m_hourUniform)
            m_hourMsecs = first[0];
        m_hourKey = hourKey;
    }
    if (m_hourUniform) {
        *msecs = m_hourMsecs + withinHour;
        return true;
    }

    // The hour in which the offset changes: each time on its own.
    qint64 instants[2];
    switch (instantsOf(m_hourLocal + withinHour, instants)) {
    case 0:
        *msecs =
            QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::LocalTime).toMSecsSinceEpoch();
        break;
    case 1:
        *msecs = instants[0];
        break;
    default:
        *msecs = expectedMsecs && qAbs(instants[1] - *expectedMsecs) < qAbs(instants[0] - *expectedMsecs) ? instants[1]
                                                                                                          : instants[0];
        break;
    }
    return true;
}
