// A QProcess whose program ends with the test that started it: a test that dies on a sanitizer finding, or
// is killed, leaves no simulator, broker or tool behind.
#pragma once

#include <QProcess>

// Stops the process (SIGSTOP) and returns once /proc shows it stopped: until then it may still run a little.
// False when it could not be signalled or did not stop in time.
bool stopProcess(qint64 pid, int timeoutMs);

class ChildProcess : public QProcess
{
    Q_OBJECT

public:
    explicit ChildProcess(QObject *parent = nullptr);

protected:
    // In the child, between fork and exec.
    void setupChildProcess() override;

private:
    qint64 parentPid;
};
