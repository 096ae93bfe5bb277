// A time zone whose offset from UTC changes at a chosen instant: a POSIX TZ rule set for this process (and
// the programs it starts) while the object lives, and the local wall-clock text of an instant computed from
// the two offsets by plain arithmetic, independent of the C library's and Qt's conversions.
#pragma once

#include "testsettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

class ZoneSwitch
{
public:
    // Offsets east of UTC in seconds (not necessarily whole hours): offsetBefore until switchSecs (seconds since
    // the epoch, UTC), offsetAfter from then on, for months either way.
    ZoneSwitch(qint64 switchSecs, int offsetBefore, int offsetAfter);
    ~ZoneSwitch();
    ZoneSwitch(const ZoneSwitch &) = delete;
    ZoneSwitch &operator=(const ZoneSwitch &) = delete;

    static QByteArray rule(qint64 switchSecs, int offsetBefore, int offsetAfter);
    qint64 switchMsecs() const { return switchAt * 1000; }
    int offsetAt(qint64 msecsSinceEpoch) const;
    // The local date and time of the instant, held as UTC so that formatting shows them as they are.
    QDateTime wallClock(qint64 msecsSinceEpoch) const;
    // "yyyy-MM-dd hh:mm:ss.zzz", as a recording writes its time stamps.
    QString localText(qint64 msecsSinceEpoch) const;

private:
    qint64 switchAt;
    int before;
    int after;
    std::optional<ScopedEnvironment> tz;
};
