/*
 * Opens a pseudo-terminal in raw mode, closes its slave end and polls the master until a peer
 * opens the slave by its path, because until then the master only reports a hang-up. Once a peer
 * is there, the read notifier turns incoming bytes into received signals, and send queues bytes in
 * pending that flushPending writes without blocking, with the write notifier retrying when the
 * kernel buffer is full. With a line rate set, paceTimer hands out a per-tick byte budget in each
 * direction. A read or write failure calls hangUp, which returns to polling for the next peer.
 */
#include "pseudo-terminal.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
// How often checkForPeer looks at the master while no peer has the slave open.
constexpr int peerPollMs = 25;
// The pacing granularity: at 11520 bytes per second, each 10 ms tick lets 11520 * 10 / 1000 = 115
// bytes through each way.
constexpr int paceTickMs = 10;
} // namespace

PseudoTerminal::PseudoTerminal(QObject *parent) : QObject(parent)
{
    peerPoll.setInterval(peerPollMs);
    connect(&peerPoll, &QTimer::timeout, this, &PseudoTerminal::checkForPeer);
    paceTimer.setInterval(paceTickMs);
    paceTimer.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer, &QTimer::timeout, this, &PseudoTerminal::paceTick);
}

PseudoTerminal::~PseudoTerminal()
{
    close();
}

void PseudoTerminal::close()
{
    // Closing a terminal that was never opened, or was closed already, does nothing, so the
    // destructor may follow an explicit close.
    if (masterFd < 0)
        return;
    peerPoll.stop();
    paceTimer.stop();
    delete readNotifier;
    delete writeNotifier;
    readNotifier = writeNotifier = nullptr;
    ::close(masterFd);
    masterFd = -1;
    pending.clear();
    incoming.clear();
    if (peer) {
        peer = false;
        emit peerChanged(false);
    }
}

bool PseudoTerminal::open(QString *error)
{
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    raw.c_cflag |= CLOCAL | CREAD;
    int slaveFd = -1;
    char name[256] = {};
    // On failure masterFd is set back to -1, so close() and a later open() treat the terminal as
    // never opened.
    if (::openpty(&masterFd, &slaveFd, name, &raw, nullptr) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        masterFd = -1;
        return false;
    }
    path = QString::fromLocal8Bit(name);
    // The peer opens the slave side by its path; keeping it open here would let output pile up
    // in it while nobody listens.
    ::close(slaveFd);
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);

    // Both notifiers start disabled; checkForPeer enables reading only once a peer holds the
    // slave, since the master reports a hang-up while nobody does.
    readNotifier = new QSocketNotifier(masterFd, QSocketNotifier::Read, this);
    writeNotifier = new QSocketNotifier(masterFd, QSocketNotifier::Write, this);
    readNotifier->setEnabled(false);
    writeNotifier->setEnabled(false);
    connect(readNotifier, &QSocketNotifier::activated, this, &PseudoTerminal::readMaster);
    connect(writeNotifier, &QSocketNotifier::activated, this, &PseudoTerminal::flushPending);
    peerPoll.start();
    return true;
}

void PseudoTerminal::setLineRate(int bytesPerSecond)
{
    // A positive rate never rounds to zero: 50 bytes per second gives 50 * 10 / 1000 = 0, raised
    // to 1 byte per tick. Zero or a negative rate turns pacing off.
    bytesPerTick = bytesPerSecond > 0 ? qMax(1, bytesPerSecond * paceTickMs / 1000) : 0;
}

void PseudoTerminal::paceTick()
{
    // Budgets are reset on each tick, not added up, so a tick's unused allowance is lost.
    outBudget = inBudget = bytesPerTick;
    deliverIncoming();
    if (peer)
        flushPending();
    // The timer runs only while something waits; readMaster and flushPending start it again.
    if (incoming.isEmpty() && pending.isEmpty())
        paceTimer.stop();
}

void PseudoTerminal::deliverIncoming()
{
    // At most one tick's worth of buffered input is released per tick.
    const int count = qMin(incoming.size(), inBudget);
    if (count == 0)
        return;
    inBudget -= count;
    const QByteArray bytes = incoming.left(count);
    incoming.remove(0, count);
    emit received(bytes);
}

bool PseudoTerminal::send(const QByteArray &bytes)
{
    // All or nothing: with 1048000 bytes pending, 1000 more would exceed 1 << 20 = 1048576, so
    // none of them are queued.
    if (!peer || pending.size() + bytes.size() > maxPendingOutput)
        return false;
    pending.append(bytes);
    flushPending();
    return true;
}

void PseudoTerminal::readMaster()
{
    char buffer[4096];
    // Reads until EAGAIN, so everything the peer has written is taken in one activation.
    for (;;) {
        const ssize_t count = ::read(masterFd, buffer, sizeof buffer);
        // While paced, input waits in incoming for paceTick; otherwise each chunk of up to 4096
        // bytes is emitted at once.
        if (count > 0 && bytesPerTick > 0) {
            incoming.append(buffer, static_cast<int>(count));
            if (!paceTimer.isActive())
                paceTimer.start();
            continue;
        }
        if (count > 0) {
            emit received(QByteArray(buffer, static_cast<int>(count)));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // EIO (or end of file): the last peer closed the port.
        hangUp();
        return;
    }
}

void PseudoTerminal::flushPending()
{
    while (!pending.isEmpty()) {
        int size = pending.size();
        if (bytesPerTick > 0) {
            // The rest goes out with the next ticks of the line.
            if (!paceTimer.isActive())
                paceTimer.start();
            // When a tick's output budget is spent, the write notifier is turned off so it does
            // not fire again and again; the next paceTick resumes.
            size = qMin(size, outBudget);
            if (size == 0) {
                writeNotifier->setEnabled(false);
                return;
            }
        }
        const ssize_t count = ::write(masterFd, pending.constData(), static_cast<size_t>(size));
        // The budget shrinks only by what write actually took, which may be less than size.
        if (count > 0 && bytesPerTick > 0)
            outBudget -= int(count);
        if (count > 0) {
            pending.remove(0, static_cast<int>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The kernel buffer is full: flushPending runs again once the master is writable.
            writeNotifier->setEnabled(true);
            return;
        }
        // A zero-byte write or any other error is taken as the peer having gone.
        hangUp();
        return;
    }
    // Nothing is left to write, so the notifier is disabled; an always-writable descriptor would
    // otherwise keep firing it.
    writeNotifier->setEnabled(false);
}

void PseudoTerminal::checkForPeer()
{
    // A zero-timeout poll; POLLHUP on the master means no slave is open yet.
    pollfd descriptor{masterFd, POLLIN, 0};
    if (::poll(&descriptor, 1, 0) < 0)
        return;
    if (descriptor.revents & POLLHUP)
        return;
    peer = true;
    peerPoll.stop();
    readNotifier->setEnabled(true);
    emit peerChanged(true);
    // Input that arrived before the notifier was enabled is read at once.
    if (descriptor.revents & POLLIN)
        readMaster();
}

int PseudoTerminal::unreadByPeer() const
{
    // A look through a descriptor of our own at the peer's end: the peer keeps it open meanwhile, so closing ours
    // hangs nothing up.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // -1 when the slave path cannot be opened; FIONREAD on the slave gives the bytes queued there
    // for the peer.
    if (fd < 0)
        return -1;
    int unread = 0;
    const bool known = ::ioctl(fd, FIONREAD, &unread) == 0;
    ::close(fd);
    return known ? unread : -1;
}

void PseudoTerminal::hangUp()
{
    // Guards against a second hang-up, since readMaster and flushPending can both reach this for
    // the same peer.
    if (!peer)
        return;
    peer = false;
    pending.clear();
    // What the peer wrote before it closed was on the line already: a real port drains its output before it
    // closes. Only the replies to it go nowhere.
    const QByteArray rest = incoming;
    incoming.clear();
    readNotifier->setEnabled(false);
    writeNotifier->setEnabled(false);
    peerPoll.start();
    // Buffered input goes out in one piece, ignoring pacing, and before peerChanged(false), so
    // listeners see the data before the disconnect.
    if (!rest.isEmpty())
        emit received(rest);
    emit peerChanged(false);
}
