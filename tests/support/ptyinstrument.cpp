/*
 * Drives the far end of a pseudo-terminal pair for tests: the constructor opens a raw 115200-baud
 * pair, and a socket notifier on the master calls readAvailable, which appends everything pending
 * to one shared buffer. The accessors and wait functions call readAvailable themselves before they
 * look, so they also see bytes the event loop has not delivered yet. send writes to the same
 * master. After hangUp closes both ends, reading and sending do nothing.
 */
#include "ptyinstrument.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyInstrument::PtyInstrument(QObject *parent) : QObject(parent)
{
    char name[256] = {};
    struct termios raw = {};
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B115200);
    ::cfsetospeed(&raw, B115200);
    // On success the master is then made non-blocking, so readAvailable and send get EAGAIN
    // instead of blocking. Both ends are set close-on-exec, so child processes the test starts do
    // not inherit them. On failure both descriptors stay -1, so isOpen() is false and the other
    // methods find nothing to read or write.
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_portName = QString::fromLocal8Bit(name);

    m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PtyInstrument::readAvailable);
}

PtyInstrument::~PtyInstrument()
{
    hangUp();
}

void PtyInstrument::hangUp()
{
    // The notifier goes before the descriptor it watches is closed. A second call, as the
    // destructor makes after an explicit hangUp, finds both descriptors at -1 and closes nothing.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_slave = m_master = -1;
}

void PtyInstrument::readAvailable()
{
    if (m_master < 0)
        return;
    char chunk[4096];
    // Reads until the master reports no more data, since one notification may stand for more than
    // 4096 bytes.
    for (;;) {
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n > 0) {
            m_received.append(chunk, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: drained. EIO: no terminal side is open; the notifier would fire without end,
        // so it rests until a wait function polls again.
        if (n < 0 && errno == EIO)
            m_notifier->setEnabled(false);
        else if (!m_notifier->isEnabled())
            m_notifier->setEnabled(true);
        return;
    }
}

QByteArray PtyInstrument::received()
{
    readAvailable();
    return m_received;
}

void PtyInstrument::clearReceived()
{
    readAvailable();
    m_received.clear();
}

bool PtyInstrument::waitForReceived(const QByteArray &bytes, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            readAvailable();
            return m_received.contains(bytes);
        },
        timeoutMs);
}

QByteArray PtyInstrument::takeLine(int timeoutMs)
{
    int end = -1;
    const bool complete = QTest::qWaitFor(
        [&] {
            readAvailable();
            end = m_received.indexOf('\n');
            return end >= 0;
        },
        timeoutMs);
    if (!complete)
        return QByteArray();
    // For "ab\nc" end is 2: the line "ab\n" is returned and "c" stays in the buffer.
    const QByteArray line = m_received.left(end + 1);
    m_received.remove(0, end + 1);
    return line;
}

bool PtyInstrument::send(const QByteArray &bytes, int timeoutMs)
{
    if (m_master < 0)
        return false;
    int written = 0;
    const QDeadlineTimer deadline(timeoutMs);
    while (written < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + written, size_t(bytes.size() - written));
        if (n > 0) {
            written += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // The terminal's input buffer is full: let the program read, then try again.
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

bool PtyInstrument::sendLine(const QByteArray &line, int timeoutMs)
{
    return send(line + "\r\n", timeoutMs);
}
