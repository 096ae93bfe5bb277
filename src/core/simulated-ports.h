// Discovery of simulated instruments: the serial port list cannot see pseudo-terminals, so each
// running simulator announces its port by a small file in a per-user folder.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The folder holding the announcements: $THERMAVIK_SIMULATOR_DIR when set and not empty, otherwise
// "thermavik/simulators" in $XDG_RUNTIME_DIR, or in "thermavik-<uid>" in the temporary folder when
// that is not set. Both the simulator and the program call this, so a test that starts simulators in
// other processes sets the variable for both.
QString simulatorAnnouncementDir();

// A running simulator's announcement.
struct SimulatedPort
{
    qint64 pid = 0;
    QString portPath;
    // The serial number of the instrument it simulates; empty in an announcement of a simulator that did not
    // write one.
    QString serialNumber;
    QString announcementFile;
};

// Writes an announcement for portPath on behalf of this process: a file named after the process id
// holding the id, the path and the instrument's serial number (when given), one per line. Returns the
// file's path, empty when it could not be written. Announcing again replaces the announcement.
QString announceSimulatedPort(const QString &portPath, const QString &serialNumber = QString());

// Removes an announcement made by announceSimulatedPort.
bool withdrawSimulatedPort(const QString &announcementFile);

// The port paths of the running simulators, sorted. This user's announcements whose process is gone
// or whose port no longer exists are removed on the way; unreadable files and those of other users are
// skipped and left where they are.
QStringList liveSimulatedPorts();
// The same announcements whole, in the order of their ports.
QVector<SimulatedPort> liveSimulatedInstruments();
