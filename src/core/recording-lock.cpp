#include "recording-lock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The name a process runs under: its command's file name, or the kernel's short name for it.
QString programName(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray command = cmdline.read(4096);
        const QString program = QFileInfo(QFile::decodeName(command.left(command.indexOf('\0')))).fileName();
        if (!program.isEmpty())
            return program;
    }
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll().trimmed());
    return QString();
}

} // namespace

RecordingLock::RecordingLock(int descriptor, quint64 device, quint64 inode) : fd(descriptor), dev(device), ino(inode) {}

RecordingLock::~RecordingLock()
{
    ::close(fd);
}

StatusOr<std::unique_ptr<RecordingLock>> RecordingLock::lockOpenFile(int descriptor, const QString &name)
{
    const auto unlockable = [&name] {
        return Status::unsupported(
            QCoreApplication::translate("RecordingLock", "Cannot lock %1: %2").arg(name, errnoText()));
    };
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
        return unlockable();
    // A device or a pipe is no file that two recordings could interleave in.
    if (!S_ISREG(status.st_mode))
        return Status::unsupported();
    // A duplicate shares the open file, and so the lock: the caller may close its own descriptor at will.
    const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return unlockable();
    int result = 0;
    do {
        result = ::flock(own, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const Status failure = errno == EWOULDBLOCK
                                   ? Status::inUse(inUseText(name, holderOf(status.st_dev, status.st_ino)))
                                   : unlockable();
        ::close(own);
        return failure;
    }
    return std::unique_ptr<RecordingLock>(new RecordingLock(own, status.st_dev, status.st_ino));
}

StatusOr<std::unique_ptr<RecordingLock>> RecordingLock::lockPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    if (::stat(encoded.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return Status::unsupported();
    // Read access suffices for the lock; a file that only may be written is opened for writing, which changes
    // nothing in it.
    int descriptor = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0 && errno == EACCES)
        descriptor = ::open(encoded.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return Status::unsupported(
            QCoreApplication::translate("RecordingLock", "Cannot lock %1: %2").arg(path, errnoText()));
    StatusOr<std::unique_ptr<RecordingLock>> lock = lockOpenFile(descriptor, path);
    ::close(descriptor);
    return lock;
}

qint64 RecordingLock::linkCount() const
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return 0;
    return qint64(status.st_nlink);
}

QString RecordingLock::pathOf(int descriptor)
{
    const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(descriptor));
    // The system names a removed file by its last name with this mark.
    if (path.endsWith(QLatin1String(" (deleted)")))
        return QString();
    return path;
}

QString RecordingLock::holderOf(quint64 device, quint64 inode)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return QString();
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10954169 0 EOF"; a process that waits for the lock has "->" after
    // the number.
    const QByteArray file = QByteArray::number(major(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(inode);
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != file)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        const QString program = programName(pid);
        return program.isEmpty() ? QCoreApplication::translate("RecordingLock", "process %1").arg(pid)
                                 : QCoreApplication::translate("RecordingLock", "%1, process %2").arg(program).arg(pid);
    }
    return QString();
}

QString RecordingLock::inUseText(const QString &name, const QString &holder)
{
    if (holder.isEmpty())
        return QCoreApplication::translate("RecordingLock", "%1 is in use by another recording").arg(name);
    return QCoreApplication::translate("RecordingLock", "%1 is in use by another recording (%2)").arg(name, holder);
}
