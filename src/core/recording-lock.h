// RecordingLock: an advisory lock (flock) on a recording file, so that one recorder at a time writes it. The lock
// lives on a descriptor of its own for as long as the object does; it goes with the file when the file is moved,
// and with the process when that ends, however it ends.
#pragma once

#include "status.h"

#include <QString>
#include <QtGlobal>

#include <memory>

class RecordingLock
{
public:
    ~RecordingLock();
    RecordingLock(const RecordingLock &) = delete;
    RecordingLock &operator=(const RecordingLock &) = delete;

    // Locks the regular file that descriptor has open, keeping a duplicate of it; name is for the message. Fails
    // InUse, naming the holder, when another recording holds it, and Unsupported when no lock can be had here
    // (not a regular file, a file system without locks, a file that cannot be opened): recording goes on without
    // one.
    static StatusOr<std::unique_ptr<RecordingLock>> lockOpenFile(int descriptor, const QString &name);
    // Opens the regular file that path leads to (links followed) and locks it.
    static StatusOr<std::unique_ptr<RecordingLock>> lockPath(const QString &path);

    int descriptor() const { return fd; }
    quint64 device() const { return dev; }
    quint64 inode() const { return ino; }
    // The names the file has now: 0 once it was removed, also when it was replaced under its name.
    qint64 linkCount() const;
    // Where the file is now, as the system tells it after a move; empty when it cannot tell.
    QString currentPath() const { return pathOf(fd); }
    // Where the file that descriptor has open is now; empty when the system cannot tell or it was removed.
    static QString pathOf(int descriptor);

    // "thermavik-cli, process 4711": the process that holds a lock on the file, from /proc/locks; empty when
    // none is found.
    static QString holderOf(quint64 device, quint64 inode);
    static QString inUseText(const QString &name, const QString &holder);

private:
    RecordingLock(int descriptor, quint64 device, quint64 inode);

    int fd;
    quint64 dev;
    quint64 ino;
};
