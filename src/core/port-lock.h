// Port locks: Qt's serial port takes a lock file for the device it opens and refuses a device another program has
// locked, which it reports as a permission problem. The program reads the lock to name its holder instead, which
// sends the user to the right remedy.
//
// The rule, as Debian's Qt 5.15 follows it: the lock of the device /dev/<name> is "LCK..<name>" with every "/" of
// the name as "_", in the first of serialPortLockFolders() that the opening process can read and write. Qt keeps
// the list to itself; tst_port_lock locks a pseudo-terminal with QSerialPort and finds the file where this rule
// says, so that a change of Qt's choice fails a test instead of leaving holders unnamed.
#pragma once

#include <QString>
#include <QStringList>

// A running program that holds a port's lock.
struct PortLockHolder
{
    qint64 pid = 0;
    // Its name as the lock gives it; may be empty.
    QString program;

    bool isValid() const { return pid > 0; }
};

// The folders Qt tries for serial port locks, in its order.
QStringList serialPortLockFolders();
// The lock's file name for the device at devicePath (a path below /dev, or a bare name in /dev): "LCK..pts_4".
QString serialPortLockFileName(const QString &devicePath);
// Where a lock this process takes on devicePath goes; empty when no folder of the list can be written.
QString serialPortLockPath(const QString &devicePath);
// The running program on this host that holds a lock on devicePath, looked for in every folder of the list (a
// program of another user may have written where this one cannot); invalid when none does.
PortLockHolder serialPortLockHolder(const QString &devicePath);
