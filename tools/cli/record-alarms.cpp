/*
 * Ties one port's LiveAlarmWatch to the places its events go. The constructor builds the watch,
 * and an AlarmProgram when settings name one, then prints the limits once. Each event from the
 * watch is printed, appended to the alarm log and handed to the program; each state change goes to
 * the broker once setPublisher has given one. The job asks isIdle() and waits for idle() before
 * ending, and addTo() puts the tallies and failures into the summary.
 */
#include "record-alarms.h"

#include "alarm-log.h"
#include "alarm-program.h"
#include "cli.h"
#include "mqtt-publisher.h"
#include "record-summary.h"

// The watch is a child of this object and goes with it; the alarm log is not owned here.
RecordAlarms::RecordAlarms(const QString &port, const QString &serial, const AlarmLimitsText &limits,
                           const RecordSettings &settings, AlarmLog *log, const QElapsedTimer *clock, QObject *parent)
    : QObject(parent), port(port), live(new LiveAlarmWatch(limits.limits, clock, this)), log(log)
{
    live->setInstrument(serial, port);
    connect(live, &LiveAlarmWatch::alarmEvent, this, &RecordAlarms::alarmEvent);
    connect(live, &LiveAlarmWatch::stateChanged, this, &RecordAlarms::publishState);
    if (!settings.alarmProgram.isEmpty()) {
        // The first word is the program, the rest its arguments.
        program = new AlarmProgram(settings.alarmProgram.first(), settings.alarmProgram.mid(1),
                                   settings.alarmProgramTimeoutMs, port, this);
        connect(program, &AlarmProgram::idle, this, &RecordAlarms::idle);
    }
    // Stated once, in kelvin, with what degrees Celsius were converted to.
    QString text = QStringLiteral("%1: alarms for %2: %3").arg(port, serial, limits.limits.describe());
    if (!limits.conversions.isEmpty())
        text += QStringLiteral(" (%1)").arg(limits.conversions.join(QStringLiteral(", ")));
    Output::message(text);
}

void RecordAlarms::setPublisher(MqttPublisher *mqtt)
{
    publisher = mqtt;
    // The present state goes out at once, so the broker has one before the first change.
    publishState();
}

QString RecordAlarms::alarmTopic() const
{
    return publisher ? publisher->topic(QStringLiteral("alarm")) : QString();
}

bool RecordAlarms::isIdle() const
{
    // Without a program, always idle.
    return !program || program->isIdle();
}

void RecordAlarms::alarmEvent(const AlarmLogEntry &entry)
{
    const QString text = QStringLiteral("%1: %2 %3").arg(port, entry.serial, describeAlarmEvent(entry));
    if (entry.event == AlarmEventType::Raised)
        Output::warning(text);
    else
        Output::message(text);
    if (log) {
        const Status logged = log->append(entry);
        if (!logged) {
            // Only the first failure's text is kept for the summary; each failure is still warned
            // of.
            if (unlogged++ == 0)
                firstLogError = logged.text();
            Output::warning(QStringLiteral("%1: the alarm event is not in the alarm log: %2").arg(port, logged.text()));
        }
    }
    // The program runs for every event, raises and clears alike, after the log has been tried.
    if (program)
        program->run(entry);
}

void RecordAlarms::publishState()
{
    if (publisher)
        publisher->publishRetained(alarmTopic(), mqttAlarmPayload(live->state()));
}

void RecordAlarms::addTo(RecordSummary *summary, QStringList *problems) const
{
    summary->watchingAlarms = true;
    // Always four entries, in this order.
    for (const AlarmKind kind : {AlarmKind::High, AlarmKind::Low, AlarmKind::Stale, AlarmKind::Disconnected}) {
        const LiveAlarmWatch::Tally tally = live->tally(kind);
        summary->alarms.append({alarmKindName(kind), tally.count, tally.seconds, tally.raised});
    }
    if (log)
        summary->counts.append({QStringLiteral("alarmLogUnwritten"), unlogged});
    if (program)
        summary->counts.append({QStringLiteral("alarmProgramFailed"), program->failures()});
    // unlogged only grows while a log exists, so log is not null here.
    if (unlogged > 0)
        problems->append(QStringLiteral("%1 alarm events could not be written to %2 (the first: %3)")
                             .arg(unlogged)
                             .arg(log->fileName(), firstLogError));
}
