/*
 * Runs the alarm program once for each queued alarm event, one process at a time, without blocking
 * the event loop. run() queues the event and starts a run only when none is under way. startNext()
 * takes the oldest waiting event, builds its environment, starts the process and arms the
 * single-shot timer. A run ends through ended(), or through startFailed() when it cannot start;
 * both go through report(), which logs the outcome and calls startNext() again, so the chain goes
 * on until the queue is empty and idle() is emitted.
 */
#include "alarm-program.h"

#include "cli.h"
#include "iso-timestamp.h"

#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <unistd.h>

namespace {

// The run leads a process group of its own, so that a time-out ends whatever it started too (a script's mail
// client, a curl), and a stop signal for the tool's group does not reach it before the tool decides.
class GroupLeaderProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    // setsid() in the child makes its pid its process group id, which the negative pid given to
    // kill() relies on.
    void setupChildProcess() override { ::setsid(); }
};

// NaN marks a value the event does not have and becomes an empty variable; other values get three
// decimals, so 21.5 gives "21.500".
QString number(double value)
{
    return std::isnan(value) ? QString() : QString::number(value, 'f', 3);
}

// A null time likewise gives an empty variable.
QString time(const QDateTime &stamp)
{
    return stamp.isNull() ? QString() : isoTimestamp(stamp);
}

} // namespace

AlarmProgram::AlarmProgram(const QString &program, const QStringList &arguments, int timeoutMs, const QString &port,
                           QObject *parent)
    : QObject(parent), program(program), arguments(arguments), timeoutMs(timeoutMs), port(port), timer(new QTimer(this))
{
    // There is one time-out per run: startNext() starts the timer for each run and report() stops
    // it.
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &AlarmProgram::timedOut);
}

AlarmProgram::~AlarmProgram()
{
    // A run still going when the tool ends is not left behind.
    if (process && process->state() != QProcess::NotRunning) {
        ::kill(-pid_t(process->processId()), SIGKILL);
        // The wait is bounded so that ending the tool cannot hang on the process.
        process->waitForFinished(1000);
    }
}

QProcessEnvironment AlarmProgram::environment(const AlarmLogEntry &entry)
{
    // It starts from the tool's own environment so that PATH and the like reach the program; the
    // THERMAVIK_ values replace any of the same name.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const auto set = [&environment](const char *name, const QString &value) {
        environment.insert(QLatin1String(name), value);
    };
    set("THERMAVIK_EVENT", alarmEventName(entry.event));
    set("THERMAVIK_ALARM", alarmKindName(entry.kind));
    set("THERMAVIK_SERIAL", entry.serial);
    set("THERMAVIK_PORT", entry.port);
    set("THERMAVIK_VALUE", number(entry.value));
    set("THERMAVIK_LIMIT", number(entry.limit));
    set("THERMAVIK_FIRST", number(entry.first));
    set("THERMAVIK_EXTREME", number(entry.extreme));
    set("THERMAVIK_TIME", time(entry.time));
    set("THERMAVIK_START", time(entry.start));
    set("THERMAVIK_END", time(entry.end));
    set("THERMAVIK_DURATION", number(entry.durationSeconds));
    set("THERMAVIK_MESSAGE", QStringLiteral("%1: %2").arg(alarmEventSubject(entry), describeAlarmEvent(entry)));
    // PERSON and COMMENT are set only for acknowledgements; for other events they are there only
    // if the tool's own environment has them.
    if (entry.event == AlarmEventType::Acknowledged) {
        set("THERMAVIK_PERSON", entry.person);
        set("THERMAVIK_COMMENT", entry.comment);
    }
    return environment;
}

void AlarmProgram::run(const AlarmLogEntry &entry)
{
    waiting.enqueue(entry);
    // With 16 waiting, the 17th event pushes out the oldest waiting one (never the running one,
    // which is in current), and the dropped event counts as a failure.
    if (waiting.size() > queueLimit) {
        const AlarmLogEntry left = waiting.dequeue();
        ++failed;
        Output::warning(QStringLiteral("%1: %2 alarm events wait for the alarm program %3; the oldest (%4 %5) is "
                                       "left out")
                            .arg(port)
                            .arg(queueLimit)
                            .arg(program, alarmKindName(left.kind), alarmEventName(left.event)));
    }
    // A non-null process means a run is under way, and its report() will start the next one.
    if (!process)
        startNext();
}

QString AlarmProgram::runName() const
{
    return QStringLiteral("%1: the alarm program %2 (%3 %4)")
        .arg(port, program, alarmKindName(current.kind), alarmEventName(current.event));
}

void AlarmProgram::startNext()
{
    // Since run() only calls this with a non-empty queue, idle() comes from the call at the end of
    // report().
    if (waiting.isEmpty()) {
        emit idle();
        return;
    }
    current = waiting.dequeue();
    // Per-run state is reset so that the last run's standard error, overflow count and kill flag
    // do not carry over.
    errorOutput.clear();
    errorOutputLeft = 0;
    killed = false;
    process = new GroupLeaderProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment(current));
    // Standard input is the null device so the program cannot block reading, and standard output
    // is discarded so it cannot fill a pipe nobody reads.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray more = process->readAllStandardError();
        // With 4000 bytes held and 300 arriving, room is 96: 96 bytes are kept and 204 are counted
        // as not shown.
        const int room = qMax(0, errorOutputLimit - errorOutput.size());
        errorOutput += more.left(room);
        errorOutputLeft += qMax(0, more.size() - room);
    });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &AlarmProgram::ended);
    connect(process, &QProcess::errorOccurred, this, &AlarmProgram::startFailed);
    // The timer starts before the process, so the time-out also covers start-up.
    timer->start(timeoutMs);
    process->start();
}

void AlarmProgram::startFailed(QProcess::ProcessError error)
{
    // The other errors come with the end of the run, which finished() reports.
    if (error != QProcess::FailedToStart)
        return;
    // A failed start brings no finished(), so it is reported here; otherwise the queue would
    // stall.
    report(QStringLiteral("could not be started: %1").arg(process->errorString()), true);
}

void AlarmProgram::timedOut()
{
    // A time-out that comes after the process has already ended is ignored.
    if (!process || process->state() == QProcess::NotRunning)
        return;
    killed = true;
    ::kill(-pid_t(process->processId()), SIGKILL);
}

void AlarmProgram::ended(int exitCode, QProcess::ExitStatus status)
{
    if (killed) {
        // killed is checked before the exit status because the SIGKILL also gives CrashExit. A
        // timeoutMs of 30000 shows as "30 s".
        report(QStringLiteral("did not end within %1 s and was killed").arg(timeoutMs / 1000.0), true);
        return;
    }
    if (status == QProcess::CrashExit) {
        report(QStringLiteral("was ended by a signal"), true);
        return;
    }
    // Exit status 0 is logged as a message; any other status is logged as a warning.
    report(QStringLiteral("ended with status %1").arg(exitCode), exitCode != 0);
}

void AlarmProgram::report(const QString &outcome, bool failure)
{
    timer->stop();
    // Standard error not yet delivered through readyRead is read now, still up to the cap.
    errorOutput += process->readAllStandardError().left(qMax(0, errorOutputLimit - errorOutput.size()));
    // The process is disconnected first so that no later signal from it reaches this object once
    // process is null.
    process->disconnect(this);
    process->deleteLater();
    process = nullptr;
    if (failure)
        ++failed;
    const auto log = failure ? &Output::warning : &Output::message;
    log(runName() + QLatin1Char(' ') + outcome);
    const QString text = QString::fromUtf8(errorOutput).trimmed();
    if (!text.isEmpty()) {
        for (const QString &line : text.split(QLatin1Char('\n')))
            log(QStringLiteral("%1: alarm program: %2").arg(port, line.trimmed()));
    }
    if (errorOutputLeft > 0)
        log(QStringLiteral("%1: alarm program: (%2 more bytes of its standard error not shown)")
                .arg(port)
                .arg(errorOutputLeft));
    // This goes on with the next waiting event, or emits idle().
    startNext();
}
