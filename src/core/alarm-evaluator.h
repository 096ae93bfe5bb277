// AlarmEvaluator: decides when an instrument's readings and link raise and clear alarms, by its limits, for the
// live alarms of the window and the tool and for the excursions of a report alike. The caller feeds each
// reading and each change of the link's state with the time of a clock that never goes back (a recording
// session's monotonic clock, a recording's seconds since start), and gets back what that raised or cleared.
// Wall-clock time plays no part: a change of zone or of the system clock moves nothing. Each call may carry a
// stamp of the caller's (such as the wall-clock milliseconds to show), kept in the records and never computed
// with.
#pragma once

#include "alarm-limits.h"

#include <QString>
#include <QVector>

#include <array>
#include <cmath>
#include <limits>

enum class AlarmKind { High, Low, Stale, Disconnected };
// "high", "low", "stale", "disconnected".
QString alarmKindName(AlarmKind kind);

enum class LinkState { Live, Stale, Disconnected };

// One alarm from its start to its end: a limit crossing or a link state.
struct AlarmRecord
{
    AlarmKind kind = AlarmKind::High;
    // The limit crossed, in kelvin; NaN for a link state.
    double limit = std::numeric_limits<double>::quiet_NaN();
    // The first reading beyond the limit, and the farthest beyond (the highest for a high limit, the lowest for
    // a low one) until the end; NaN for a link state.
    double firstValue = std::numeric_limits<double>::quiet_NaN();
    double extremeValue = std::numeric_limits<double>::quiet_NaN();
    double extremeTime = 0.0;
    // The first reading beyond the limit (or the change of state); the reading at which the delay had passed
    // and the alarm was raised; the reading back inside by the hysteresis (or the change back), NaN until then.
    double start = 0.0;
    double raised = 0.0;
    double end = std::numeric_limits<double>::quiet_NaN();
    // The caller's stamps of those moments.
    qint64 startStamp = 0;
    qint64 raisedStamp = 0;
    qint64 endStamp = 0;
    qint64 extremeStamp = 0;

    bool isCleared() const { return !std::isnan(end); }
    // From the start to the end, or to `now` while it lasts.
    double duration(double now) const { return (isCleared() ? end : now) - start; }
};

struct AlarmEvent
{
    enum class Type { Raised, Cleared };
    Type type = Type::Raised;
    AlarmRecord record;
};

class AlarmEvaluator
{
public:
    // What one call raised and cleared, in the order it happened; a reading can clear one limit's alarm and raise
    // the other's, a change of the link's state end one state's alarm and begin the other's.
    class Events
    {
    public:
        static constexpr int capacity = 2;
        int size() const { return m_count; }
        bool isEmpty() const { return m_count == 0; }
        const AlarmEvent &operator[](int index) const { return m_events[size_t(index)]; }
        const AlarmEvent *begin() const { return m_events.data(); }
        const AlarmEvent *end() const { return m_events.data() + m_count; }
        void append(AlarmEvent::Type type, const AlarmRecord &record);

    private:
        std::array<AlarmEvent, capacity> m_events{};
        int m_count = 0;
    };

    explicit AlarmEvaluator(const AlarmLimits &limits = AlarmLimits());

    const AlarmLimits &limits() const { return m_limits; }
    // One reading: kelvin at `seconds`. A reading that is no number is ignored.
    Events feed(double seconds, double kelvin, qint64 stamp = 0);
    // Whether feed() would keep this reading's stamp in a record: a crossing begins or goes on, or a raised
    // alarm reaches a new extreme or ends. Otherwise feed() does not look at the stamp, so that a caller whose
    // stamps cost something to compute (a local time's zone lookup) computes them only for these readings.
    bool keepsStampOf(double kelvin) const;
    // The link's state from `seconds` on. "stale" counts while the link is stale, and also while it is lost
    // when "disconnected" is not watched (a lost link is no less silent); "disconnected" while it is lost.
    // Readings keep their limits' alarms as they are while none arrive.
    Events setLinkState(double seconds, LinkState state, qint64 stamp = 0);
    LinkState linkState() const { return m_linkState; }

    // The alarms raised and not cleared, limits first.
    QVector<AlarmRecord> raisedAlarms() const;
    bool isRaised(AlarmKind kind) const { return m_watches[size_t(kind)].raised; }

private:
    struct Watch
    {
        // Beyond the limit since record.start, the delay not yet over.
        bool pending = false;
        bool raised = false;
        AlarmRecord record;
    };

    void feedLimit(AlarmKind kind, double seconds, double kelvin, qint64 stamp, Events *events);
    void setCondition(AlarmKind kind, bool holds, double seconds, qint64 stamp, Events *events);

    AlarmLimits m_limits;
    LinkState m_linkState = LinkState::Live;
    std::array<Watch, 4> m_watches{};
};
