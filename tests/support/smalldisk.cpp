/*
 * Mounts a size-limited tmpfs on a folder and lets a test take all its free space and give it
 * back. A failed constructor records its reason and leaves mounted false, and the destructor
 * unmounts only what it mounted. fill and release work on the one hidden filler file, so release
 * frees exactly what fill took.
 */
#include "smalldisk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char fillerName[] = ".filler";

} // namespace

SmallDisk::SmallDisk(const QString &path, qint64 sizeBytes) : folder(path)
{
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot make %1").arg(folder);
        return;
    }
    // For example, 1048576 bytes gives "size=1048576,mode=0755".
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) !=
        0) {
        error =
            QStringLiteral("cannot mount a tmpfs on %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted = true;
}

SmallDisk::~SmallDisk()
{
    // A detached unmount succeeds even while files under the folder are still open.
    if (mounted)
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

QString SmallDisk::filePath(const QString &name) const
{
    return QDir(folder).filePath(name);
}

bool SmallDisk::fill()
{
    const int descriptor = ::open(QFile::encodeName(filePath(QLatin1String(fillerName))).constData(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return false;
    // Page by page, then byte by byte, until the file system has no byte left.
    const QByteArray block(4096, 'x');
    // The chunk starts at 4096 bytes; the first failed or empty write drops it to 1, the next to
    // 0, which ends the loop, and an interrupted write retries with the same chunk.
    for (size_t chunk = size_t(block.size()); chunk > 0;) {
        const ssize_t written = ::write(descriptor, block.constData(), chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != ENOSPC)
            break;
        if (written <= 0)
            chunk = chunk > 1 ? 1 : 0;
    }
    // Read before close, which may change errno.
    const bool full = errno == ENOSPC;
    ::close(descriptor);
    return full;
}

bool SmallDisk::release()
{
    return QFile::remove(filePath(QLatin1String(fillerName)));
}
