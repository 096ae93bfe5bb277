#include "port-list.h"

#include "simulated-ports.h"

#include <QSerialPortInfo>
#include <QStringList>

QVector<PortListEntry> portListEntries()
{
    QVector<PortListEntry> entries;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        QStringList details;
        for (const QString &detail : {port.manufacturer(), port.description(), port.serialNumber()}) {
            if (!detail.isEmpty())
                details << detail;
        }
        QString text = port.portName();
        if (!details.isEmpty())
            text += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');
        entries.append({text, port.portName(), port.systemLocation()});
    }
    // Pseudo-terminals of running simulators are not serial ports the system lists.
    for (const QString &path : liveSimulatedPorts())
        entries.append({path + QStringLiteral(" (Simulated instrument)"), path, path});
    return entries;
}
