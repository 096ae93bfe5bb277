/*
 * Builds the folder in one of two ways, chosen by the effective user. As root it mounts a small
 * tmpfs on the folder, writes the file and remounts the tmpfs read-only. Otherwise it writes the
 * file and takes write permission from both file and folder. Any failing step stores its reason
 * and leaves isReadOnly false, and the final check asks whether the current user can still write
 * either of them.
 */
#include "readonlyfolder.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

ReadOnlyFolder::ReadOnlyFolder(const QString &path, const QString &fileName, const QByteArray &content)
    : folder(path), file(fileName)
{
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot make %1").arg(folder);
        return;
    }
    const QByteArray native = QFile::encodeName(folder);
    if (::geteuid() == 0) {
        if (::mount("tmpfs", native.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
            error = QStringLiteral("cannot mount a tmpfs on %1: %2")
                        .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted = true;
    }
    if (!writeFile(filePath(), content)) {
        error = QStringLiteral("cannot write %1").arg(filePath());
        return;
    }
    if (mounted) {
        if (::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) !=
            0) {
            error = QStringLiteral("cannot make %1 read-only: %2")
                        .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
    } else if (!QFile::setPermissions(filePath(), QFileDevice::ReadOwner | QFileDevice::ReadGroup) ||
               !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner)) {
        error = QStringLiteral("cannot take the write permission from %1").arg(folder);
        return;
    }
    readOnly = !QFileInfo(folder).isWritable() && !QFileInfo(filePath()).isWritable();
    if (!readOnly)
        error = QStringLiteral("%1 is still writable").arg(folder);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // A lazy unmount detaches the tmpfs even while something still has it open; the file goes with
    // it, leaving the empty folder that mkpath made. Without a mount, the owner gets write
    // permission on the folder back, which is enough to delete the file inside.
    if (mounted)
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    else
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString ReadOnlyFolder::filePath() const
{
    return QDir(folder).filePath(file);
}
