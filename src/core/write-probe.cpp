#include "write-probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Neither blocks on a FIFO without a reader nor makes a terminal the program's controlling one.
constexpr int probeFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int openRetrying(const QByteArray &path, int flags)
{
    int fd;
    do
        fd = ::open(path.constData(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

Status probeWrite(const QString &filePath)
{
    const auto refused = [](int error) { return Status::system(qt_error_string(error)); };
    const QFileInfo target(filePath);
    if (target.exists()) {
        const int fd = openRetrying(QFile::encodeName(target.absoluteFilePath()), probeFlags | O_APPEND);
        if (fd < 0)
            return refused(errno);
        ::close(fd);
        return Status();
    }
    const QDir folder = target.absoluteDir();
    // Another process may have taken a name between the choice and the creation: O_EXCL tells, and a new name
    // is tried.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString name = QStringLiteral(".thermavik-write-check-%1-%2")
                                 .arg(::getpid())
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const QByteArray probe = QFile::encodeName(folder.filePath(name));
        const int fd = openRetrying(probe, probeFlags | O_CREAT | O_EXCL);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return refused(errno);
        }
        ::close(fd);
        ::unlink(probe.constData());
        return Status();
    }
    return refused(EEXIST);
}
