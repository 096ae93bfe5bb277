// The ports a user can pick: the serial ports present and the pseudo-terminals of running simulators,
// with the texts the window's port list shows. The window and thermavik-cli list the same.
#pragma once

#include "port-info.h"
#include "simulated-ports.h"

#include <QString>
#include <QVector>

struct PortListEntry
{
    // "ttyUSB0 (FTDI, FT232R USB UART, A1B2C3) by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
    // "/dev/pts/4 (Simulated instrument, serial number SIM00001)"
    QString text;
    QString portName; // what is opened and remembered
    QString path;     // the device path
    // The serial number a simulator announces for its instrument; empty for the system's ports, whose
    // instrument is known only once it answers.
    QString simulatedSerialNumber;
};

// The entries of the ports and simulators given, in their order: each port's name with its manufacturer,
// description and USB serial number in parentheses, then the name of its /dev/serial/by-id link; each
// simulator's terminal with the serial number it announces.
QVector<PortListEntry> portListEntries(const QVector<PortInfo> &ports, const QVector<SimulatedPort> &simulators);
// The entries of the ports present and the simulators running now.
QVector<PortListEntry> portListEntries();

// The index of the entry for the port portName names, by its name or its device path; -1 when none is. A
// symbolic link matches no entry of the port it points to, so that a port named by a link is opened, and after
// a loss reopened, by the link.
int indexOfPortListEntry(const QVector<PortListEntry> &entries, const QString &portName);
