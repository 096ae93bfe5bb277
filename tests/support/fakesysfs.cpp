/*
 * Builds the fake sysfs tree for one tty from a record. The device folder is created under
 * devices, /class/tty/<name>/device is a symlink to it, and with a target the node in dev() is a
 * symlink to that target. remove deletes the class entry and the node. sameAdapter reads the tree
 * back through usbTtys.
 */
#include "fakesysfs.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool FakeSysfs::add(const QString &record, const QString &target)
{
    const QStringList fields = record.split(QLatin1Char(' '));
    const QString name = fields.at(0);
    QString device;
    if (fields.value(1) == QLatin1String("platform")) {
        device = sysfs() + QStringLiteral("/devices/platform/serial8250/tty/") + name;
    } else if (fields.size() == 5) {
        const QString interface = fields.at(1);
        // The USB device folder is named by the interface up to ':', so "1-1.2:1.0" gives
        // ".../usb1/1-1.2".
        const QString usbDevice = sysfs() + QStringLiteral("/devices/pci0000:00/usb1/") + interface.section(':', 0, 0);
        const QString interfaceFolder = usbDevice + QLatin1Char('/') + interface;
        if (!QDir().mkpath(interfaceFolder) ||
            !writeFile(interfaceFolder + QStringLiteral("/bInterfaceNumber"),
                       interface.section('.', -1).rightJustified(2, '0').toLatin1() + '\n') ||
            !writeFile(usbDevice + QStringLiteral("/idVendor"), fields.at(2).toLatin1() + '\n') ||
            !writeFile(usbDevice + QStringLiteral("/idProduct"), fields.at(3).toLatin1() + '\n'))
            return false;
        // "-" writes no serial file at all, so the adapter has no serial number.
        if (fields.at(4) != QLatin1String("-") &&
            !writeFile(usbDevice + QStringLiteral("/serial"), fields.at(4).toLatin1() + '\n'))
            return false;
        // An ACM tty's device is the interface folder itself, while a usb-serial tty gets its own
        // folder below the interface.
        device = name.startsWith(QLatin1String("ttyACM")) ? interfaceFolder : interfaceFolder + '/' + name;
    } else {
        // Any record that is neither "platform" nor exactly five fields creates nothing.
        return false;
    }
    const QString classEntry = sysfs() + QStringLiteral("/class/tty/") + name;
    return QDir().mkpath(device) && QDir().mkpath(classEntry) && QDir().mkpath(dev()) &&
           QFile::link(device, classEntry + QStringLiteral("/device")) &&
           (target.isEmpty() || QFile::link(target, dev() + QLatin1Char('/') + name));
}

void FakeSysfs::remove(const QString &name)
{
    // The devices folder stays, and only the class entry and the node go.
    QDir(sysfs() + QStringLiteral("/class/tty/") + name).removeRecursively();
    QFile::remove(dev() + QLatin1Char('/') + name);
}

QStringList FakeSysfs::sameAdapter(const UsbIdentity &identity) const
{
    QStringList names;
    for (const UsbTty &tty : usbTtys(sysfs(), dev())) {
        if (tty.identity.sameAdapter(identity))
            names << QFileInfo(tty.devicePath).fileName();
    }
    return names;
}
