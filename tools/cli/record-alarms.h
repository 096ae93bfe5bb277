// One port's alarms in a recording: the live watch on the instrument's readings, silences and losses, and what
// each event brings: a line in the tool's log (a raise is a warning, a clear a notice), a line in the alarm log,
// a run of the alarm program, and the alarm state at the broker. The summary counts the alarms of each kind and
// the seconds they lasted.
#pragma once

#include "live-alarm-watch.h"
#include "record-settings.h"

#include <QJsonObject>
#include <QObject>

class AlarmLog;
class AlarmProgram;
class MqttPublisher;
struct RecordSummary;

class RecordAlarms : public QObject
{
    Q_OBJECT

public:
    // The watch runs on the recording's clock; log is the run's alarm log, or null.
    RecordAlarms(const QString &port, const QString &serial, const AlarmLimitsText &limits,
                 const RecordSettings &settings, AlarmLog *log, const QElapsedTimer *clock, QObject *parent);

    // The alarm state goes to the broker from now on, the present one at once.
    void setPublisher(MqttPublisher *publisher);
    QString alarmTopic() const;

    LiveAlarmWatch *watch() const { return live; }
    // Whether a run of the alarm program is under way or due; idle() when that is over.
    bool isIdle() const;
    // The alarms in the summary, and the events that did not reach the alarm log among its problems.
    void addTo(RecordSummary *summary, QStringList *problems) const;

signals:
    void idle();

private:
    void alarmEvent(const AlarmLogEntry &entry);
    void publishState();

    const QString port;
    LiveAlarmWatch *live;
    AlarmLog *log;
    AlarmProgram *program = nullptr;
    MqttPublisher *publisher = nullptr;
    qint64 unlogged = 0;
    QString firstLogError;
};
