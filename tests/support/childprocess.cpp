#include "childprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

ChildProcess::ChildProcess(QObject *parent) : QProcess(parent), parentPid(::getpid()) {}

void ChildProcess::setupChildProcess()
{
    // SIGTERM lets the programs tidy up (a simulator withdraws its announcement) as they do when stopped.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The test may have died between fork and prctl; then no signal would ever come.
    if (::getppid() != parentPid)
        ::_exit(127);
}
