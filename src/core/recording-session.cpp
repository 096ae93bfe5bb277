#include "recording-session.h"

#include <QFile>
#include <QMetaObject>
#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <functional>

// What the worker thread and the session share. The worker writes result and error before it releases done,
// and the session reads them only after that.
struct RecordingSession::Build
{
    QString fileName;
    WorkbookResult result = WorkbookResult::NoData;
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
        build->result = buildRecordingWorkbook(build->fileName, &build->error, worksheetRowLimit, progress);
        finished();
        // Last: the session's destructor waits for this, so the session outlives every call above.
        build->done.release();
    }

private:
    std::shared_ptr<RecordingSession::Build> build;
    std::function<void(int)> progress;
    std::function<void()> finished;
};

} // namespace

RecordingSession::RecordingSession(QElapsedTimer *clock, QObject *parent)
    : QObject(parent), clock(clock ? clock : &ownClock)
{
}

RecordingSession::~RecordingSession()
{
    if (build)
        build->done.acquire();
}

void RecordingSession::setBuildPool(QThreadPool *buildPool)
{
    pool = buildPool;
}

bool RecordingSession::start(const QString &fileName)
{
    if (build)
        return false;
    name = fileName;
    clock->start();
    recording = true;
    writeFailing = false;
    lastWriteError.clear();
    return true;
}

RecordingSession::Reading RecordingSession::append(double kelvin)
{
    Reading reading;
    reading.stamp = QDateTime::currentDateTime();
    reading.secondsSinceStart = clock->elapsed() / 1000.0;
    if (!recording)
        return reading;
    QString error;
    reading.written = appendRecording(name, reading.stamp, reading.secondsSinceStart, kelvin, &error);
    if (!reading.written) {
        lastWriteError = error;
        if (!writeFailing) {
            writeFailing = true;
            emit writeFailed(error);
        }
    } else if (writeFailing) {
        writeFailing = false;
        emit writeResumed(writeResumedText(filePath()));
    }
    return reading;
}

bool RecordingSession::stop()
{
    recording = false;
    // Without a ".tmp" (no reading arrived) there is nothing to build.
    if (build || recordingFormatFor(name) != RecordingFormat::Xlsx || !QFile::exists(filePath()))
        return false;

    build = std::make_shared<Build>();
    build->fileName = name;
    lastBuildResult = WorkbookResult::NoData;
    lastBuildError.clear();
    // Progress and the end are handed to this thread's event loop, so receivers see them in order and on the
    // session's thread; the destructor's wait keeps the session alive for every call.
    auto progress = [this](int percent) {
        QMetaObject::invokeMethod(
            this, [this, percent] { emit buildProgress(percent); }, Qt::QueuedConnection);
    };
    auto finished = [this] { QMetaObject::invokeMethod(this, &RecordingSession::buildDone, Qt::QueuedConnection); };
    (pool ? pool : QThreadPool::globalInstance())->start(new BuildTask(build, progress, finished));
    return true;
}

void RecordingSession::buildDone()
{
    build->done.acquire();
    lastBuildResult = build->result;
    lastBuildError = build->error;
    build.reset();
    emit buildFinished();
}

QString RecordingSession::writeResumedText(const QString &path)
{
    return tr("writing %1 again, readings were lost meanwhile").arg(path);
}
