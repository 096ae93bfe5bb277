// StaleWatch: tells when an instrument that should be sending readings has gone silent, and when its readings
// return. Silent means no reading for five times the median interval of the recent readings, and never less
// than five seconds (the slowest automatic output sends every second); a fixed time may replace the rule.
#pragma once

#include "reading-gaps.h"

#include <QElapsedTimer>
#include <QObject>

class QTimer;

class StaleWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr double staleFactor = 5.0;
    static constexpr int minimumTimeoutMs = 5000;

    // The rule: how long a silence may last, given the median interval of the recent readings (0 when none is
    // known yet).
    static int timeoutFor(double medianIntervalSeconds);

    explicit StaleWatch(QObject *parent = nullptr);

    // A fixed time in milliseconds instead of the rule; 0 returns to the rule.
    void setFixedTimeout(int milliseconds);
    int fixedTimeout() const { return fixedMs; }

    // Starts watching afresh, as for a new link: the pace is learnt again and the first silence counts from
    // now. stop() ends watching; neither emits anything.
    void start();
    void stop();
    bool isWatching() const { return watching; }

    // A reading arrived: restarts the wait, and ends a silence.
    void takeReading();

    bool isStale() const { return stale; }
    // How long the present silence may last before it counts, by the rule or the fixed time.
    int timeout() const;
    // Milliseconds since the last reading (or since start() when none came); -1 while not watching.
    qint64 silence() const;

signals:
    void staleChanged(bool stale);

private:
    void expired();

    GapRule pace;
    QElapsedTimer clock;
    QElapsedTimer sinceReading;
    QTimer *timer;
    int fixedMs = 0;
    bool watching = false;
    bool stale = false;
};
