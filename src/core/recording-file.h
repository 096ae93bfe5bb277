// RecordingFile: the file that a recording's readings go to, locked against other recorders for as long as it is
// written, and DetachedSync, a sync of it made on another thread.
#pragma once

#include "recording-lock.h"
#include "recording.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <memory>

// What became of the file readings went to, seen from its name. A file removed, or replaced by another file
// under its name, with no link left, is gone: what was not synced went with it, and RecordingFile::fate() fails.
enum class RecordingFileFate {
    AtItsName,
    // It has another name now (or another link to it stays): its readings are all there.
    MovedAway,
};

// A sync of a RecordingFile made on another thread. It holds a descriptor of its own, so the file may be
// closed, cut back after a failed write or opened again meanwhile without pulling it from under the sync.
class DetachedSync
{
public:
    ~DetachedSync();
    DetachedSync(const DetachedSync &) = delete;
    DetachedSync &operator=(const DetachedSync &) = delete;

    // Checks that the name still leads to the file, then puts what was written on the disk (fdatasync); on any
    // thread, once. A file moved away is synced all the same.
    Status run();
    // Whether run() failed because the file was gone from its name, rather than in the sync itself.
    bool wasGone() const { return gone; }
    // Whether run() found the file under another name, and synced it there.
    bool wasMovedAway() const { return movedAway; }

private:
    friend class RecordingFile;
    DetachedSync(int descriptor, const QString &name, quint64 device, quint64 inode);

    int descriptor;
    QString name;
    quint64 device;
    quint64 inode;
    bool gone = false;
    bool movedAway = false;
};

// The file that a recording's readings go to, open between appends for as long as its owner wants. It remembers
// which file it opened (device and inode), so that one moved, removed or replaced under its name can be told
// from the one still written to. The file it writes is locked (RecordingLock) until it is left or the object
// goes, also while it is closed between appends; a file another recording holds is not written. Every failure
// leaves it closed: the next append opens the name again.
class RecordingFile
{
public:
    explicit RecordingFile(const QString &fileName = QString());
    ~RecordingFile();
    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;

    bool isOpen() const { return file.isOpen(); }
    // Locks the file under the name now, when there is one, so that a recording can be refused before it starts.
    // Fails, InUse with the holder named, only when another recording holds it.
    Status lockExisting();
    // Appends one reading, opening the file first when it is closed (with the header when it is new; *created
    // then tells so). A failed write cuts the file back to what it was, and a file this call made is removed.
    // Fails InUse when the file under the name is another recording's.
    Status append(const QDateTime &stamp, double secondsSinceStart, double temperature, bool *created = nullptr);
    // Whether the name still leads to the open file, rather than nowhere (removed) or to another file.
    Status isStillAtItsName() const;
    // Whether the file last written (open, or held by the lock) is still under its name; fails, saying why, when
    // it is gone.
    StatusOr<RecordingFileFate> fate() const;
    // Where the file last written is now, after a move; empty when the system cannot tell.
    QString currentPath() const;
    bool holdsLock() const { return lock != nullptr; }
    // Puts what was written on the disk (fdatasync), so that a power cut loses none of it. A closed file is
    // synced through its lock, or opened for it and closed again; one that is gone by then fails.
    Status sync();
    // The same sync, with the check of the name, to be run elsewhere; a closed file is opened for it and closed
    // again. Fails when the file cannot be opened.
    StatusOr<std::unique_ptr<DetachedSync>> detachSync();
    Status close();
    // Closes the file and gives up its lock: the next append opens whatever the name leads to then.
    void leave();
    // The lock, for whoever goes on reading the file once its writing is done (a workbook build).
    std::unique_ptr<RecordingLock> takeLock() { return std::move(lock); }
    // Rises with every open, so that a caller tells whether the file it wrote to is still the one open.
    quint64 openCount() const { return opens; }

private:
    Status open(bool create, bool *created);
    // Takes the lock on the file just opened, unless it holds it already.
    Status lockOpened();

    QString name;
    RecordingFormat format;
    QFile file;
    qint64 size = 0;
    quint64 device = 0;
    quint64 inode = 0;
    quint64 opens = 0;
    std::unique_ptr<RecordingLock> lock;
};
