// The record subcommand: readings to files in the window's formats, to standard output and to MQTT.
#include "cli.h"

#include "alarm-log.h"
#include "build-signals.h"
#include "record-alarm-options.h"
#include "record-job.h"
#include "record-options.h"
#include "recording-session.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>

namespace {

// From this many ports on, the event loop naps this long before it waits: a wake-up costs a look at every port's
// and broker connection's descriptor, so one wake-up then serves what arrived during the nap instead of one per
// reading (for 128 instruments the nap saves two thirds of the CPU time). A reading waits at most the nap, less than a
// USB serial adapter's own latency, before it is handled and stamped.
constexpr int napFromPorts = 8;
constexpr unsigned long loopNapUs = 10000;

// A missing folder is made, as a new run's folder often is: false, after the message, when it cannot be. Only once
// the command is known to be right.
bool makeOutputFolder(const RecordSettings &settings)
{
    const QString folder = settings.folder ? settings.output : QFileInfo(settings.output).path();
    if (QFileInfo(folder).isDir())
        return true;
    // No usage error: what keeps a folder from being made (a disk not mounted yet, its permissions) may pass, and
    // a service restarts only after a failure.
    QString error;
    if (!makeFolder(folder, &error)) {
        Output::warning(QStringLiteral("thermavik-cli: record: cannot make the folder %1 (%2)").arg(folder, error));
        return false;
    }
    Output::message(QStringLiteral("thermavik-cli: made the folder %1").arg(folder));
    return true;
}

int record(const RecordSettings &settings)
{
    QThreadPool builds;
    builds.setMaxThreadCount(QThread::idealThreadCount());
    QThreadPool syncs;
    syncs.setMaxThreadCount(RecordingSession::syncPoolThreads);
    ProgressDisplay buildProgress(settings.ports);
    RecordShared shared;
    shared.builds = &builds;
    shared.syncs = &syncs;
    shared.buildProgress = &buildProgress;
    AlarmLog alarmLog;
    if (!settings.alarmLog.isEmpty()) {
        const Status opened = alarmLog.open(settings.alarmLog);
        if (!opened) {
            Output::warning(QStringLiteral("thermavik-cli: record: %1").arg(opened.text()));
            return ExitFailure;
        }
        shared.alarmLog = &alarmLog;
    }
    // Declared after the pools: the jobs' sessions wait for their builds and syncs when owner goes, before the
    // pools do.
    QObject owner;
    QVector<PortJob *> jobs;
    QVector<RecordJob *> recordJobs;
    for (const QString &port : settings.ports) {
        auto *job = new RecordJob(port, jobs.size(), settings, &shared);
        job->setParent(&owner);
        jobs << job;
        recordJobs << job;
    }
    if (settings.ports.size() >= napFromPorts) {
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &owner,
                         [] { QThread::usleep(loopNapUs); });
    }
    // A signal ends the recordings; one while workbooks are built follows the rule of every build.
    BuildSignals buildSignals;
    const auto building = [&recordJobs] {
        int count = 0;
        for (const RecordJob *job : qAsConst(recordJobs))
            count += job->isBuilding() ? 1 : 0;
        return count;
    };
    const auto stop = [&] {
        const bool duringBuilds = building() > 0;
        for (PortJob *job : qAsConst(jobs)) {
            if (!job->isFinished())
                job->interrupt();
        }
        // The workbooks to finish are also those of recordings this signal has just ended.
        if (duringBuilds && buildSignals.signalled(building())) {
            for (RecordJob *job : qAsConst(recordJobs))
                job->leaveBuild();
        }
    };
    return runJobs(jobs, settings.json, stop);
}

} // namespace

int recordCommand(const QStringList &commandLine)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("record");
    QStringList arguments = commandLine;
    QStringList alarmProgram;
    if (const std::optional<UsageError> error = RecordAlarmOptions::prepare(&arguments, &alarmProgram))
        return Output::usageError(command, error->text);
    RecordOptions::add(parser);
    const int parsed = parseCommandLine(command, QString::fromLatin1(RecordOptions::synopsis),
                                        QString::fromLatin1(RecordOptions::description), parser, arguments);
    if (parsed >= 0)
        return parsed;
    if (RecordOptions::listFormats(parser)) {
        for (const QString &name : RecordOptions::folderFormats())
            Output::line(name);
        return ExitSuccess;
    }
    const std::variant<RecordSettings, UsageError> read = RecordOptions::read(parser, alarmProgram);
    if (const auto *error = std::get_if<UsageError>(&read))
        return Output::usageError(command, error->text);
    const RecordSettings &settings = std::get<RecordSettings>(read);
    if (!makeOutputFolder(settings))
        return ExitFailure;
    return record(settings);
}
