// SIGINT and SIGTERM brought into the event loop, so that the simulator ends as after any other stop: its
// announcement withdrawn, its link removed.
#pragma once

#include <QObject>

class QSocketNotifier;

class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);

    // Only one set of handlers can be installed in a process.
    bool install();

signals:
    void stopped(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *notifier = nullptr;
};
