/*
 * Turns the system's ports and the running simulators into the entries of the port list, with
 * system ports first in their given order and simulators after them, and finds the entry for a
 * remembered port name. Each entry carries its shown text, the name to open, the device path and,
 * for a simulator, the serial number it announces.
 */
#include "port-list.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

// An empty manufacturer, description or serial number is left out, and the parentheses appear only
// when something remains: ttyUSB0 with only the description "USB UART" shows as "ttyUSB0 (USB
// UART)".
PortListEntry systemPortEntry(const PortInfo &port)
{
    QStringList details;
    for (const QString &detail : {port.manufacturer, port.description, port.usbSerialNumber}) {
        if (!detail.isEmpty())
            details << detail;
    }
    QString text = port.portName;
    if (!details.isEmpty())
        text += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');
    // Adapters of one kind differ only here, and the link is the name that stays when the kernel numbers the
    // adapter anew.
    if (!port.byIdPath.isEmpty())
        text += QStringLiteral(" by-id/") + QFileInfo(port.byIdPath).fileName();
    // System ports carry no announced serial number, so the last field stays empty.
    return {text, port.portName, port.systemLocation, QString()};
}

PortListEntry simulatorEntry(const SimulatedPort &simulator)
{
    const QString what = simulator.serialNumber.isEmpty()
                             ? QCoreApplication::translate("PortList", "Simulated instrument")
                             : QCoreApplication::translate("PortList", "Simulated instrument, serial number %1")
                                   .arg(simulator.serialNumber);
    // A simulator's terminal path serves both as the name to open and as the device path.
    return {simulator.portPath + QStringLiteral(" (") + what + QLatin1Char(')'), simulator.portPath, simulator.portPath,
            simulator.serialNumber};
}

} // namespace

QVector<PortListEntry> portListEntries(const QVector<PortInfo> &ports, const QVector<SimulatedPort> &simulators)
{
    QVector<PortListEntry> entries;
    for (const PortInfo &port : ports)
        entries.append(systemPortEntry(port));
    // Pseudo-terminals of running simulators are not serial ports the system lists.
    QStringList listed;
    for (const SimulatedPort &simulator : simulators) {
        // Several announcements for one terminal give a single entry, the first in the given
        // order; later ones are skipped.
        if (listed.contains(simulator.portPath))
            continue;
        listed << simulator.portPath;
        entries.append(simulatorEntry(simulator));
    }
    return entries;
}

QVector<PortListEntry> portListEntries()
{
    return portListEntries(systemPortInfos(), liveSimulatedInstruments());
}

int indexOfPortListEntry(const QVector<PortListEntry> &entries, const QString &portName)
{
    const QString path = portSystemPath(portName);
    for (int i = 0; i < entries.size(); ++i) {
        // Matches the entry's name exactly, or the name's /dev path against the entry's path, so
        // "ttyUSB0" and "/dev/ttyUSB0" both find the ttyUSB0 entry; no link is resolved, and the
        // first match wins.
        if (entries.at(i).portName == portName || entries.at(i).path == path)
            return i;
    }
    return -1;
}
