#include "simulated-ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool readAnnouncement(const QString &filePath, SimulatedPort *announcement)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // An announcement is tiny; anything bigger is not one of ours.
    const QByteArray content = file.read(4096);
    const QList<QByteArray> lines = content.split('\n');
    if (lines.size() < 2)
        return false;
    bool ok = false;
    announcement->pid = lines.at(0).trimmed().toLongLong(&ok);
    announcement->portPath = QString::fromUtf8(lines.at(1).trimmed());
    announcement->serialNumber = QString::fromUtf8(lines.value(2).trimmed());
    announcement->announcementFile = filePath;
    return ok && announcement->pid > 0 && !announcement->portPath.isEmpty();
}

bool processIsGone(qint64 pid)
{
    // EPERM means the process exists but belongs to someone else: still alive.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

QString simulatorAnnouncementDir()
{
    const QString overridden = qEnvironmentVariable("THERMAVIK_SIMULATOR_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    // Decided here rather than by QStandardPaths, which warns on every call when XDG_RUNTIME_DIR is not
    // set (a service, a test run, a login without a session manager).
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QFileInfo(runtime).isDir())
        runtime = QDir::tempPath() + QStringLiteral("/thermavik-%1").arg(::getuid());
    return runtime + QStringLiteral("/thermavik/simulators");
}

QString announceSimulatedPort(const QString &portPath, const QString &serialNumber)
{
    const QString dir = simulatorAnnouncementDir();
    if (!QDir().mkpath(dir))
        return QString();
    const qint64 pid = ::getpid();
    const QString filePath = dir + QLatin1Char('/') + QString::number(pid);
    // Written whole or not at all, so that a reader never sees half an announcement.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return QString();
    QByteArray content = QByteArray::number(pid) + '\n' + portPath.toUtf8() + '\n';
    if (!serialNumber.isEmpty())
        content += serialNumber.toUtf8() + '\n';
    file.write(content);
    if (!file.commit())
        return QString();
    return filePath;
}

bool withdrawSimulatedPort(const QString &announcementFile)
{
    return QFile::remove(announcementFile);
}

QStringList liveSimulatedPorts()
{
    QStringList ports;
    for (const SimulatedPort &announcement : liveSimulatedInstruments())
        ports.append(announcement.portPath);
    ports.removeDuplicates();
    return ports;
}

QVector<SimulatedPort> liveSimulatedInstruments()
{
    QVector<SimulatedPort> ports;
    const QDir dir(simulatorAnnouncementDir());
    const QStringList names = dir.entryList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        // Other names are not announcements, for instance an announcement being written.
        bool isNumber = false;
        name.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        const QString filePath = dir.filePath(name);
        SimulatedPort announcement;
        // A file that is not a readable announcement of this user's is left alone: it is not ours to remove.
        if (QFileInfo(filePath).ownerId() != ::getuid() || !readAnnouncement(filePath, &announcement))
            continue;
        if (processIsGone(announcement.pid) || !QFileInfo::exists(announcement.portPath)) {
            QFile::remove(filePath);
            continue;
        }
        ports.append(announcement);
    }
    std::sort(ports.begin(), ports.end(),
              [](const SimulatedPort &a, const SimulatedPort &b) { return a.portPath < b.portPath; });
    return ports;
}
