/*
 * Holds one pseudo-terminal pair. open and takeName first close any earlier pair and then hand the
 * new one to keep. keep stores the descriptors and the name, clears the received bytes, makes the
 * master non-blocking and both ends close-on-exec, and records the slave's settings. received and
 * settingsUnchanged then report against that state.
 */
#include "foreignterminal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

// Far more than the pseudo-terminals a test machine has open below the number wanted.
constexpr int maxAttempts = 256;

} // namespace

ForeignTerminal::~ForeignTerminal()
{
    close();
}

void ForeignTerminal::close()
{
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
    // Reset to -1, so a later close(), such as the destructor's, closes nothing twice.
    master = slave = -1;
}

bool ForeignTerminal::open()
{
    close();
    int newMaster = -1;
    int newSlave = -1;
    char newName[256] = {};
    if (::openpty(&newMaster, &newSlave, newName, nullptr, nullptr) != 0)
        return false;
    return keep(newMaster, newSlave, QString::fromLocal8Bit(newName));
}

bool ForeignTerminal::takeName(const QString &path)
{
    close();
    QVector<std::pair<int, int>> others;
    bool taken = false;
    // Each pty that gets another name stays open so that the next openpty takes the next free
    // number. The search ends on a match, on an openpty failure, or after 256 tries.
    for (int attempt = 0; attempt < maxAttempts && !taken; ++attempt) {
        int newMaster = -1;
        int newSlave = -1;
        char newName[256] = {};
        if (::openpty(&newMaster, &newSlave, newName, nullptr, nullptr) != 0)
            break;
        if (QString::fromLocal8Bit(newName) == path)
            taken = keep(newMaster, newSlave, path);
        else
            others.append({newMaster, newSlave});
    }
    // Closing the unwanted ptys only after the search frees their numbers again.
    for (const auto &[otherMaster, otherSlave] : others) {
        ::close(otherSlave);
        ::close(otherMaster);
    }
    return taken;
}

bool ForeignTerminal::keep(int newMaster, int newSlave, const QString &newName)
{
    master = newMaster;
    slave = newSlave;
    name = newName;
    bytes.clear();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // false when the slave's settings cannot be read; the descriptors are kept even then.
    return ::tcgetattr(slave, &original) == 0;
}

QByteArray ForeignTerminal::received()
{
    char chunk[4096];
    ssize_t n;
    // Reads until read() gives 0 or an error other than EINTR; on the non-blocking master, EAGAIN
    // means nothing more is waiting. bytes keeps growing across calls.
    while (master >= 0 && ((n = ::read(master, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0)
            bytes.append(chunk, int(n));
    }
    return bytes;
}

bool ForeignTerminal::settingsUnchanged() const
{
    termios now{};
    if (slave < 0 || ::tcgetattr(slave, &now) != 0)
        return false;
    return now.c_iflag == original.c_iflag && now.c_oflag == original.c_oflag && now.c_cflag == original.c_cflag &&
           now.c_lflag == original.c_lflag && std::memcmp(now.c_cc, original.c_cc, sizeof now.c_cc) == 0 &&
           ::cfgetispeed(&now) == ::cfgetispeed(&original) && ::cfgetospeed(&now) == ::cfgetospeed(&original);
}
