// The ports a user can pick: the serial ports present and the pseudo-terminals of running simulators,
// with the texts the window's port list shows. The window and thermavik-cli list the same.
#pragma once

#include <QString>
#include <QVector>

struct PortListEntry
{
    QString text;     // "COM3 (FTDI, USB Serial Port, A1B2C3)", "/dev/pts/4 (Simulated instrument)"
    QString portName; // what is opened and remembered
    QString path;     // the device path
};

QVector<PortListEntry> portListEntries();
