/*
 * Turns readings and changes of link state into events that raise and clear alarms. feed() runs
 * the high and low watches through feedLimit(), which holds a crossing as pending until the delay
 * has passed and then keeps it raised until readings come back inside by the hysteresis.
 * setLinkState() drives the stale and disconnected watches through setCondition(). The four
 * watches in m_watches are indexed by AlarmKind, and each keeps the record of its current or last
 * alarm, so raisedAlarms() and isRaised() read the state that the calls change. Each call collects
 * what it caused in an Events buffer of two, in the order it happened.
 */
#include "alarm-evaluator.h"

namespace {

// Clocks keep milliseconds, and a difference of two decimal times misses its thousandths by a binary fraction
// (11.001 - 1.001 is 9.999999999999998): a delay reached to within a microsecond has passed.
constexpr double delayTolerance = 1e-6;

} // namespace

QString alarmKindName(AlarmKind kind)
{
    switch (kind) {
    case AlarmKind::High:
        return QStringLiteral("high");
    case AlarmKind::Low:
        return QStringLiteral("low");
    case AlarmKind::Stale:
        return QStringLiteral("stale");
    case AlarmKind::Disconnected:
        return QStringLiteral("disconnected");
    }
    // Reached only for a value outside the enum.
    return QString();
}

void AlarmEvaluator::Events::append(AlarmEvent::Type type, const AlarmRecord &record)
{
    // A third append would be ignored, but no call can make one: feed() and setLinkState() each
    // touch two watches, and each watch changes at most once per call.
    if (m_count < capacity)
        m_events[size_t(m_count++)] = AlarmEvent{type, record};
}

AlarmEvaluator::AlarmEvaluator(const AlarmLimits &limits) : m_limits(limits)
{
    // Index i of m_watches always holds AlarmKind(i); feedLimit and setCondition set the same kind
    // again whenever they reset a record.
    for (size_t i = 0; i < m_watches.size(); ++i)
        m_watches[i].record.kind = AlarmKind(i);
}

AlarmEvaluator::Events AlarmEvaluator::feed(double seconds, double kelvin, qint64 stamp)
{
    Events events;
    // A NaN reading leaves every watch as it is, a pending crossing included.
    if (std::isnan(kelvin))
        return events;
    // A clear comes before a raise when one reading does both, as it happened in that order.
    const bool highFirst = m_watches[size_t(AlarmKind::High)].raised;
    feedLimit(highFirst ? AlarmKind::High : AlarmKind::Low, seconds, kelvin, stamp, &events);
    feedLimit(highFirst ? AlarmKind::Low : AlarmKind::High, seconds, kelvin, stamp, &events);
    return events;
}

bool AlarmEvaluator::keepsStampOf(double kelvin) const
{
    if (std::isnan(kelvin))
        return false;
    for (const AlarmKind kind : {AlarmKind::High, AlarmKind::Low}) {
        const bool high = kind == AlarmKind::High;
        const std::optional<double> &limit = high ? m_limits.high : m_limits.low;
        if (!limit)
            continue;
        const Watch &watch = m_watches[size_t(kind)];
        // When not raised, any reading beyond the limit is stored: it begins a crossing, moves its
        // extreme or completes the delay.
        if (!watch.raised) {
            if (high ? kelvin > *limit : kelvin < *limit)
                return true;
        } else if (high ? kelvin > watch.record.extremeValue || kelvin <= *limit - m_limits.hysteresis
                        : kelvin < watch.record.extremeValue || kelvin >= *limit + m_limits.hysteresis) {
            return true;
        }
    }
    return false;
}

void AlarmEvaluator::feedLimit(AlarmKind kind, double seconds, double kelvin, qint64 stamp, Events *events)
{
    const bool high = kind == AlarmKind::High;
    const std::optional<double> &limit = high ? m_limits.high : m_limits.low;
    // The limits are fixed at construction, so an absent limit's watch never leaves its initial
    // state.
    if (!limit)
        return;
    Watch &watch = m_watches[size_t(kind)];
    AlarmRecord &record = watch.record;
    const bool beyond = high ? kelvin > *limit : kelvin < *limit;

    if (watch.raised) {
        // While raised, the extreme follows the farthest reading, which is the highest for high
        // and the lowest for low.
        if (high ? kelvin > record.extremeValue : kelvin < record.extremeValue) {
            record.extremeValue = kelvin;
            record.extremeTime = seconds;
            record.extremeStamp = stamp;
        }
        // With high 280 K and hysteresis 0.5 K, 279.7 K keeps the alarm raised and 279.5 K clears
        // it.
        const bool backInside = high ? kelvin <= *limit - m_limits.hysteresis : kelvin >= *limit + m_limits.hysteresis;
        if (backInside) {
            watch.raised = false;
            record.end = seconds;
            record.endStamp = stamp;
            events->append(AlarmEvent::Type::Cleared, record);
        }
        return;
    }
    if (!beyond) {
        // Back inside before the delay was over: that crossing never counted.
        watch.pending = false;
        return;
    }
    // A new crossing replaces the record, dropping the previous alarm on this limit, which the
    // caller has already received in its events.
    if (!watch.pending) {
        watch.pending = true;
        record = AlarmRecord();
        record.kind = kind;
        record.limit = *limit;
        record.firstValue = record.extremeValue = kelvin;
        record.start = record.extremeTime = seconds;
        record.startStamp = record.extremeStamp = stamp;
    } else if (high ? kelvin > record.extremeValue : kelvin < record.extremeValue) {
        record.extremeValue = kelvin;
        record.extremeTime = seconds;
        record.extremeStamp = stamp;
    }
    // With delay 0, the first reading beyond the limit raises at once, since 0 >= -1e-6.
    if (seconds - record.start >= m_limits.delaySeconds - delayTolerance) {
        watch.pending = false;
        watch.raised = true;
        record.raised = seconds;
        record.raisedStamp = stamp;
        events->append(AlarmEvent::Type::Raised, record);
    }
}

AlarmEvaluator::Events AlarmEvaluator::setLinkState(double seconds, LinkState state, qint64 stamp)
{
    Events events;
    m_linkState = state;
    const bool lost = state == LinkState::Disconnected;
    const bool disconnectedHolds = m_limits.disconnected && lost;
    // With stale watched and disconnected not, a Disconnected state makes stale hold; with both
    // watched, only disconnected holds.
    const bool staleHolds = m_limits.stale && (state == LinkState::Stale || (lost && !m_limits.disconnected));
    // The ending alarm first: stale turning into disconnected clears the one before it raises the other.
    if (!staleHolds)
        setCondition(AlarmKind::Stale, false, seconds, stamp, &events);
    if (!disconnectedHolds)
        setCondition(AlarmKind::Disconnected, false, seconds, stamp, &events);
    // These two calls can only raise: a watch that should be clear was cleared above, and
    // setCondition skips any watch already in the wanted state.
    setCondition(AlarmKind::Stale, staleHolds, seconds, stamp, &events);
    setCondition(AlarmKind::Disconnected, disconnectedHolds, seconds, stamp, &events);
    return events;
}

void AlarmEvaluator::setCondition(AlarmKind kind, bool holds, double seconds, qint64 stamp, Events *events)
{
    Watch &watch = m_watches[size_t(kind)];
    // Repeating the same state is a no-op, so repeated calls add no events.
    if (holds == watch.raised)
        return;
    AlarmRecord &record = watch.record;
    watch.raised = holds;
    if (holds) {
        // A link-state record keeps NaN for limit and values; only its times and stamps are set.
        record = AlarmRecord();
        record.kind = kind;
        record.start = record.raised = seconds;
        record.startStamp = record.raisedStamp = stamp;
        events->append(AlarmEvent::Type::Raised, record);
    } else {
        record.end = seconds;
        record.endStamp = stamp;
        events->append(AlarmEvent::Type::Cleared, record);
    }
}

QVector<AlarmRecord> AlarmEvaluator::raisedAlarms() const
{
    QVector<AlarmRecord> raised;
    // Walks the watches in index order, so High and Low come before Stale and Disconnected.
    for (const Watch &watch : m_watches) {
        if (watch.raised)
            raised.append(watch.record);
    }
    return raised;
}
