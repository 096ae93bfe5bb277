#include "childprocess.h"

#include "testfiles.h"

#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

ChildProcess::ChildProcess(QObject *parent) : QProcess(parent), parentPid(::getpid()) {}

bool stopProcess(qint64 pid, int timeoutMs)
{
    if (::kill(pid_t(pid), SIGSTOP) != 0)
        return false;
    const QString stat = QStringLiteral("/proc/%1/stat").arg(pid);
    return QTest::qWaitFor(
        [&stat] {
            const QByteArray line = readFile(stat);
            const int state = line.lastIndexOf(") ") + 2;
            return state >= 2 && state < line.size() && line.at(state) == 'T';
        },
        timeoutMs);
}

void ChildProcess::setupChildProcess()
{
    // SIGTERM lets the programs tidy up (a simulator withdraws its announcement) as they do when stopped.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The test may have died between fork and prctl; then no signal would ever come.
    if (::getppid() != parentPid)
        ::_exit(127);
}
