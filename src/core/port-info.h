// Port information: what the system knows of each serial port (its USB adapter's identity and the stable
// name udev gives it under /dev/serial/by-id), and port names given as symbolic links. A link is kept as
// the port's name (for reopening, messages and file names), while the port is locked by the device it
// resolves to, so that one adapter cannot be opened twice under two names.
#pragma once

#include <QString>
#include <QVector>

struct PortInfo
{
    QString systemLocation; // "/dev/ttyUSB0"
    QString portName;       // "ttyUSB0"
    QString description;
    QString manufacturer;
    QString usbSerialNumber; // the USB adapter's own serial number; empty when the port has none
    bool hasVendorId = false;
    quint16 vendorId = 0;
    bool hasProductId = false;
    quint16 productId = 0;
    QString byIdPath; // "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"; empty without one
};

// Where udev keeps a stable name for each serial adapter.
constexpr char serialByIdFolder[] = "/dev/serial/by-id";

// The serial ports Qt lists, each with the link in byIdFolder that points to it (when one does).
QVector<PortInfo> systemPortInfos(const QString &byIdFolder = QLatin1String(serialByIdFolder));
// Fills in each port's byIdPath from the links in byIdFolder.
void addByIdLinks(QVector<PortInfo> *ports, const QString &byIdFolder);

// The path a port name stands for: a bare name as the window lists it ("ttyUSB0") lives in /dev.
QString portSystemPath(const QString &portName);
// The device a port name resolves to through symbolic links: what is opened and locked. The path itself when
// it is no link or names nothing (yet).
QString resolvedPortDevice(const QString &portName);
// Why the device portName resolves to cannot be a serial port (it is a file, a folder, or a character device of
// another kind than tty, such as /dev/null), told without opening it; empty when it may be one or is not there.
QString noSerialDeviceReason(const QString &portName);
// "0403:6001", or empty when the port has no USB identifiers.
QString usbIdText(const PortInfo &port);

// The entry of ports for the port named portName (by its name, its by-id link or the device a link resolves
// to); nullptr when none is.
const PortInfo *findPort(const QVector<PortInfo> &ports, const QString &portName);
// Changes whenever an entry of the folder is added, removed or renamed; empty for a folder that is not there.
QString folderStamp(const QString &path);
