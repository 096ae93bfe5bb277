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

// What the worker thread and the session share. The worker writes result and error before it releases done,
// and the session reads them only after that.
struct RecordingSession::Build
{
    QString fileName;
    // The ".tmp" stays the ended recording's until its workbook is built.
    std::unique_ptr<RecordingLock> tmpLock;
    WorkbookResult result = WorkbookResult::NoData;
    QString error;
    std::atomic<bool> cancel{false};
    QSemaphore done;
};

struct RecordingSession::PendingSync
{
    std::unique_ptr<DetachedSync> sync;
    bool ok = false;
    bool gone = false;
    bool movedAway = false;
    QString error;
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
        build->result = buildRecordingWorkbook(build->fileName, &build->error, worksheetRowLimit, progress,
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
        state->ok = state->sync->run(&state->error);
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

QString RecordingSession::startProblem(const QString &fileName, bool replaceWorkbook)
{
    if (fileName.trimmed().isEmpty())
        return tr("no file name given");
    // A folder under a workbook's own name is found when the workbook is saved, and the ".tmp" keeps the
    // readings meanwhile; the file that readings go to must be one from the start.
    const QFileInfo target(recordingFilePath(fileName));
    if (target.isDir())
        return tr("%1 is a folder, not a file").arg(target.filePath());
    const QFileInfo folder(target.absolutePath());
    if (!folder.isDir())
        return tr("the folder %1 does not exist").arg(QDir::toNativeSeparators(folder.filePath()));
    if (recordingFormatFor(fileName) == RecordingFormat::Xlsx && QFileInfo(fileName).isFile() && !target.exists() &&
        !replaceWorkbook)
        return tr("the workbook %1 exists without its %2, which holds its rows: a recording would build it anew "
                  "with this run's readings only")
            .arg(fileName, target.fileName());
    // Asked of the disk last, once nothing else stands in the way.
    const QString writeError = writeProbeError(target.filePath());
    if (writeError.isEmpty())
        return QString();
    if (target.exists())
        return tr("%1 cannot be written: %2").arg(target.filePath(), writeError);
    return tr("the folder %1 cannot be written: %2").arg(QDir::toNativeSeparators(folder.filePath()), writeError);
}

bool RecordingSession::start(const QString &fileName, bool replace)
{
    lastStartError = current == State::Building ? tr("the workbook %1 is still being built").arg(name)
                                                : startProblem(fileName, replace);
    if (!lastStartError.isEmpty())
        return false;
    // A sync of the previous run's file has nothing more to say to this one.
    if (runningSync) {
        runningSync->done.acquire();
        runningSync.reset();
    }
    // The previous run's file, and its lock, go first: the same name may be recorded to again.
    file.reset();
    auto next = std::make_unique<RecordingFile>(fileName);
    if (!next->lockExisting(&lastStartError))
        return false;
    file = std::move(next);
    inFile = 0;
    refusedRun = false;
    name = fileName;
    replaceWorkbook = replace;
    tmpCreated = false;
    clock->start();
    enter(State::Recording);
    writeFailing = false;
    lastWriteError.clear();
    firstError.clear();
    written = 0;
    unwritten = 0;
    unsynced = 0;
    syncs = 0;
    sinceSync.start();
    return true;
}

RecordingSession::Reading RecordingSession::append(double kelvin)
{
    Reading reading;
    reading.stamp = QDateTime::currentDateTime();
    reading.secondsSinceStart = clock->elapsed() / 1000.0;
    if (current != State::Recording)
        return reading;
    QString error;
    bool created = false;
    const bool syncDue = sinceSync.elapsed() >= syncIntervalMs;
    // A kept file is checked before the reading goes to it, so that none goes unseen to a file that is gone. A
    // sync on the pool checks it after the reading instead, and counts what went to a file that is gone. A
    // closed file is looked at before its name is opened again.
    bool gone = false;
    if (fileHandling == FileHandling::KeptOpen && !syncPool && file->isOpen() && syncDue) {
        switch (file->fate(&error)) {
        case RecordingFileFate::AtItsName:
            break;
        case RecordingFileFate::MovedAway:
            leaveMovedFile();
            break;
        case RecordingFileFate::Gone:
            file->leave();
            inFile = 0;
            gone = true;
            break;
        }
    } else if (!file->isOpen() && file->holdsLock()) {
        followClosedFile();
    }
    reading.written = !gone && file->append(reading.stamp, reading.secondsSinceStart, kelvin, &error, &created);
    tmpCreated = tmpCreated || created;
    if (!reading.written) {
        // The readings that went to a file no longer under this name since the last check went with it.
        readingsLost(error, 1 + (gone ? dropUnsynced() : 0));
        if (file->isInUse()) {
            refusedRun = true;
            emit refused(error);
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
    if (fileHandling == FileHandling::OpenEachReading && !file->close(&error)) {
        reading.written = false;
        --written;
        unsynced = qMax<qint64>(0, unsynced - 1);
        readingsLost(error, 1);
        return reading;
    }
    // A running sync's end looks for what came meanwhile.
    if (!runningSync && !syncTimer->isActive())
        armSyncTimer();
    if (writeFailing) {
        writeFailing = false;
        emit writeResumed(writeResumedText(filePath()));
    }
    return reading;
}

bool RecordingSession::syncFile(bool nameChecked)
{
    if (!file || unsynced == 0)
        return true;
    QString error;
    const bool kept = fileHandling == FileHandling::KeptOpen && file->isOpen();
    if (kept && !nameChecked) {
        switch (file->fate(&error)) {
        case RecordingFileFate::AtItsName:
            break;
        case RecordingFileFate::MovedAway:
            return leaveMovedFile();
        case RecordingFileFate::Gone:
            file->leave();
            inFile = 0;
            readingsLost(error, dropUnsynced());
            return false;
        }
    }
    if (!file->sync(&error)) {
        file->close();
        readingsLost(error, dropUnsynced());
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
    QString error;
    std::unique_ptr<DetachedSync> sync = file->detachSync(&error);
    if (!sync) {
        file->close();
        readingsLost(error, dropUnsynced());
        return false;
    }
    runningSync = std::make_shared<PendingSync>();
    runningSync->sync = std::move(sync);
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
    if (state->ok) {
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
        readingsLost(state->error, lost);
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
    QString error;
    const QString movedTo = file->currentPath();
    if (unsynced > 0) {
        if (!file->sync(&error)) {
            file->leave();
            inFile = 0;
            readingsLost(error, dropUnsynced());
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
    QString error;
    switch (file->fate(&error)) {
    case RecordingFileFate::AtItsName:
        return;
    case RecordingFileFate::MovedAway:
        leaveMovedFile();
        return;
    case RecordingFileFate::Gone:
        file->leave();
        inFile = 0;
        // The window opens the name anew for each reading and goes on in whatever is there, as it always has;
        // a kept file loses what was not synced, as at its checks.
        if (fileHandling == FileHandling::KeptOpen && unsynced > 0)
            readingsLost(error, dropUnsynced());
        return;
    }
}

qint64 RecordingSession::dropUnsynced()
{
    written -= unsynced;
    const qint64 dropped = unsynced;
    unsynced = 0;
    return dropped;
}

void RecordingSession::readingsLost(const QString &error, qint64 count)
{
    lastWriteError = error;
    if (unwritten == 0)
        firstError = error;
    unwritten += count;
    if (!writeFailing) {
        writeFailing = true;
        sinceFailureTold.start();
        emit writeFailed(error);
    } else if (sinceFailureTold.elapsed() >= repeatMs) {
        sinceFailureTold.start();
        emit writeFailed(writeStillFailingText(error, unwritten));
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
    lastBuildError.clear();
    if (tmpCreated && !replaceWorkbook && QFileInfo(name).isFile()) {
        // The ".tmp" that held the workbook's rows went away during the run: the workbook stays as it was.
        build->result = WorkbookResult::Failed;
        build->error = tr("the workbook %1 was not built again: its %2 was removed during the recording and holds "
                          "this run's readings only, which stay there")
                           .arg(name, QFileInfo(filePath()).fileName());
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
    lastBuildError = build->error;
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
