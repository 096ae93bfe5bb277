// RecordingSession: one recording as the window and the tool run it. It keeps the file name and its format,
// reads the clock of "Seconds since start", appends every reading, tells a failed write once and its recovery,
// and at the end builds an XLSX recording's workbook on a worker thread; the front ends only present it.
#pragma once

#include "recording.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

class QThreadPool;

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

    // Starts a run to fileName and restarts the clock; nothing is opened before the first reading. Refused
    // (false) while the previous run's workbook is built, as the build reads the ".tmp" to its end.
    bool start(const QString &fileName);
    // Appends one reading taken now. A failed write loses that reading only: the next one tries again.
    Reading append(double kelvin);
    // Ends the run. An XLSX recording that has a ".tmp" builds its workbook: buildProgress, then
    // buildFinished. True when a build started.
    bool stop();

    bool isRecording() const { return recording; }
    bool isBuilding() const { return build != nullptr; }
    QString fileName() const { return name; }
    // The file readings go to: the name itself, or its ".tmp" for a workbook.
    QString filePath() const { return recordingFilePath(name); }
    // Whether the last reading was lost, and why.
    bool isWriteFailing() const { return writeFailing; }
    QString writeError() const { return lastWriteError; }
    // The outcome of the last build, once buildFinished() has been emitted.
    WorkbookResult buildResult() const { return lastBuildResult; }
    QString buildError() const { return lastBuildError; }

    // The text that tells a recovery from failed writes.
    static QString writeResumedText(const QString &path);

    // A build's state, shared by the session and the worker thread.
    struct Build;

signals:
    // The first lost reading of a run of failures, with the reason.
    void writeFailed(const QString &error);
    // Writing works again after readings were lost; text is writeResumedText().
    void writeResumed(const QString &text);
    // Each percent once, rising; on the session's thread.
    void buildProgress(int percent);
    void buildFinished();

private:
    void buildDone();

    QElapsedTimer ownClock;
    QElapsedTimer *clock;
    QThreadPool *pool = nullptr;
    QString name;
    bool recording = false;
    bool writeFailing = false;
    QString lastWriteError;
    std::shared_ptr<Build> build;
    WorkbookResult lastBuildResult = WorkbookResult::NoData;
    QString lastBuildError;
};
