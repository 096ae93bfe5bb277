/*
 * Turns one instrument's live readings and link changes into alarm events, tallies and a single
 * displayed state. Each input goes to an AlarmEvaluator with monotonic seconds from a
 * QElapsedTimer and, when needed, a wall-clock stamp in milliseconds. handle() converts the events
 * it returns into AlarmLogEntry values, updates the per-kind tallies and acknowledgement flags,
 * and recomputes the standing state before emitting each entry. Entries copy the serial and port
 * set by setInstrument at the time they are made.
 */
#include "live-alarm-watch.h"

#include <cmath>

namespace {

QDateTime timeOf(qint64 stamp)
{
    return QDateTime::fromMSecsSinceEpoch(stamp);
}

} // namespace

bool AlarmState::operator==(const AlarmState &other) const
{
    // NaN never equals itself, so without this two states with no value or limit would always
    // compare different.
    const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    return kind == other.kind && same(value, other.value) && same(limit, other.limit) && since == other.since;
}

LiveAlarmWatch::LiveAlarmWatch(const AlarmLimits &limits, const QElapsedTimer *clock, QObject *parent)
    : QObject(parent), evaluator(limits), clock(clock)
{
    // A given clock is only pointed to, so it must outlive the watch; without one, the watch
    // starts its own.
    if (!this->clock) {
        ownClock.start();
        this->clock = &ownClock;
    }
    current.since = QDateTime::currentDateTime();
}

void LiveAlarmWatch::setInstrument(const QString &serialNumber, const QString &portName)
{
    serial = serialNumber;
    port = portName;
}

double LiveAlarmWatch::now() const
{
    return clock->elapsed() / 1000.0;
}

void LiveAlarmWatch::takeReading(double kelvin, const QDateTime &stamp, double seconds)
{
    // A NaN reading neither updates the last value nor ends a silence.
    if (std::isnan(kelvin))
        return;
    lastKelvin = kelvin;
    // A local time's milliseconds since the epoch cost a zone lookup in the C library (system calls included) at
    // every call: with many instruments, only the readings whose stamp is kept pay for it.
    const bool silenceEnds = evaluator.linkState() != LinkState::Live;
    // The stamp is 0 when neither the silence ends nor the evaluator keeps this reading's stamp.
    const qint64 stampMs = silenceEnds || evaluator.keepsStampOf(kelvin) ? stamp.toMSecsSinceEpoch() : 0;
    // A reading is the end of any silence: "stale" clears with the reading that ended it, before the reading's
    // own limits are looked at.
    if (silenceEnds)
        handle(evaluator.setLinkState(seconds, LinkState::Live, stampMs), kelvin);
    handle(evaluator.feed(seconds, kelvin, stampMs), kelvin);
}

void LiveAlarmWatch::takeReading(double kelvin)
{
    takeReading(kelvin, QDateTime::currentDateTime(), now());
}

void LiveAlarmWatch::setSilent()
{
    setLinkState(LinkState::Stale, now(), QDateTime::currentDateTime());
}

void LiveAlarmWatch::setLost()
{
    setLinkState(LinkState::Disconnected, now(), QDateTime::currentDateTime());
}

void LiveAlarmWatch::setBack()
{
    setLinkState(LinkState::Live, now(), QDateTime::currentDateTime());
}

void LiveAlarmWatch::setLinkState(LinkState state, double seconds, const QDateTime &stamp)
{
    // Repeating the current state makes no events, so repeated calls raise nothing further.
    if (state == evaluator.linkState())
        return;
    handle(evaluator.setLinkState(seconds, state, stamp.toMSecsSinceEpoch()), lastKelvin);
}

bool LiveAlarmWatch::acknowledge(AlarmKind kind, const QString &person, const QString &comment)
{
    return acknowledge(kind, person, comment, now(), QDateTime::currentDateTime());
}

bool LiveAlarmWatch::acknowledge(AlarmKind kind, const QString &person, const QString &comment, double seconds,
                                 const QDateTime &stamp)
{
    // Only the first raised record of the kind is acknowledged; the result is false when none of
    // that kind is raised.
    for (const AlarmRecord &record : evaluator.raisedAlarms()) {
        if (record.kind != kind)
            continue;
        acknowledged[size_t(kind)] = true;
        AlarmLogEntry entry = entryFor(AlarmEventType::Acknowledged, record, lastKelvin, seconds, stamp);
        entry.person = person;
        entry.comment = comment;
        emit alarmEvent(entry);
        return true;
    }
    return false;
}

LiveAlarmWatch::Tally LiveAlarmWatch::tally(AlarmKind kind) const
{
    Tally result = tallies[size_t(kind)];
    // Stored seconds cover cleared alarms only. While an alarm is raised, its running time up to
    // now is added, so 30 s already closed plus one raised 12 s ago gives 42.
    if (result.raised) {
        const double seconds = now();
        for (const AlarmRecord &record : evaluator.raisedAlarms()) {
            if (record.kind == kind)
                result.seconds += record.duration(seconds);
        }
    }
    return result;
}

void LiveAlarmWatch::handle(const AlarmEvaluator::Events &events, double value)
{
    if (events.isEmpty())
        return;
    // Sized like the event list, with one entry per event. count is at least 1 here because events
    // is not empty, so count - 1 indexes the last entry.
    std::array<AlarmLogEntry, AlarmEvaluator::Events::capacity> entries;
    int count = 0;
    for (const AlarmEvent &event : events) {
        const AlarmRecord &record = event.record;
        Tally &tally = tallies[size_t(record.kind)];
        if (event.type == AlarmEvent::Type::Raised) {
            ++tally.count;
            tally.raised = true;
            acknowledged[size_t(record.kind)] = false;
            entries[size_t(count++)] =
                entryFor(AlarmEventType::Raised, record, value, record.raised, timeOf(record.raisedStamp));
        } else {
            tally.raised = false;
            // A cleared alarm's full duration moves into the tally, matching what tally() adds
            // while the alarm runs.
            tally.seconds += record.duration(record.end);
            entries[size_t(count++)] =
                entryFor(AlarmEventType::Cleared, record, value, record.end, timeOf(record.endStamp));
        }
    }
    // The state first: what shows it (a dashboard's topic, the readout) must not wait for what each event brings,
    // such as an alarm log line synced to the disk.
    updateState(value, entries[size_t(count - 1)].time);
    for (int i = 0; i < count; ++i)
        emit alarmEvent(entries[size_t(i)]);
}

AlarmLogEntry LiveAlarmWatch::entryFor(AlarmEventType type, const AlarmRecord &record, double value, double seconds,
                                       const QDateTime &time) const
{
    AlarmLogEntry entry;
    entry.time = time;
    entry.event = type;
    entry.kind = record.kind;
    entry.serial = serial;
    entry.port = port;
    entry.value = value;
    entry.limit = record.limit;
    entry.first = record.firstValue;
    entry.extreme = record.extremeValue;
    entry.start = timeOf(record.startStamp);
    // The end time is set only for a cleared record; durationSeconds runs up to the given seconds.
    if (record.isCleared())
        entry.end = timeOf(record.endStamp);
    entry.durationSeconds = record.duration(seconds);
    return entry;
}

void LiveAlarmWatch::updateState(double value, const QDateTime &time)
{
    // "disconnected" before "stale" before a limit, and of two limits the one raised later.
    const auto rank = [](AlarmKind kind) {
        return kind == AlarmKind::Disconnected ? 2 : kind == AlarmKind::Stale ? 1 : 0;
    };
    const QVector<AlarmRecord> raised = evaluator.raisedAlarms();
    const AlarmRecord *standing = nullptr;
    for (const AlarmRecord &record : raised) {
        // Rank beats raise time: a stale alarm raised at 10 s outranks a limit raised at 20 s,
        // while of two limits the one raised at 20 s wins.
        if (!standing || rank(record.kind) > rank(standing->kind) ||
            (rank(record.kind) == rank(standing->kind) && record.raised > standing->raised))
            standing = &record;
    }
    AlarmState next;
    next.value = value;
    if (standing) {
        next.kind = standing->kind;
        next.limit = standing->limit;
        next.since = timeOf(standing->startStamp);
    } else {
        // With no alarm standing, since becomes the time of the event that cleared the last one,
        // or stays as it was when the previous state had no kind.
        next.since = current.kind ? time : current.since;
    }
    // A change of value alone emits nothing; only a new kind or start time does.
    if (next.kind == current.kind && next.since == current.since)
        return;
    current = next;
    emit stateChanged(current);
}
