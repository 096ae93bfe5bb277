// One line of the alarm log: an alarm raised, cleared or acknowledged, with the whole of what the alarm was at
// that moment. The window and the tool write the same lines (AlarmLog) and the window's history reads them back.
// The line is CSV as the program's recordings write it: ";" between fields, texts in double quotes (a quote
// doubled inside), numbers with a "." and three decimals, an empty field for what does not apply, CR LF at the
// end; times as isoTimestamp() writes them, with their offset from UTC.
#pragma once

#include "alarm-evaluator.h"
#include "status.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <limits>

enum class AlarmEventType { Raised, Cleared, Acknowledged };
// "raised", "cleared", "acknowledged": the log's and the alarm program's (THERMAVIK_EVENT) word.
QString alarmEventName(AlarmEventType type);
bool alarmEventFromName(const QString &name, AlarmEventType *type);
// The inverse of alarmKindName().
bool alarmKindFromName(const QString &name, AlarmKind *kind);

struct AlarmLogEntry
{
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();

    // When it happened: the raise, the clear, the acknowledgement.
    QDateTime time;
    AlarmEventType event = AlarmEventType::Raised;
    AlarmKind kind = AlarmKind::High;
    QString serial;
    QString port;
    // Kelvin. The reading at the event (for "stale" and "disconnected" the last one before); the limit crossed;
    // the first and the farthest reading beyond it. NaN where there is none.
    double value = none;
    double limit = none;
    double first = none;
    double extreme = none;
    // The alarm's start (its first reading beyond the limit, or the change of the link's state) and end; the
    // end is null while the alarm lasts.
    QDateTime start;
    QDateTime end;
    // Seconds from the start to the end, or to the event while the alarm lasts, on the monotonic clock of the
    // session that saw it (a change of the wall clock leaves it as it was).
    double durationSeconds = none;
    // Who acknowledged it and why; empty for the other events.
    QString person;
    QString comment;

    bool operator==(const AlarmLogEntry &other) const;
};
Q_DECLARE_METATYPE(AlarmLogEntry)

// The log's first line, with its CR LF.
QByteArray alarmLogHeader();
// One entry as one line, with its CR LF. Line breaks in a text become blanks: every event stays one line.
QByteArray alarmLogLine(const AlarmLogEntry &entry);
// One line (with or without its line end) back to an entry; fails for anything else.
StatusOr<AlarmLogEntry> parseAlarmLogLine(const QByteArray &line);

// What a person reads about the event, after the instrument's name: "high alarm raised: 285.200 K, 4.050 K above
// the limit of 281.150 K since 2026-12-13T17:25:07.799+01:00".
QString describeAlarmEvent(const AlarmLogEntry &entry);
// The instrument's name before it: "SIM00001 on /dev/ttyUSB0".
QString alarmEventSubject(const AlarmLogEntry &entry);
