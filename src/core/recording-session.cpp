#include "recording-session.h"

#include "library-messages.h"
#include "logging.h"
#include "write-probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <functional>

// What the worker thread and the session share. The worker writes the result before it releases done, and the
// session reads it only after that.
struct RecordingSession::Build
{
    QString fileName;
    // The ".tmp" stays the ended recording's until its workbook is built.
    std::unique_ptr<RecordingLock> tmpLock;
    StatusOr<WorkbookResult> result = WorkbookResult::NoData;
    std::atomic<bool> cancel{false};
    QSemaphore done;
};

struct RecordingSession::PendingSync
{
    std::unique_ptr<DetachedSync> sync;
    Status status;
    bool gone = false;
    bool movedAway = false;
    QSemaphore done;
};

namespace {

// Builds on a pool's thread and hands progress and the end back through the two callbacks.
class BuildTask : public QRunnable
{
public:
    BuildTask(std::shared_ptr<RecordingSession::Build> build, std::function<void(int)> progress,
              std::function<void()> finished)
        : build(std::move(build)), progress(std::move(progress)), finished(std::move(finished))
    {
    }

    void run() override
    {
        // The event loop of the thread that asked comes first on a busy machine; the build only takes longer.
        QThread::currentThread()->setPriority(QThread::LowPriority);
        build->result = buildRecordingWorkbook(build->fileName, worksheetRowLimit, progress,
                                               build->tmpLock ? WorkbookTmpLock::HeldByCaller : WorkbookTmpLock::Take,
                                               &build->cancel);
        build->tmpLock.reset();
        finished();
        // Last: the session's destructor waits for this, so the session outlives every call above.
        build->done.release();
    }

private:
    std::shared_ptr<RecordingSession::Build> build;
    std::function<void(int)> progress;
    std::function<void()> finished;
};

// Syncs on a pool's thread and hands the end back through the callback, as BuildTask does.
class SyncTask : public QRunnable
{
public:
    SyncTask(std::shared_ptr<RecordingSession::PendingSync> state, std::function<void()> finished)
        : state(std::move(state)), finished(std::move(finished))
    {
    }

    void run() override
    {
        state->status = state->sync->run();
        state->gone = state->sync->wasGone();
        state->movedAway = state->sync->wasMovedAway();
        // Its descriptor is closed here, before the session learns the end: nothing of the file outlives it.
        state->sync.reset();
        finished();
        // Last: the session waits for this before it goes, so it outlives the call above.
        state->done.release();
    }

private:
    std::shared_ptr<RecordingSession::PendingSync> state;
    std::function<void()> finished;
};

const char *stateName(RecordingSession::State state)
{
    switch (state) {
    case RecordingSession::State::Idle:
        return "idle";
    case RecordingSession::State::Recording:
        return "recording";
    case RecordingSession::State::Building:
        return "building";
    }
    return "?";
}

} // namespace

RecordingSession::RecordingSession(QElapsedTimer *clock, QObject *parent)
    : QObject(parent), clock(clock ? clock : &ownClock), syncTimer(new QTimer(this))
{
    syncTimer->setSingleShot(true);
    // A coarse timer may come early, and two syncs would then be less than a second apart.
    syncTimer->setTimerType(Qt::PreciseTimer);
    connect(syncTimer, &QTimer::timeout, this, [this] { syncDueFile(); });
    // Here, on the thread that makes sessions, before a build's thread could print anything.
    LibraryMessageCapture::install();
}

RecordingSession::~RecordingSession()
{
    if (runningSync)
        runningSync->done.acquire();
    if (build)
        build->done.acquire();
}

void RecordingSession::enter(State next)
{
    if (next == current)
        return;
    qCDebug(lcRecording, "session of %s: %s -> %s", qUtf8Printable(name), stateName(current), stateName(next));
    current = next;
}

void RecordingSession::setBuildPool(QThreadPool *buildPool)
{
    pool = buildPool;
}

Status RecordingSession::checkTarget(const QString &fileName, bool replaceWorkbook)
{
    if (fileName.trimmed().isEmpty())
        return Status::invalid(tr("no file name given"));
    // A folder under a workbook's own name is found when the workbook is saved, and the ".tmp" keeps the
    // readings meanwhile; the file that readings go to must be one from the start.
    const QFileInfo target(recordingFilePath(fileName));
    if (target.isDir())
        return Status::invalid(tr("%1 is a folder, not a file").arg(target.filePath()));
    const QFileInfo folder(target.absolutePath());
    if (!folder.isDir())
        return Status::invalid(tr("the folder %1 does not exist").arg(QDir::toNativeSeparators(folder.filePath())));
    if (recordingFormatFor(fileName) == RecordingFormat::Xlsx && QFileInfo(fileName).isFile() && !target.exists() &&
        !replaceWorkbook)
        return Status::invalid(tr("the workbook %1 exists without its %2, which holds its rows: a recording would "
                                  "build it anew with this run's readings only")
                                   .arg(fileName, target.fileName()));
    // Asked of the disk last, once nothing else stands in the way.
    const Status writable = probeWrite(target.filePath());
    if (writable)
        return Status();
    if (target.exists())
        return Status::system(tr("%1 cannot be written: %2").arg(target.filePath(), writable.text()));
    return Status::system(
        tr("the folder %1 cannot be written: %2").arg(QDir::toNativeSeparators(folder.filePath()), writable.text()));
}

Status RecordingSession::start(const QString &fileName, bool replace)
{
    if (current == State::Building)
        return Status::inUse(tr("the workbook %1 is still being built").arg(name));
    const Status target = checkTarget(fileName, replace);
    if (!target)
        return target;
    // A sync of the previous run's file has nothing more to say to this one.
    if (runningSync) {
        runningSync->done.acquire();
        runningSync.reset();
    }
    // The previous run's file, and its lock, go first: the same name may be recorded to again.
    file.reset();
    auto next = std::make_unique<RecordingFile>(fileName);
    const Status locked = next->lockExisting();
    if (!locked)
        return locked;
    file = std::move(next);
    inFile = 0;
    refusedRun = false;
    name = fileName;
    replaceWorkbook = replace;
    tmpCreated = false;
    clock->start();
    enter(State::Recording);
    lastWrite = Status();
    firstFailure = Status();
    written = 0;
    unwritten = 0;
    unsynced = 0;
    syncs = 0;
    sinceSync.start();
    return Status();
}

RecordingSession::Reading RecordingSession::append(double kelvin)
{
    Reading reading;
    reading.stamp = QDateTime::currentDateTime();
    reading.secondsSinceStart = clock->elapsed() / 1000.0;
    if (current != State::Recording)
        return reading;
    bool created = false;
    const bool syncDue = sinceSync.elapsed() >= syncIntervalMs;
    // A kept file is checked before the reading goes to it, so that none goes unseen to a file that is gone. A
    // sync on the pool checks it after the reading instead, and counts what went to a file that is gone. A
    // closed file is looked at before its name is opened again.
    Status appended;
    bool gone = false;
    if (fileHandling == FileHandling::KeptOpen && !syncPool && file->isOpen() && syncDue) {
        const StatusOr<RecordingFileFate> fate = file->fate();
        if (!fate) {
            file->leave();
            inFile = 0;
            gone = true;
            appended = fate.status();
        } else if (fate.value() == RecordingFileFate::MovedAway) {
            leaveMovedFile();
        }
    } else if (!file->isOpen() && file->holdsLock()) {
        followClosedFile();
    }
    if (!gone)
        appended = file->append(reading.stamp, reading.secondsSinceStart, kelvin, &created);
    reading.written = appended.isOk();
    tmpCreated = tmpCreated || created;
    if (!reading.written) {
        // The readings that went to a file no longer under this name since the last check went with it.
        readingsLost(appended, 1 + (gone ? dropUnsynced() : 0));
        if (appended.kind() == Status::Kind::InUse) {
            refusedRun = true;
            emit refused(appended.text());
        }
        return reading;
    }
    ++written;
    ++inFile;
    ++unsynced;
    if (runningSync && file->openCount() == syncedOpen)
        ++writtenToSyncedOpen;
    // The file is synced while it is open for this reading.
    if (syncDue && !syncDueFile(fileHandling == FileHandling::KeptOpen)) {
        reading.written = false;
        return reading;
    }
    if (fileHandling == FileHandling::OpenEachReading) {
        const Status closed = file->close();
        if (!closed) {
            reading.written = false;
            --written;
            unsynced = qMax<qint64>(0, unsynced - 1);
            readingsLost(closed, 1);
            return reading;
        }
    }
    // A running sync's end looks for what came meanwhile.
    if (!runningSync && !syncTimer->isActive())
        armSyncTimer();
    if (!lastWrite) {
        lastWrite = Status();
        emit writeResumed(writeResumedText(filePath()));
    }
    return reading;
}

bool RecordingSession::syncFile(bool nameChecked)
{
    if (!file || unsynced == 0)
        return true;
    const bool kept = fileHandling == FileHandling::KeptOpen && file->isOpen();
    if (kept && !nameChecked) {
        const StatusOr<RecordingFileFate> fate = file->fate();
        if (!fate) {
            file->leave();
            inFile = 0;
            readingsLost(fate.status(), dropUnsynced());
            return false;
        }
        if (fate.value() == RecordingFileFate::MovedAway)
            return leaveMovedFile();
    }
    const Status synced = file->sync();
    if (!synced) {
        file->close();
        readingsLost(synced, dropUnsynced());
        return false;
    }
    unsynced = 0;
    ++syncs;
    sinceSync.start();
    syncTimer->stop();
    return true;
}

bool RecordingSession::syncDueFile(bool nameChecked)
{
    return syncPool && fileHandling == FileHandling::KeptOpen ? startSync() : syncFile(nameChecked);
}

bool RecordingSession::startSync()
{
    if (!file || unsynced == 0 || runningSync)
        return true;
    StatusOr<std::unique_ptr<DetachedSync>> sync = file->detachSync();
    if (!sync) {
        file->close();
        readingsLost(sync.status(), dropUnsynced());
        return false;
    }
    runningSync = std::make_shared<PendingSync>();
    runningSync->sync = std::move(sync).value();
    syncing = unsynced;
    syncedOpen = file->openCount();
    writtenToSyncedOpen = 0;
    syncTimer->stop();
    // The end is handed to this thread's event loop, where it is ignored when stop() took it first.
    std::shared_ptr<PendingSync> state = runningSync;
    auto finished = [this, weak = std::weak_ptr<PendingSync>(state)] {
        QMetaObject::invokeMethod(
            this,
            [this, weak] {
                if (!runningSync || runningSync != weak.lock())
                    return;
                finishSync();
            },
            Qt::QueuedConnection);
    };
    syncPool->start(new SyncTask(std::move(state), finished));
    return true;
}

void RecordingSession::finishSync()
{
    const std::shared_ptr<PendingSync> state = std::move(runningSync);
    state->done.acquire();
    if (state->status) {
        // Readings that came while it ran wait for the next one.
        unsynced -= syncing;
        ++syncs;
        sinceSync.start();
        // Those went to the moved file as well, and are synced there as it is left.
        if (state->movedAway) {
            syncing = 0;
            writtenToSyncedOpen = 0;
            leaveMovedFile();
        }
    } else {
        // What went to a file no longer under its name is gone with it, the readings written while the check
        // ran too; a failed sync loses only what it covered.
        const qint64 lost = syncing + (state->gone ? writtenToSyncedOpen : 0);
        if (state->gone) {
            file->leave();
            inFile = 0;
        } else if (file->openCount() == syncedOpen) {
            file->close();
        }
        unsynced -= lost;
        written -= lost;
        readingsLost(state->status, lost);
    }
    syncing = 0;
    writtenToSyncedOpen = 0;
    if (current == State::Recording)
        armSyncTimer();
}

void RecordingSession::armSyncTimer()
{
    if (unsynced > 0)
        syncTimer->start(int(qMax<qint64>(0, syncIntervalMs - sinceSync.elapsed())));
}

bool RecordingSession::leaveMovedFile()
{
    // A sync on the pool may be about to say the same: its end is taken first.
    if (runningSync)
        finishSync();
    if (!file->isOpen() && !file->holdsLock())
        return true;
    const QString movedTo = file->currentPath();
    if (unsynced > 0) {
        const Status synced = file->sync();
        if (!synced) {
            file->leave();
            inFile = 0;
            readingsLost(synced, dropUnsynced());
            return false;
        }
        unsynced = 0;
        ++syncs;
        sinceSync.start();
    }
    file->leave();
    const qint64 readings = inFile;
    inFile = 0;
    emit fileMovedAway(movedAwayText(filePath(), movedTo, readings, QFileInfo::exists(filePath())));
    return true;
}

void RecordingSession::followClosedFile()
{
    const StatusOr<RecordingFileFate> fate = file->fate();
    if (fate) {
        if (fate.value() == RecordingFileFate::MovedAway)
            leaveMovedFile();
        return;
    }
    file->leave();
    inFile = 0;
    // The window opens the name anew for each reading and goes on in whatever is there, as it always has; a kept
    // file loses what was not synced, as at its checks.
    if (fileHandling == FileHandling::KeptOpen && unsynced > 0)
        readingsLost(fate.status(), dropUnsynced());
}

qint64 RecordingSession::dropUnsynced()
{
    written -= unsynced;
    const qint64 dropped = unsynced;
    unsynced = 0;
    return dropped;
}

void RecordingSession::readingsLost(const Status &failure, qint64 count)
{
    const bool failingBefore = !lastWrite;
    lastWrite = failure;
    if (unwritten == 0)
        firstFailure = failure;
    unwritten += count;
    if (!failingBefore) {
        sinceFailureTold.start();
        emit writeFailed(failure.text());
    } else if (sinceFailureTold.elapsed() >= repeatMs) {
        sinceFailureTold.start();
        emit writeFailed(writeStillFailingText(failure.text(), unwritten));
    }
}

bool RecordingSession::stop()
{
    if (current == State::Recording) {
        if (runningSync)
            finishSync();
        syncFile();
        syncTimer->stop();
        file->close();
        // A file moved away since the last reading is told now.
        if (file->holdsLock())
            followClosedFile();
    }
    // Without a ".tmp" (no reading arrived) there is nothing to build, and one that another recording holds is
    // not this run's to build.
    if (current == State::Building || refusedRun || recordingFormatFor(name) != RecordingFormat::Xlsx ||
        !QFile::exists(filePath())) {
        if (file)
            file->leave();
        if (current == State::Recording)
            enter(State::Idle);
        return false;
    }
    startBuild();
    return true;
}

void RecordingSession::startBuild()
{
    build = std::make_shared<Build>();
    enter(State::Building);
    build->fileName = name;
    build->tmpLock = file ? file->takeLock() : nullptr;
    lastBuildResult = WorkbookResult::NoData;
    if (tmpCreated && !replaceWorkbook && QFileInfo(name).isFile()) {
        // The ".tmp" that held the workbook's rows went away during the run: the workbook stays as it was.
        build->result = Status::system(tr("the workbook %1 was not built again: its %2 was removed during the "
                                          "recording and holds this run's readings only, which stay there")
                                           .arg(name, QFileInfo(filePath()).fileName()));
        build->done.release();
        QMetaObject::invokeMethod(this, &RecordingSession::buildDone, Qt::QueuedConnection);
        return;
    }
    // Progress and the end are handed to this thread's event loop, so receivers see them in order and on the
    // session's thread; the destructor's wait keeps the session alive for every call.
    auto progress = [this](int percent) {
        QMetaObject::invokeMethod(
            this, [this, percent] { emit buildProgress(percent); }, Qt::QueuedConnection);
    };
    auto finished = [this] { QMetaObject::invokeMethod(this, &RecordingSession::buildDone, Qt::QueuedConnection); };
    (pool ? pool : QThreadPool::globalInstance())->start(new BuildTask(build, progress, finished));
}

void RecordingSession::cancelBuild()
{
    if (build)
        build->cancel = true;
}

void RecordingSession::buildDone()
{
    build->done.acquire();
    lastBuildResult = build->result;
    build.reset();
    enter(State::Idle);
    emit buildFinished();
}

QString RecordingSession::writeResumedText(const QString &path)
{
    return tr("writing %1 again, readings were lost meanwhile").arg(path);
}

QString RecordingSession::writeStillFailingText(const QString &error, qint64 lost)
{
    return tr("%1 (still failing: %2 readings lost so far)").arg(error).arg(lost);
}

QString RecordingSession::movedAwayText(const QString &path, const QString &movedTo, qint64 readings, bool nameTaken)
{
    const QString where = movedTo.isEmpty() ? QString() : tr(" to %1").arg(movedTo);
    const QString text = nameTaken ? tr("%1 was moved away%2 (%3 readings are in the moved file); continuing in %1")
                                   : tr("%1 was moved away%2 (%3 readings are in the moved file); continuing in a "
                                        "new %1");
    return text.arg(path, where, QString::number(readings));
}
