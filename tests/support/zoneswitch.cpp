#include "zoneswitch.h"

#include <ctime>

namespace {

// Days between the two changes of the rule's year: the other one stays far from the test.
constexpr int daysApart = 180;
constexpr int daysPerYear = 365;

// POSIX counts offsets west of UTC: "-5:45:00" for five hours and 45 minutes east.
QByteArray posixOffset(int eastSeconds)
{
    const int west = -eastSeconds;
    const int magnitude = qAbs(west);
    return QStringLiteral("%1%2:%3:%4")
        .arg(west < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 3600)
        .arg(magnitude / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

// The zero-based day of the year (leap days counted) of a local time, as POSIX's "n" form takes it.
int dayOfYear(qint64 localSecs)
{
    return QDateTime::fromSecsSinceEpoch(localSecs, Qt::UTC).date().dayOfYear() - 1;
}

QByteArray change(int day, qint64 localSecs)
{
    return QByteArray::number(day) + '/' +
           QDateTime::fromSecsSinceEpoch(localSecs, Qt::UTC).toString(QStringLiteral("hh:mm:ss")).toLatin1();
}

} // namespace

QByteArray ZoneSwitch::rule(qint64 switchSecs, int offsetBefore, int offsetAfter)
{
    // Summer time is the larger offset: it begins at the switch when the offset grows, and ends there when
    // it shrinks. Each change is given in the local time in force just before it.
    const bool forward = offsetAfter > offsetBefore;
    const int standard = forward ? offsetBefore : offsetAfter;
    const int summer = forward ? offsetAfter : offsetBefore;
    const qint64 localBefore = switchSecs + offsetBefore;
    const int day = dayOfYear(localBefore);
    const QByteArray atSwitch = change(day, localBefore);
    const qint64 twoOClock = 2 * 3600;
    const QByteArray other =
        change((forward ? day + daysApart : day + daysPerYear - daysApart) % daysPerYear, twoOClock);
    return "XST" + posixOffset(standard) + "XDT" + posixOffset(summer) + ',' + (forward ? atSwitch : other) + ',' +
           (forward ? other : atSwitch);
}

ZoneSwitch::ZoneSwitch(qint64 switchSecs, int offsetBefore, int offsetAfter)
    : switchAt(switchSecs), before(offsetBefore), after(offsetAfter)
{
    tz.emplace("TZ", rule(switchSecs, offsetBefore, offsetAfter));
    ::tzset();
}

ZoneSwitch::~ZoneSwitch()
{
    tz.reset();
    ::tzset();
}

int ZoneSwitch::offsetAt(qint64 msecsSinceEpoch) const
{
    return msecsSinceEpoch < switchMsecs() ? before : after;
}

QDateTime ZoneSwitch::wallClock(qint64 msecsSinceEpoch) const
{
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch + qint64(offsetAt(msecsSinceEpoch)) * 1000, Qt::UTC);
}

QString ZoneSwitch::localText(qint64 msecsSinceEpoch) const
{
    return wallClock(msecsSinceEpoch).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}
