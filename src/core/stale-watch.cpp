/*
 * Each reading restarts a single-shot timer whose length comes from the pace of recent readings or
 * from a fixed time. When the timer fires and the silence really has lasted that long, the watch
 * turns stale and signals it once; the next reading clears it and signals again. Readings count
 * only between start() and stop().
 */
#include "stale-watch.h"

#include <QTimer>

#include <cmath>
#include <limits>

int StaleWatch::timeoutFor(double medianIntervalSeconds)
{
    // For example, a median of 0.4 s gives 2000 ms, below the minimum, so 5000 ms; 3 s gives 15000
    // ms. NaN or infinity falls to the minimum.
    const double ms = std::ceil(staleFactor * medianIntervalSeconds * 1000.0);
    if (!std::isfinite(ms) || ms <= minimumTimeoutMs)
        return minimumTimeoutMs;
    // Clamped so that the conversion to int cannot overflow.
    return ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
}

StaleWatch::StaleWatch(QObject *parent) : QObject(parent), timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &StaleWatch::expired);
}

void StaleWatch::setFixedTimeout(int milliseconds)
{
    fixedMs = qMax(0, milliseconds);
    // Restarted with only the remainder, so the wait still counts from the last reading and not
    // from now.
    if (watching && !stale)
        timer->start(qMax<qint64>(0, timeout() - sinceReading.elapsed()));
}

int StaleWatch::timeout() const
{
    return fixedMs > 0 ? fixedMs : timeoutFor(pace.medianInterval());
}

void StaleWatch::start()
{
    pace.restart();
    clock.start();
    sinceReading.start();
    watching = true;
    stale = false;
    timer->start(timeout());
}

void StaleWatch::stop()
{
    watching = false;
    stale = false;
    timer->stop();
}

void StaleWatch::takeReading()
{
    if (!watching)
        return;
    // The reading's time is passed in seconds since start().
    pace.takeReading(clock.elapsed() / 1000.0);
    sinceReading.restart();
    timer->start(timeout());
    if (stale) {
        stale = false;
        emit staleChanged(false);
    }
}

qint64 StaleWatch::silence() const
{
    return watching ? sinceReading.elapsed() : -1;
}

void StaleWatch::expired()
{
    if (!watching || stale)
        return;
    // A coarse timer may fire a little early: never call a silence stale before it is.
    const qint64 remaining = timeout() - sinceReading.elapsed();
    if (remaining > 0) {
        timer->start(int(remaining));
        return;
    }
    stale = true;
    emit staleChanged(true);
}
