/*
 * Turns SIGINT and SIGTERM into a Qt signal through a pipe. The handler writes the signal number
 * as one byte, and a QSocketNotifier on the read end calls readSignal in the event loop, which
 * emits stopped. The pipe is shared at file scope, so a second install fails.
 */
#include "stop-signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int signalNumber)
{
    const char byte = static_cast<char>(signalNumber);
    // Nothing but a write is safe here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent) {}

bool StopSignals::install()
{
    if (signalPipe[0] >= 0 || ::pipe(signalPipe) != 0)
        return false;
    // Non-blocking makes a write into a full pipe fail instead of stalling inside the handler, and
    // close-on-exec keeps both ends out of child processes.
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return false;
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);
    return true;
}

void StopSignals::readSignal()
{
    char byte = 0;
    if (::read(signalPipe[0], &byte, 1) == 1)
        emit stopped(byte);
}
