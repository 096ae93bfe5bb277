// A running thermavik-sim process with a trace, for tests that work against the real simulator.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class SimulatorProcess
{
public:
    static constexpr int startTimeoutMs = 5000;

    // The trace goes to tracePath; the simulator announces its port in $THERMAVIK_SIMULATOR_DIR.
    explicit SimulatorProcess(const QString &tracePath);
    // Kills the simulator if it still runs.
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // Starts it with the trace and the given options; false with error set when it did not come up with
    // a port.
    bool start(const QStringList &options, QString *error);
    void kill();

    QString portPath() const { return port; }
    QProcess &process() { return simulator; }
    QString tracePath() const { return trace; }

    // The lines the instrument received (">"-less, "^C" for the byte 0x03) or sent, in order.
    QStringList received() const;
    QStringList sent() const;
    bool traceHas(const QString &entry) const;

private:
    QStringList traceLines(const char *prefix) const;

    QString trace;
    QString port;
    QProcess simulator;
};
