// What tells the device behind a port name from whatever is given that name after it was lost. A name alone
// proves nothing: pseudo-terminal numbers and ttyUSBn go to whoever comes next, and a foreign device must never
// be opened, configured or written to. Taken while the port is open, it lets a lost port be opened again only
// where one of these shows the same device: a symbolic link the user named (a /dev/serial/by-id link, a
// simulator's --link), the USB adapter's identity in sysfs, a simulator that announces the same instrument, or
// the very device node, never gone.
#pragma once

#include "usb-identity.h"

#include <QString>
#include <QVector>

struct PortIdentity
{
    // The name the port was opened by.
    QString portName;
    // The device node it led to: its path, device number and creation (change) time, which a pseudo-terminal
    // number handed out again does not share.
    QString node;
    // When portName is a symbolic link: the link's own inode and change time, which change when it is made anew
    // or pointed elsewhere (as udev and the simulator do when the device comes back).
    QString link;
    UsbIdentity usb;
    // A simulator announced the port: its instrument is found again by its announced serial number.
    bool simulated = false;
};

// The identity of the device portName stands for now (open, or at least present); ttys are the system's USB ttys.
PortIdentity portIdentity(const QString &portName, const QVector<UsbTty> &ttys);
// The stamp of PortIdentity::node for the device portName resolves to now; empty when there is none.
QString deviceNodeStamp(const QString &portName);

// Where the lost device is present again, as the name to open: the lost name when it leads to that device again,
// or the device's new name. Empty while it is nowhere to be seen. instrumentSerial is the serial number of the
// instrument that was connected (empty when unknown), for finding a simulated one.
QString returnedPort(const PortIdentity &lost, const QString &instrumentSerial, const QVector<UsbTty> &ttys);
// Whether returnedPort() can ever find the lost device elsewhere than at its very node, which a vanished
// pseudo-terminal or unplugged adapter never comes back to.
bool canBeFoundAgain(const PortIdentity &lost, const QString &instrumentSerial);
// What the wait for the lost device waits for, to follow "port lost: ...; ": "waiting for it to come back",
// with what will be recognised, or why nothing will be opened and how to give the port a stable name.
QString lostPortWaitText(const PortIdentity &lost, const QString &instrumentSerial);
