/*
 * Gathers the serial ports Qt lists into PortInfo entries, attaches to each the by-id link that
 * points to its device, and maps port names to paths and devices. resolvedPortDevice is the common
 * key: by-id links, port lookups and the serial-device check all compare or stat the resolved
 * device rather than the name given. Everything is read from the filesystem at the moment of the
 * call; nothing is cached between calls.
 */
#include "port-info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

// Adding, removing or renaming an entry updates a folder's modification time, so two stamps that
// differ show that the listing may have changed.
QString folderStamp(const QString &path)
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QString();
    return QStringLiteral("%1.%2.%3").arg(status.st_ino).arg(status.st_mtim.tv_sec).arg(status.st_mtim.tv_nsec);
}

void addByIdLinks(QVector<PortInfo> *ports, const QString &byIdFolder)
{
    // In reverse order of their names, so that a port with several links always gets the first.
    QHash<QString, QString> linkFor;
    const QFileInfoList links =
        QDir(byIdFolder).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    // insert replaces an earlier value for the same device, so with the names sorted in reverse
    // the alphabetically first link is the one that stays; links named b and a to one port are
    // inserted b then a, leaving a.
    for (const QFileInfo &link : links) {
        // A dangling link has an empty canonical path and is skipped; keys are resolved device
        // paths, matched below against each port's resolved location.
        if (link.isSymLink() && !link.canonicalFilePath().isEmpty())
            linkFor.insert(link.canonicalFilePath(), link.absoluteFilePath());
    }
    // A port that no link points to gets an empty byIdPath, the default of value().
    for (PortInfo &port : *ports)
        port.byIdPath = linkFor.value(resolvedPortDevice(port.systemLocation));
}

QVector<PortInfo> systemPortInfos(const QString &byIdFolder)
{
    QVector<PortInfo> ports;
    const QList<QSerialPortInfo> available = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : available) {
        PortInfo port;
        port.systemLocation = info.systemLocation();
        port.portName = info.portName();
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        port.usbSerialNumber = info.serialNumber();
        port.hasVendorId = info.hasVendorIdentifier();
        port.vendorId = info.vendorIdentifier();
        port.hasProductId = info.hasProductIdentifier();
        port.productId = info.productIdentifier();
        ports.append(port);
    }
    addByIdLinks(&ports, byIdFolder);
    return ports;
}

QString portSystemPath(const QString &portName)
{
    // Any name with a slash, absolute or relative, is taken as the path it is; "ttyUSB0" becomes
    // "/dev/ttyUSB0".
    if (portName.contains(QLatin1Char('/')))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

QString resolvedPortDevice(const QString &portName)
{
    const QString path = portSystemPath(portName);
    // canonicalFilePath follows every link and is empty when the target does not exist, so a
    // missing device falls back to the unresolved path.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QString noSerialDeviceReason(const QString &portName)
{
    struct stat status
    {
    };
    // A path that cannot be stat'ed gives an empty reason, as for a port that is not there.
    if (::stat(QFile::encodeName(resolvedPortDevice(portName)).constData(), &status) != 0)
        return QString();
    const QString reason = QCoreApplication::translate("PortInfo", "it is no serial device");
    if (!S_ISCHR(status.st_mode))
        return reason;
    // The kernel files every character device it registers under its class; pseudo-terminals have no entry,
    // and where sysfs is missing nothing can be told.
    const QString subsystem =
        QFileInfo(QStringLiteral("/sys/dev/char/%1:%2/subsystem").arg(major(status.st_rdev)).arg(minor(status.st_rdev)))
            .canonicalFilePath();
    // An unreadable subsystem link gives an empty path and lets the device pass; only a class that
    // is known and is not tty rejects it.
    if (!subsystem.isEmpty() && QFileInfo(subsystem).fileName() != QLatin1String("tty"))
        return reason;
    return QString();
}

QString usbIdText(const PortInfo &port)
{
    if (!port.hasVendorId || !port.hasProductId)
        return QString();
    // Each id becomes four lowercase hexadecimal digits, zero-padded: vendor 0x403 and product
    // 0x6001 give "0403:6001".
    return QStringLiteral("%1:%2")
        .arg(port.vendorId, 4, 16, QLatin1Char('0'))
        .arg(port.productId, 4, 16, QLatin1Char('0'));
}

const PortInfo *findPort(const QVector<PortInfo> &ports, const QString &portName)
{
    const QString path = portSystemPath(portName);
    const QString device = resolvedPortDevice(portName);
    for (const PortInfo &port : ports) {
        // The first port in list order whose location equals the name's path or its resolved
        // device, or whose by-id link equals the path, wins; the pointer points into ports and is
        // valid only while that vector is unchanged.
        if (port.systemLocation == path || port.systemLocation == device ||
            (!port.byIdPath.isEmpty() && port.byIdPath == path))
            return &port;
    }
    return nullptr;
}
