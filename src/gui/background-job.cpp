#include "background-job.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThreadPool>

namespace {

// Apart from the global pool, where a workbook being built would hold the work up. Owned by the application,
// whose end waits for the runs, cancelled by then with their owners.
QThreadPool *jobPool()
{
    static QPointer<QThreadPool> pool;
    if (!pool)
        pool = new QThreadPool(QCoreApplication::instance());
    return pool;
}

} // namespace

// The owner lets go of it under the mutex; a run hands its delivery over under the same mutex, only while the
// owner is there, through the owner's event queue.
struct BackgroundJob::Shared
{
    QMutex mutex;
    BackgroundJob *owner = nullptr;
};

struct BackgroundJob::Run
{
    std::atomic<bool> cancel{false};
};

BackgroundJob::BackgroundJob(QObject *parent) : QObject(parent), m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

BackgroundJob::~BackgroundJob()
{
    cancel();
    QMutexLocker lock(&m_shared->mutex);
    m_shared->owner = nullptr;
}

void BackgroundJob::start(Work work)
{
    cancel();
    m_run = std::make_shared<Run>();
    m_running = true;
    const quint64 generation = ++m_generation;
    jobPool()->start([shared = m_shared, run = m_run, work = std::move(work), generation] {
        const Delivery delivery = work(run->cancel);
        QMutexLocker lock(&shared->mutex);
        if (!shared->owner || run->cancel)
            return;
        BackgroundJob *owner = shared->owner;
        QMetaObject::invokeMethod(
            owner, [owner, generation, delivery] { owner->deliver(generation, delivery); }, Qt::QueuedConnection);
    });
}

void BackgroundJob::cancel()
{
    if (m_run)
        m_run->cancel = true;
    m_run.reset();
    m_running = false;
}

void BackgroundJob::deliver(quint64 generation, const Delivery &delivery)
{
    // A run cancelled after it handed its delivery over, or replaced by a newer one.
    if (generation != m_generation || !m_running)
        return;
    m_running = false;
    m_run.reset();
    if (delivery)
        delivery();
    emit finished();
}
