// FakeSysfs: a made-up sysfs and device folder, laid out as the kernel lays out serial adapters, for reading USB
// identities without a USB adapter. The tty's device is the usb-serial port below the interface (ttyUSBn) or the
// interface itself (ttyACMn), below the USB device that carries the ids. A record reads
// "ttyUSB0 1-1.2:1.0 0403 6001 A1B2C3" (name, interface, vendor, product, serial number or "-" for none), or
// "ttyS0 platform" for an on-board UART.
#pragma once

#include "usb-identity.h"

#include <QString>
#include <QStringList>

class FakeSysfs
{
public:
    explicit FakeSysfs(const QString &root) : root(root) {}
    QString sysfs() const { return root + QStringLiteral("/sys"); }
    QString dev() const { return root + QStringLiteral("/dev"); }

    // Files the tty; its node in dev() is a link to target, and without one the tty has no node (yet).
    bool add(const QString &record, const QString &target = QString());
    // The adapter is unplugged: its tty and node go.
    void remove(const QString &name);
    UsbIdentity identityOf(const QString &name) const { return usbIdentityOfTty(name, sysfs()); }
    // The names of the ttys that are the same adapter as identity.
    QStringList sameAdapter(const UsbIdentity &identity) const;

private:
    QString root;
};
