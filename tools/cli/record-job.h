// One port's recording: the instrument's readings to its file, standard output and the broker, riding out a lost
// port, until the duration or count is reached or the run is stopped; then the workbook and the broker's last
// readings are waited for and the summary given.
#pragma once

#include "cli.h"
#include "record-settings.h"
#include "status.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QStringList>

#include <future>

class AutomaticOutput;
class MqttPublisher;
class PortReconnector;
class QTimer;
class RecordAlarms;
class RecordingSession;
class StaleWatch;

class RecordJob : public PortJob
{
public:
    // The job's states. Only enter() changes the state, and only by a move the job makes (isMove() in the source).
    enum class State {
        // For the instrument to identify itself (and for its port to appear, when it was missing).
        Waiting,
        Recording,
        // The port is lost and awaited; the recording goes on when the same instrument is back.
        Away,
        // Stopped: the workbook and the broker's last readings are waited for.
        Ending,
        // The port's work is over: the summary given, or the failure before the recording began.
        Ended,
    };

    RecordJob(const QString &port, int index, const RecordSettings &settings, RecordShared *shared);

    void interrupt() override { stopRecording(); }
    void stopRecording();
    bool isBuilding() const;
    // A second signal during the builds: the workbook stays unbuilt, its rows in the ".tmp".
    void leaveBuild();

protected:
    void instrumentIdentified() override;
    void portLost(const QString &reason) override;
    void openFailed(const QString &errorText) override;
    bool awaitingPort() const override;

private:
    // The one place where the state changes: refuses a move the job does not make, logs the others.
    void enter(State next);
    // What entering a state does.
    void beginRecording();
    void resumeRecording();
    void rideOutLoss();
    void endRecording();

    bool startSession();
    bool startPublisher();
    void publishDiscovery();
    PortReconnector *watcher();
    void reconnected(const QString &name, qint64 awayMs);
    void reconnectTimedOut();
    void reading(double kelvin);
    void printReading(const QDateTime &stamp, double seconds, double kelvin);
    void staleChanged(bool stale);
    void reportHealth();
    void endPart();
    void done();
    // The problems of the recording's end that fail the port: readings unwritten, dropped or undelivered.
    void addEndProblems(qint64 unwritten);

    State state = State::Waiting;
    const int index;
    const RecordSettings &settings;
    RecordShared *shared;
    MqttPublisher *publisher = nullptr;
    StaleWatch *staleWatch;
    QTimer *healthTimer;
    QTimer *durationTimer;
    QElapsedTimer sinceReading;
    // The session's clock for "Seconds since start", which also bounds --duration.
    QElapsedTimer runClock;
    RecordingSession *session = nullptr;
    PortReconnector *reconnector = nullptr;
    AutomaticOutput *automaticOutput = nullptr;
    // With --alarm limits for this instrument.
    RecordAlarms *alarms = nullptr;
    // When the port went, while it is away.
    QDateTime lostAt;
    int losses = 0;
    // The parts of the end still awaited: the workbook's build, the broker's last readings.
    int pendingEnds = 0;
    QString serial;
    QString fileName;
    QStringList problems;
    // Said once, with the build's first percent.
    bool buildAnnounced = false;
    bool buildLeft = false;
    // The readings the file held before this run.
    std::future<StatusOr<qint64>> countBefore;
    qint64 seen = 0;
    qint64 lastSilenceMs = 0;
    int stalePeriods = 0;
};
