#include "recording-viewer-read.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThreadPool>

#include <atomic>

namespace {

// Progress is told the window at most this often.
constexpr int progressIntervalMs = 50;

// Apart from the global pool, where a workbook being built would hold a read up. Owned by the application,
// whose end waits for the reads, cancelled by then with their viewers.
QThreadPool *readPool()
{
    static QPointer<QThreadPool> pool;
    if (!pool)
        pool = new QThreadPool(QCoreApplication::instance());
    return pool;
}

} // namespace

// What the read's thread and the window share. The thread hands the window its progress and its end only
// through owner's event queue, and only while owner is there; the owner lets go of it under the mutex.
struct BackgroundRecordingRead::Shared
{
    QMutex mutex;
    BackgroundRecordingRead *owner = nullptr;
    // The thread's while a read runs, the owner's between reads.
    std::unique_ptr<RecordingReader> reader;
    std::atomic_bool cancel{false};
    std::atomic_int permille{0};
    // Written by the thread before it tells the end.
    Outcome outcome;

    // The owner goes: a running read stops and tells nothing more.
    void release()
    {
        QMutexLocker lock(&mutex);
        owner = nullptr;
        cancel = true;
    }

    void tell(void (BackgroundRecordingRead::*method)())
    {
        QMutexLocker lock(&mutex);
        if (owner)
            QMetaObject::invokeMethod(owner, method, Qt::QueuedConnection);
    }
};

BackgroundRecordingRead::BackgroundRecordingRead(const QString &fileName, QObject *parent)
    : QObject(parent), m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
    m_shared->reader = std::make_unique<RecordingReader>(fileName);
    m_path = m_shared->reader->path();
}

BackgroundRecordingRead::~BackgroundRecordingRead()
{
    m_shared->release();
}

QString BackgroundRecordingRead::openProblem() const
{
    return m_running ? QString() : m_shared->reader->openProblem();
}

bool BackgroundRecordingRead::hasChanged() const
{
    return !m_running && m_shared->reader->hasChanged();
}

void BackgroundRecordingRead::start()
{
    if (m_running)
        return;
    m_running = true;
    m_shared->cancel = false;
    m_shared->permille = 0;
    const std::shared_ptr<Shared> shared = m_shared;
    readPool()->start([shared] {
        QElapsedTimer sinceTold;
        sinceTold.start();
        const ReadProgress progress = [&shared, &sinceTold](qint64 done, qint64 total) {
            shared->permille = total > 0 ? int(qBound<qint64>(0, done * 1000 / total, 1000)) : 0;
            if (sinceTold.elapsed() >= progressIntervalMs) {
                sinceTold.restart();
                shared->tell(&BackgroundRecordingRead::tellProgress);
            }
            return !shared->cancel;
        };
        RecordingReader &reader = *shared->reader;
        Outcome outcome;
        outcome.result = reader.readMore(progress);
        outcome.readings = reader.takeReadings();
        outcome.error = reader.errorString();
        outcome.skippedLines = reader.skippedLines();
        outcome.longestGapSeconds = reader.longestGapSeconds();
        outcome.bytesRead = reader.bytesRead();
        shared->outcome = std::move(outcome);
        shared->tell(&BackgroundRecordingRead::end);
    });
}

void BackgroundRecordingRead::cancel()
{
    m_shared->cancel = true;
}

int BackgroundRecordingRead::permille() const
{
    return m_shared->permille;
}

BackgroundRecordingRead::Outcome BackgroundRecordingRead::takeOutcome()
{
    return std::move(m_outcome);
}

void BackgroundRecordingRead::tellProgress()
{
    if (m_running)
        emit progressed(m_shared->permille);
}

void BackgroundRecordingRead::end()
{
    m_outcome = std::move(m_shared->outcome);
    m_running = false;
    emit finished();
}
