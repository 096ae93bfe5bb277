// The identity of a USB serial adapter, read from sysfs without opening any device: what tells an adapter that
// came back (under whatever ttyUSBn or ttyACMn the kernel gives it now) from another one that took its name.
#pragma once

#include <QString>
#include <QVector>

#include <functional>

struct UsbIdentity
{
    QString vendorId;        // "0403"
    QString productId;       // "6001"
    QString serialNumber;    // the adapter's own serial number; empty when it reports none
    QString usbPath;         // where it is plugged in, "1-1.4" (bus 1, hub port 1, port 4)
    QString interfaceNumber; // "00"; a multi-port adapter has one tty per interface under one serial number

    // A tty that is no USB adapter (an on-board UART, a pseudo-terminal) has none.
    bool isValid() const { return !vendorId.isEmpty() && !productId.isEmpty(); }
    // The same adapter and interface: by its serial number when it has one, otherwise (adapters of one kind
    // without a serial number cannot be told apart) by its kind and the socket it is plugged into.
    bool sameAdapter(const UsbIdentity &other) const;
    // For messages: "USB adapter 0403:6001, serial number A1B2C3" or "USB adapter 0403:6001 at USB port 1-1.4".
    QString text() const;
};

// A tty of the system that belongs to a USB adapter.
struct UsbTty
{
    QString devicePath; // "/dev/ttyUSB0"
    UsbIdentity identity;
};

// The default folders; tests lay out a made-up sysfs and device folder of their own.
constexpr char systemSysfsFolder[] = "/sys";
constexpr char systemDeviceFolder[] = "/dev";

// The USB identity of the tty named ttyName ("ttyUSB0") in sysfsFolder/class/tty; invalid for a tty that is no
// USB adapter or is not there.
UsbIdentity usbIdentityOfTty(const QString &ttyName, const QString &sysfsFolder = QLatin1String(systemSysfsFolder));
// Every USB tty in sysfsFolder, with the path its node has in deviceFolder.
QVector<UsbTty> usbTtys(const QString &sysfsFolder = QLatin1String(systemSysfsFolder),
                        const QString &deviceFolder = QLatin1String(systemDeviceFolder));

// A list of USB ttys for asking again and again, as a wait for a lost adapter does: the list is read again only
// when the device folder changed since (a node came or went), which one stat tells.
using UsbTtySource = std::function<QVector<UsbTty>()>;
UsbTtySource watchedUsbTtys(const QString &sysfsFolder = QLatin1String(systemSysfsFolder),
                            const QString &deviceFolder = QLatin1String(systemDeviceFolder));
