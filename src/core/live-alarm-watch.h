// LiveAlarmWatch: the alarms of one connected instrument as the window and the tool watch them, fed the same way by
// both. Readings come with the time of the recording session's monotonic clock (RecordingSession::Reading), the
// link's changes are timed on the same clock when they happen; delays, durations and the time spent in each alarm
// follow that clock alone, so a change of zone or of the wall clock moves nothing. Wall-clock times are only shown.
// Each raise, clear and acknowledgement is emitted as the alarm log's entry, which the front end logs, hands to the
// alarm program, shows or publishes; the state of the instrument's alarms (normal, or the alarm that matters most)
// is emitted whenever it changes, before the events that changed it (so that what shows the state does not wait
// for a synced log line or a program started for an event), with state() already the new one for both.
//
// How a front end feeds it: every reading through takeReading(); StaleWatch::staleChanged(true) through
// setSilent() (the next reading ends the silence, so "stale" clears with the reading that ended it); a lost port
// through setLost() and the same instrument back through setBack().
#pragma once

#include "alarm-evaluator.h"
#include "alarm-log-entry.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <array>
#include <optional>

struct AlarmState
{
    // The alarm that stands for the instrument: "disconnected" before "stale" before a limit (the latest raised);
    // none while nothing is raised ("normal").
    std::optional<AlarmKind> kind;
    // The reading at the change (for "stale" and "disconnected" the last one before); NaN when none is known.
    double value = AlarmLogEntry::none;
    // The limit crossed; NaN for the others.
    double limit = AlarmLogEntry::none;
    // The alarm's start; for "normal", when the last alarm ended or the watch began.
    QDateTime since;

    // "normal", "high", "low", "stale" or "disconnected".
    QString name() const { return kind ? alarmKindName(*kind) : QStringLiteral("normal"); }
    bool operator==(const AlarmState &other) const;
    bool operator!=(const AlarmState &other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(AlarmState)

class LiveAlarmWatch : public QObject
{
    Q_OBJECT

public:
    // How often one kind of alarm was raised, and the seconds it lasted (one still raised up to now).
    struct Tally
    {
        int count = 0;
        double seconds = 0.0;
        bool raised = false;
    };

    // clock is the session's and must keep running while the watch lives (a clock started anew is a new watch);
    // without one the watch keeps its own, started now.
    explicit LiveAlarmWatch(const AlarmLimits &limits, const QElapsedTimer *clock = nullptr, QObject *parent = nullptr);

    const AlarmLimits &limits() const { return evaluator.limits(); }
    // Named in every entry.
    void setInstrument(const QString &serial, const QString &port);

    // A reading: kelvin, its wall-clock stamp and its seconds on the clock.
    void takeReading(double kelvin, const QDateTime &stamp, double seconds);
    // A reading taken now.
    void takeReading(double kelvin);
    // The instrument went silent (its StaleWatch said so).
    void setSilent();
    // The port is lost.
    void setLost();
    // The same instrument identified itself again on its port.
    void setBack();
    // A change of the link's state that the caller timed on the same clock; the three above are timed now.
    void setLinkState(LinkState state, double seconds, const QDateTime &stamp);
    // Someone acknowledged the raised alarm of that kind: who (the login name) and an optional comment, logged
    // with what the alarm is now. False when no such alarm is raised.
    bool acknowledge(AlarmKind kind, const QString &person, const QString &comment = QString());
    // The same, at a time the caller took on the same clock.
    bool acknowledge(AlarmKind kind, const QString &person, const QString &comment, double seconds,
                     const QDateTime &stamp);
    bool isAcknowledged(AlarmKind kind) const { return acknowledged[size_t(kind)]; }

    // The seconds on the clock now.
    double now() const;
    AlarmState state() const { return current; }
    QVector<AlarmRecord> raisedAlarms() const { return evaluator.raisedAlarms(); }
    Tally tally(AlarmKind kind) const;

signals:
    void alarmEvent(const AlarmLogEntry &entry);
    void stateChanged(const AlarmState &state);

private:
    void handle(const AlarmEvaluator::Events &events, double value);
    AlarmLogEntry entryFor(AlarmEventType type, const AlarmRecord &record, double value, double seconds,
                           const QDateTime &time) const;
    void updateState(double value, const QDateTime &time);

    AlarmEvaluator evaluator;
    QElapsedTimer ownClock;
    const QElapsedTimer *clock;
    QString serial;
    QString port;
    double lastKelvin = AlarmLogEntry::none;
    AlarmState current;
    std::array<Tally, 4> tallies{};
    std::array<bool, 4> acknowledged{};
};
