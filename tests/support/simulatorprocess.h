// A real thermavik-sim process: started with a trace and options, stopped (killed if need be) when the
// object goes. Several can run at once.
#pragma once

#include "childprocess.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class SimulatorProcess
{
public:
    static constexpr int startTimeoutMs = 5000;

    SimulatorProcess() = default;
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // Starts the simulator writing its trace to tracePath, with the options given; waits for the port path it
    // prints first. False with the reason in *error when it did not start.
    bool start(const QString &tracePath, const QStringList &options, QString *error);
    // The pseudo-terminal the simulator served first.
    QString portPath() const { return port; }
    // The one it came back on last after an unplug fault, as its trace says; empty before it came back.
    QString replugPort() const;
    QString tracePath() const { return trace; }
    // The lines the instrument received (or sent) so far, in order ("^C" for the byte 0x03).
    QStringList received() const;
    QStringList sent() const;
    // The temperatures of the readings sent so far, in order, as the instrument wrote them ("293.150").
    QStringList sentReadings() const;
    bool traceHas(const QString &entry) const;
    // What the trace shows after the write that a drop-write fault lost: the transfer commands received after it
    // (none when the transfer stopped there) and the number of readings sent meanwhile. False when no write was
    // lost.
    bool afterDroppedWrite(QStringList *transferCommands, int *readings) const;
    QProcess &process() { return simulator; }
    // Ends the simulator at once, as a pulled cable would.
    void kill();

private:
    QStringList traceLines(const char *prefix) const;

    ChildProcess simulator;
    QString port;
    QString trace;
};

// Options for readings that cool from 300 K with a time constant of 300 s and no noise: every reading differs from
// the one before (to three decimals at the fastest period), so that a reading tells where it stands in a trace.
QStringList steadyCoolingOptions();

// The simulators of a test, started one after another, each with its trace in the folder and the serial number
// SIM00001, SIM00002, ... in the order started; stopped by clear() or when the set goes.
class SimulatorSet
{
public:
    void setFolder(const QString &path) { folder = path; }
    // Null (and a warning with the reason) when the simulator did not start.
    SimulatorProcess *start(const QStringList &options);
    void clear() { simulators.clear(); }

private:
    QString folder;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};
