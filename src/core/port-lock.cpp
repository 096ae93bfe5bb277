/*
 * Derives the lock file that Qt's serial port takes for a device and reads such a lock to name its
 * holder. serialPortLockPath() takes the first folder in the list that this process may read and
 * write. serialPortLockHolder() instead checks every folder for the same file name, returning the
 * first holder that is running on this host. Both build that name through
 * serialPortLockFileName(), so they always look for the same file.
 */
#include "port-lock.h"

#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <csignal>

QStringList serialPortLockFolders()
{
    // Order matters: serialPortLockPath() takes the first usable folder, so a later entry is used
    // only when every earlier one fails.
    return {QStringLiteral("/var/lock"),
            QStringLiteral("/etc/locks"),
            QStringLiteral("/var/spool/locks"),
            QStringLiteral("/var/spool/uucp"),
            QStringLiteral("/tmp"),
            QStringLiteral("/var/tmp"),
            QStringLiteral("/var/lock/lockdev"),
            QStringLiteral("/run/lock"),
            QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
}

QString serialPortLockFileName(const QString &devicePath)
{
    // A bare name is a name in /dev, as Qt's serial port takes it.
    const bool isPath = devicePath.startsWith(QLatin1Char('/')) || devicePath.startsWith(QLatin1String("./")) ||
                        devicePath.startsWith(QLatin1String("../"));
    QString name = isPath ? devicePath : QStringLiteral("/dev/") + devicePath;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    // Example: "./ttyS0" keeps its "./" because only a leading "/dev/" is stripped, so it gives
    // "LCK...__ttyS0".
    return name.replace(QLatin1Char('/'), QLatin1Char('_')).prepend(QLatin1String("LCK.."));
}

QString serialPortLockPath(const QString &devicePath)
{
    for (const QString &folder : serialPortLockFolders()) {
        const QFileInfo info(folder);
        if (info.isDir() && info.isReadable() && info.isWritable())
            return folder + QLatin1Char('/') + serialPortLockFileName(devicePath);
    }
    return QString();
}

PortLockHolder serialPortLockHolder(const QString &devicePath)
{
    const QString fileName = serialPortLockFileName(devicePath);
    for (const QString &folder : serialPortLockFolders()) {
        PortLockHolder holder;
        QString host;
        // A missing or unreadable lock, or one without a positive pid, gives no process to check,
        // so the next folder is tried.
        if (!QLockFile(folder + QLatin1Char('/') + fileName).getLockInfo(&holder.pid, &host, &holder.program) ||
            holder.pid <= 0)
            continue;
        // A process of another user may not be signalled, but it runs.
        const bool running = ::kill(pid_t(holder.pid), 0) == 0 || errno == EPERM;
        // A pid from a lock written on another host says nothing about processes here, so such a
        // lock is skipped.
        if (running && (host.isEmpty() || host == QSysInfo::machineHostName()))
            return holder;
    }
    return PortLockHolder();
}
