// What a record run is to do, as its command line says, and what the ports' jobs of one run share.
#pragma once

#include "alarm-limits.h"
#include "mqtt-publisher.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

class AlarmLog;
class ProgressDisplay;
class QThreadPool;

struct RecordSettings
{
    QStringList ports;
    QString output;
    // The output names a folder: one file per serial number in it.
    bool folder = false;
    QString format;
    qint64 count = 0;
    int durationMs = 0;
    bool json = false;
    // No line per reading: a service's journal keeps the results, the messages and a health line.
    bool quiet = false;
    int healthMs = 0;
    bool force = false;
    // A fixed time for the stale-instrument watchdog; 0 for StaleWatch's rule.
    int staleAfterMs = 0;
    // The automatic output period to switch the instruments to; 0 leaves it as it is.
    int periodMs = 0;
    bool mqtt = false;
    MqttUrl mqttUrl;
    QString mqttCaFile;
    int mqttQueue = MqttPublisher::defaultQueueLimit;
    int mqttKeepAliveSeconds = MqttPublisher::defaultKeepAliveSeconds;
    // How long a lost or missing port is waited for; 0 for ever.
    int reconnectTimeoutMs = 0;
    // --alarm: limits for the instrument with that serial number, or for every one that has none of its own.
    QVector<AlarmLimitsText> alarms;
    QString alarmLog;
    // --on-alarm: the program and its arguments; empty for none.
    QStringList alarmProgram;
    int alarmProgramTimeoutMs = 0;
    // --ha-discovery: the prefix of the discovery topics; empty for none.
    QString haDiscoveryPrefix;

    // The limits for the instrument with that serial number; null when none apply.
    const AlarmLimitsText *alarmsFor(const QString &serial) const;
};

struct RecordShared
{
    // The files taken so far: two instruments with one serial number must not share a file.
    QSet<QString> files;
    // Where the workbooks are built, at most one per core at a time, beside the event loop that takes the
    // other instruments' readings.
    QThreadPool *builds = nullptr;
    // Where the files are synced, so that the event loop never waits for the disk.
    QThreadPool *syncs = nullptr;
    ProgressDisplay *buildProgress = nullptr;
    // The alarm log of every port, with --alarm-log.
    AlarmLog *alarmLog = nullptr;
};
