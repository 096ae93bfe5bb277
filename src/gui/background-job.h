// Work for a window done on a thread of its own, such as figures over a million readings: each start replaces
// the run before it (told to stop, its result dropped), and a result reaches the window's thread only while
// this object lives.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

class BackgroundJob : public QObject
{
    Q_OBJECT

public:
    // What a run hands back, to be called on this object's thread.
    using Delivery = std::function<void()>;
    // Runs on the pool's thread; it should look at cancel now and then and may return early once it is set.
    using Work = std::function<Delivery(const std::atomic<bool> &cancel)>;

    explicit BackgroundJob(QObject *parent = nullptr);
    // A run still going is told to stop and ends on its thread without this object.
    ~BackgroundJob() override;

    void start(Work work);
    // The run going is told to stop; nothing is delivered.
    void cancel();
    bool isRunning() const { return m_running; }

signals:
    // After a run's delivery was called.
    void finished();

private:
    struct Shared;
    struct Run;

    void deliver(quint64 generation, const Delivery &delivery);

    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<Run> m_run;
    quint64 m_generation = 0;
    bool m_running = false;
};
