// The program record --on-alarm runs for one instrument's alarm events: without a shell, with the event in its
// environment (THERMAVIK_EVENT, THERMAVIK_ALARM, ...), one run at a time, the next events waiting in order (up to
// queueLimit; beyond that the oldest waiting one is left out and said so). A run that outlasts the time-out is
// killed with every process it started. Its exit status and standard error are logged; its standard output is
// not read. The event loop, and so the readings, never wait for it.
#pragma once

#include "alarm-log-entry.h"

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQueue>
#include <QStringList>

class QTimer;

class AlarmProgram : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultTimeoutMs = 30000;
    static constexpr int queueLimit = 16;
    // Of a run's standard error, this much is logged.
    static constexpr int errorOutputLimit = 4096;

    AlarmProgram(const QString &program, const QStringList &arguments, int timeoutMs, const QString &port,
                 QObject *parent = nullptr);
    ~AlarmProgram() override;

    // Runs the program for the event now, or once the runs before it are over.
    void run(const AlarmLogEntry &entry);
    bool isIdle() const { return !process && waiting.isEmpty(); }
    // Runs that failed (did not start, ended with another status than 0 or by a signal, were killed) and events
    // left out of a full queue.
    int failures() const { return failed; }

    // The event as the program gets it: the caller's environment and the THERMAVIK_ variables.
    static QProcessEnvironment environment(const AlarmLogEntry &entry);

signals:
    // The last run is over and no event waits.
    void idle();

private:
    void startNext();
    void ended(int exitCode, QProcess::ExitStatus status);
    void startFailed(QProcess::ProcessError error);
    void timedOut();
    // Logs how the run ended, with its standard error, and goes on with the next event.
    void report(const QString &outcome, bool failure);
    QString runName() const;

    const QString program;
    const QStringList arguments;
    const int timeoutMs;
    const QString port;
    QQueue<AlarmLogEntry> waiting;
    // The run under way and its event.
    QProcess *process = nullptr;
    AlarmLogEntry current;
    QTimer *timer;
    QByteArray errorOutput;
    qint64 errorOutputLeft = 0;
    bool killed = false;
    int failed = 0;
};
