/*
 * Reads the USB adapter behind a tty from sysfs attribute files and lists the ttys that have one.
 * usbIdentityOfTty walks up from the tty's device folder to the first folder with a vendor id.
 * usbTtys runs it over every tty that has a device link, and watchedUsbTtys wraps usbTtys in a
 * cache that is read again only when the device folder's stamp changes. sameAdapter and text
 * compare and describe the identities found this way.
 */
#include "usb-identity.h"

#include "port-info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

// A sysfs attribute's value: one short line.
QString attribute(const QString &folder, const char *name)
{
    // A missing or unreadable attribute gives an empty string, which callers take as absent; at
    // most 256 bytes are read, and the trailing newline is trimmed away.
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace

bool UsbIdentity::sameAdapter(const UsbIdentity &other) const
{
    // An invalid identity matches nothing, not even another invalid one, and every id field must
    // agree, the serial numbers included.
    if (!isValid() || vendorId != other.vendorId || productId != other.productId ||
        interfaceNumber != other.interfaceNumber || serialNumber != other.serialNumber)
        return false;
    // With no serial number on either side, two adapters of one kind match only at the same
    // usbPath; otherwise every such adapter would count as the same one.
    return !serialNumber.isEmpty() || usbPath == other.usbPath;
}

QString UsbIdentity::text() const
{
    if (!isValid())
        return QString();
    const QString kind = QStringLiteral("USB adapter %1:%2").arg(vendorId, productId);
    if (!serialNumber.isEmpty())
        return QStringLiteral("%1, serial number %2").arg(kind, serialNumber);
    return QStringLiteral("%1 at USB port %2").arg(kind, usbPath);
}

UsbIdentity usbIdentityOfTty(const QString &ttyName, const QString &sysfsFolder)
{
    UsbIdentity identity;
    // The tty's device is the USB serial port (ttyUSBn) or the interface itself (ttyACMn); the adapter is the
    // first folder above it that has USB ids. Nothing above the devices folder belongs to it.
    const QString devices = QFileInfo(sysfsFolder + QStringLiteral("/devices")).canonicalFilePath();
    // canonicalFilePath resolves the device link to its real folder under devices, and is empty
    // when the tty or its link is gone.
    QString folder = QFileInfo(sysfsFolder + QStringLiteral("/class/tty/") + ttyName + QStringLiteral("/device"))
                         .canonicalFilePath();
    if (devices.isEmpty() || folder.isEmpty())
        return identity;
    // Example: for .../1-1.4/1-1.4:1.0/ttyUSB0 the interface folder 1-1.4:1.0 gives
    // bInterfaceNumber, and its parent 1-1.4 has idVendor and gives usbPath "1-1.4". The prefix
    // test with the slash ends the walk at the devices folder itself.
    while (folder.startsWith(devices + QLatin1Char('/'))) {
        // Only the first interface number found on the way up is kept, the one nearest the tty.
        if (identity.interfaceNumber.isEmpty())
            identity.interfaceNumber = attribute(folder, "bInterfaceNumber");
        const QString vendor = attribute(folder, "idVendor");
        if (!vendor.isEmpty()) {
            identity.vendorId = vendor;
            identity.productId = attribute(folder, "idProduct");
            identity.serialNumber = attribute(folder, "serial");
            identity.usbPath = QFileInfo(folder).fileName();
            return identity;
        }
        folder = QFileInfo(folder).path();
    }
    // Reaching the devices folder without finding idVendor gives an empty identity, which also
    // drops any interface number picked up on the way.
    return UsbIdentity();
}

QVector<UsbTty> usbTtys(const QString &sysfsFolder, const QString &deviceFolder)
{
    QVector<UsbTty> ttys;
    // Only ttys with a device behind them can be adapters; the virtual consoles and pseudo-terminals have none.
    const QStringList names =
        QDir(sysfsFolder + QStringLiteral("/class/tty")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (!QFileInfo::exists(sysfsFolder + QStringLiteral("/class/tty/") + name + QStringLiteral("/device")))
            continue;
        const UsbIdentity identity = usbIdentityOfTty(name, sysfsFolder);
        if (identity.isValid())
            ttys.append({deviceFolder + QLatin1Char('/') + name, identity});
    }
    return ttys;
}

UsbTtySource watchedUsbTtys(const QString &sysfsFolder, const QString &deviceFolder)
{
    struct Cache
    {
        bool read = false;
        QString stamp;
        QVector<UsbTty> ttys;
    };
    auto cache = std::make_shared<Cache>();
    return [cache, sysfsFolder, deviceFolder] {
        const QString stamp = folderStamp(deviceFolder);
        // The first call always reads; later calls read again only when folderStamp differs from
        // the stamp stored with the last read. The returned function's copies share one cache, so
        // each copy sees the others' reads.
        if (!cache->read || stamp != cache->stamp) {
            cache->ttys = usbTtys(sysfsFolder, deviceFolder);
            cache->stamp = stamp;
            cache->read = true;
        }
        return cache->ttys;
    };
}
