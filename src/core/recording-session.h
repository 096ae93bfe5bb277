// RecordingSession: one recording as the window and the tool run it. It checks the target before it starts,
// keeps the file name and its format, reads the clock of "Seconds since start", appends every reading, holds the
// file against other recorders (RecordingLock), follows a file moved away to a new one under the name, counts
// what was written and lost, tells a failed write at once (again at most once a minute) and its recovery, puts
// the file on the disk at most once a second (a kept file on a pool's thread when given one), and at the end builds an
// XLSX recording's workbook on a worker thread; the front ends only present it.
#pragma once

#include "recording-file.h"
#include "recording-workbook.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

class QThreadPool;
class QTimer;

class RecordingSession : public QObject
{
    Q_OBJECT

public:
    // What append() took and whether it reached the file.
    struct Reading
    {
        QDateTime stamp;
        double secondsSinceStart = 0.0;
        bool written = false;
    };

    // clock is the caller's when given (the window keeps it as its member): start() restarts it and every
    // reading reads it. Without one the session keeps its own.
    explicit RecordingSession(QElapsedTimer *clock = nullptr, QObject *parent = nullptr);
    // Waits for a workbook being built: it is never left half written.
    ~RecordingSession() override;

    // Workbooks are built on pool's threads, so that a pool of one thread per core bounds how many are built
    // at once; without one, on the application's global pool. The pool must outlive the session's builds.
    void setBuildPool(QThreadPool *pool);
    // A kept-open file (FileHandling::KeptOpen) is synced, and its name checked, on pool's threads, so that one
    // event loop serving many instruments never waits for the disk; the result comes back to the session's
    // thread. At most one sync per session runs at a time. Without a pool every sync is made on the session's
    // thread, as the window's always are. Before start(); the pool must outlive the session.
    void setSyncPool(QThreadPool *pool) { syncPool = pool; }
    // The threads such a pool needs: a few syncs at once let the file system put them on the disk together;
    // more would only wait for the same disk.
    static constexpr int syncPoolThreads = 4;

    // How often a lasting write failure is told again.
    static constexpr int writeFailureRepeatMs = 60000;
    // At most this long passes between a reading's write and its sync to the disk, which is all a power cut
    // can take; syncs never come more often.
    static constexpr int syncIntervalMs = 1000;

    // How the file is written. OpenEachReading opens and closes it for every reading, as the window always
    // has. KeptOpen saves those system calls, which count with many instruments, and checks at every sync
    // that the name still leads to the open file: one removed or replaced is a write failure, and the
    // readings written to it since the previous check count as lost. Either way the file is locked for the
    // run, and one moved away (it still has a name) keeps its readings: it is synced and left, fileMovedAway()
    // tells so, and the next reading starts a new file under the name.
    enum class FileHandling { OpenEachReading, KeptOpen };
    // Before start(); OpenEachReading unless set.
    void setFileHandling(FileHandling handling) { fileHandling = handling; }

    // Whether a recording to fileName can start: not without a name, to a folder, to a missing folder, to a
    // workbook without its ".tmp", whose rows a build from a new ".tmp" would lose (unless replaceWorkbook), or to
    // a file or folder that the file system will not let it write, with the system's reason (probeWrite(): a new
    // file is not created, so that it still gets its header from the first reading).
    static Status checkTarget(const QString &fileName, bool replaceWorkbook = false);

    // Starts a run to fileName and restarts the clock; nothing is created before the first reading, but a file
    // that is there already is locked now. Refused for a failed checkTarget(), for a file that another recording
    // holds (naming it), and while the previous run's workbook is built, as the build reads the ".tmp" to its end.
    Status start(const QString &fileName, bool replaceWorkbook = false);
    // Appends one reading taken now. A failed write loses that reading only: the next one tries again.
    Reading append(double kelvin);
    // Ends the run. A sync still running is waited for, and what came after it is synced before the file is
    // closed, so that the counts are final on return. An XLSX recording that has a ".tmp" builds its workbook:
    // buildProgress, then buildFinished. True when a build started.
    bool stop();

    // Stops the workbook being built: it ends soon with buildFinished(), Failed, and leaves the ".tmp" and an
    // earlier workbook as they were, for a build later.
    void cancelBuild();

    // A session records between start() and stop(), and then builds an XLSX recording's workbook until
    // buildFinished(). Only enter() changes the state.
    enum class State { Idle, Recording, Building };
    State state() const { return current; }
    bool isRecording() const { return current == State::Recording; }
    bool isBuilding() const { return current == State::Building; }
    QString fileName() const { return name; }
    // The file readings go to: the name itself, or its ".tmp" for a workbook.
    QString filePath() const { return recordingFilePath(name); }
    // Fails while the last reading was lost, saying why.
    const Status &writeStatus() const { return lastWrite; }
    // This run's readings written (to the file under the name and to any moved away) and lost, and why the first
    // one was lost (success while none was).
    qint64 writtenReadings() const { return written; }
    qint64 unwrittenReadings() const { return unwritten; }
    const Status &firstWriteFailure() const { return firstFailure; }
    // Tests shorten the minute between the reports of a lasting failure.
    void setWriteFailureRepeatInterval(int milliseconds) { repeatMs = milliseconds; }
    // The syncs of this run's file so far, for the tests.
    qint64 syncCount() const { return syncs; }
    // Whether a sync on the pool has not yet been taken back, for the tests.
    bool isSyncing() const { return runningSync != nullptr; }
    // The outcome of the last build, once buildFinished() has been emitted.
    const StatusOr<WorkbookResult> &buildResult() const { return lastBuildResult; }

    // The text that tells a recovery from failed writes.
    static QString writeResumedText(const QString &path);
    // The text that tells again of a failure that lasts.
    static QString writeStillFailingText(const QString &error, qint64 lost);
    // The text that tells of a file moved away, to movedTo when known, holding readings of this run, and of the
    // file that goes on under the name (a new one unless nameTaken).
    static QString movedAwayText(const QString &path, const QString &movedTo, qint64 readings, bool nameTaken);

    // A build's state, shared by the session and the worker thread.
    struct Build;
    // A sync's state, shared in the same way.
    struct PendingSync;

signals:
    // The first lost reading of a run of failures, with the reason; while they last, again at most once a
    // minute, with writeStillFailingText(). A failed sync is told here too, also between readings.
    void writeFailed(const QString &error);
    // Writing works again after readings were lost; text is writeResumedText().
    void writeResumed(const QString &text);
    // The file was moved away with its readings, and recording goes on in a file under the name; text is
    // movedAwayText(). Nothing was lost.
    void fileMovedAway(const QString &text);
    // Another recording holds the file that readings would go to (reason names it): the reading was lost, told
    // by writeFailed() too, and this run must not go on into that file. The front end stops it.
    void refused(const QString &reason);
    // Each percent once, rising; on the session's thread.
    void buildProgress(int percent);
    void buildFinished();

private:
    void enter(State next);
    void startBuild();
    void buildDone();
    // Syncs the file when readings are waiting for it; false (and the loss told) when that fails. A kept file is
    // checked first to be still at its name, unless the caller has just done so.
    bool syncFile(bool nameChecked = false);
    // Syncs a due file: on the sync pool when it has one, else at once.
    bool syncDueFile(bool nameChecked = false);
    // Hands a sync of the kept file to the pool, unless one runs already (its end looks again); false (and the
    // loss told) when the file cannot be opened for it.
    bool startSync();
    // Waits for the running sync and takes its result.
    void finishSync();
    void armSyncTimer();
    // The readings written since the last sync did not stay in the file: they count as lost, not written.
    qint64 dropUnsynced();
    // The file was moved away: what was written to it is synced there, it is left with its lock, and the next
    // reading goes to the name. False (and the loss told) when the sync fails.
    bool leaveMovedFile();
    // Looks, while the file is closed, whether the name still leads to the locked file, and leaves one moved
    // away or gone.
    void followClosedFile();
    void readingsLost(const Status &failure, qint64 count);

    QElapsedTimer ownClock;
    QElapsedTimer *clock;
    QThreadPool *pool = nullptr;
    QThreadPool *syncPool = nullptr;
    QString name;
    State current = State::Idle;
    Status lastWrite;
    Status firstFailure;
    qint64 written = 0;
    qint64 unwritten = 0;
    // Readings written to the file under the name since it was taken.
    qint64 inFile = 0;
    // Another recording held the file this run was to write.
    bool refusedRun = false;
    FileHandling fileHandling = FileHandling::OpenEachReading;
    std::unique_ptr<RecordingFile> file;
    // Readings written since the last sync, which a failed sync loses; the timer syncs them when no reading
    // comes in time to do it.
    qint64 unsynced = 0;
    qint64 syncs = 0;
    QElapsedTimer sinceSync;
    // The sync on the pool, the readings written before it began (which it covers), the file's open it works
    // on and the readings written to that open since (gone with it when the name led elsewhere).
    std::shared_ptr<PendingSync> runningSync;
    qint64 syncing = 0;
    quint64 syncedOpen = 0;
    qint64 writtenToSyncedOpen = 0;
    QTimer *syncTimer;
    int repeatMs = writeFailureRepeatMs;
    QElapsedTimer sinceFailureTold;
    // A workbook is only rebuilt from the ".tmp" that holds its rows: one this run created beside an existing
    // workbook does not (it was removed meanwhile), unless the user chose to replace the workbook.
    bool replaceWorkbook = false;
    bool tmpCreated = false;
    std::shared_ptr<Build> build;
    StatusOr<WorkbookResult> lastBuildResult = WorkbookResult::NoData;
};
