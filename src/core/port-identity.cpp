#include "port-identity.h"

#include "port-info.h"
#include "simulated-ports.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/stat.h>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("PortIdentity", text);
}

// The link's own stamp (not its target's); empty when path is no symbolic link.
QString linkStamp(const QString &path)
{
    struct stat status
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return QString();
    return QStringLiteral("%1 %2.%3")
        .arg(quint64(status.st_ino))
        .arg(qint64(status.st_ctim.tv_sec))
        .arg(qint64(status.st_ctim.tv_nsec));
}

bool statOf(const QString &path, struct stat *status)
{
    return ::stat(QFile::encodeName(path).constData(), status) == 0;
}

// An announcement older than its port's node was left by a simulator that is gone, its terminal's number now
// another program's. A simulator announces only after its terminal was made.
bool announcedAfterItsPortWasMade(const SimulatedPort &announcement)
{
    struct stat file
    {
    };
    struct stat port
    {
    };
    if (!statOf(announcement.announcementFile, &file) || !statOf(announcement.portPath, &port))
        return false;
    if (file.st_mtim.tv_sec != port.st_ctim.tv_sec)
        return file.st_mtim.tv_sec > port.st_ctim.tv_sec;
    return file.st_mtim.tv_nsec >= port.st_ctim.tv_nsec;
}

QString returnedUsbAdapter(const PortIdentity &lost, const QVector<UsbTty> &ttys)
{
    const QString lostDevice = resolvedPortDevice(lost.portName);
    QString found;
    for (const UsbTty &tty : ttys) {
        if (!tty.identity.sameAdapter(lost.usb) || deviceNodeStamp(tty.devicePath).isEmpty())
            continue;
        // Back under the name it was opened by (its by-id link, or the same ttyUSBn): the user's name is kept.
        if (resolvedPortDevice(tty.devicePath) == lostDevice)
            return lost.portName;
        if (found.isEmpty())
            found = tty.devicePath;
    }
    return found;
}

} // namespace

QString deviceNodeStamp(const QString &portName)
{
    const QString device = resolvedPortDevice(portName);
    struct stat status
    {
    };
    if (!statOf(device, &status))
        return QString();
    return QStringLiteral("%1 %2 %3.%4")
        .arg(device)
        .arg(quint64(status.st_rdev))
        .arg(qint64(status.st_ctim.tv_sec))
        .arg(qint64(status.st_ctim.tv_nsec));
}

PortIdentity portIdentity(const QString &portName, const QVector<UsbTty> &ttys)
{
    PortIdentity identity;
    identity.portName = portName;
    identity.node = deviceNodeStamp(portName);
    identity.link = linkStamp(portSystemPath(portName));
    const QString device = resolvedPortDevice(portName);
    for (const UsbTty &tty : ttys) {
        if (resolvedPortDevice(tty.devicePath) == device)
            identity.usb = tty.identity;
    }
    for (const SimulatedPort &announcement : liveSimulatedInstruments()) {
        if (resolvedPortDevice(announcement.portPath) == device)
            identity.simulated = true;
    }
    return identity;
}

QString returnedPort(const PortIdentity &lost, const QString &instrumentSerial, const QVector<UsbTty> &ttys)
{
    if (!lost.link.isEmpty()) {
        // The link made anew or pointed elsewhere is the user's word for where the device is now. One left
        // behind, still leading to a node of that name, proves nothing unless it is the very node.
        const QString link = linkStamp(portSystemPath(lost.portName));
        const QString node = deviceNodeStamp(lost.portName);
        if (!link.isEmpty() && !node.isEmpty() && (link != lost.link || node == lost.node))
            return lost.portName;
    } else if (!lost.node.isEmpty() && deviceNodeStamp(lost.portName) == lost.node) {
        return lost.portName;
    }
    if (lost.usb.isValid()) {
        const QString adapter = returnedUsbAdapter(lost, ttys);
        if (!adapter.isEmpty())
            return adapter;
    }
    if (lost.simulated && !instrumentSerial.isEmpty()) {
        for (const SimulatedPort &announcement : liveSimulatedInstruments()) {
            if (announcement.serialNumber == instrumentSerial && announcedAfterItsPortWasMade(announcement))
                return announcement.portPath;
        }
    }
    return QString();
}

bool canBeFoundAgain(const PortIdentity &lost, const QString &instrumentSerial)
{
    return !lost.link.isEmpty() || lost.usb.isValid() || (lost.simulated && !instrumentSerial.isEmpty());
}

QString lostPortWaitText(const PortIdentity &lost, const QString &instrumentSerial)
{
    if (!canBeFoundAgain(lost, instrumentSerial))
        return translated("%1 is not reopened, as another device may be given that name; name a /dev/serial/by-id "
                          "link to have it reopened")
            .arg(lost.portName);
    if (lost.usb.isValid())
        return translated("waiting for it to come back (%1)").arg(lost.usb.text());
    if (!lost.link.isEmpty())
        return translated("waiting for it to come back");
    return translated("waiting for it to come back (a simulator announcing instrument %1)").arg(instrumentSerial);
}
