// AlarmLog: the file of alarm events, one line each (alarm-log-entry.h), as the window and the tool keep it. It is
// locked for as long as it is open, as a recording is, so that one program at a time writes it; every line goes
// out in one write and is on the disk (fdatasync) before append() returns, and a failed write is cut back, so the
// file only ever holds whole lines. A file moved away or removed under its name (log rotation) is left, and the
// next line starts a new one under the name. readAlarmLog() reads one back for the history.
#pragma once

#include "alarm-log-entry.h"
#include "status.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class RecordingLock;

class AlarmLog
{
public:
    AlarmLog();
    ~AlarmLog();
    AlarmLog(const AlarmLog &) = delete;
    AlarmLog &operator=(const AlarmLog &) = delete;

    // Opens the log at path, made with its header when it is new or empty, and locks it. Fails for a folder, a file
    // that cannot be written, one whose first line is not the log's header (so that no other file is ever appended to),
    // and one that another program holds (named). A line that a crash left without its end is ended first, so that the
    // next one stands on its own.
    Status open(const QString &path);
    bool isOpen() const { return descriptor >= 0; }
    QString fileName() const { return name; }
    // Appends one line and puts it on the disk. Fails when it did not get there whole; the file is left as it was
    // then.
    Status append(const AlarmLogEntry &entry);
    void close();

private:
    // Opens the name (again), with the header when the file is new.
    Status openName();
    // Whether the name still leads to the open file.
    bool isStillAtItsName() const;

    QString name;
    int descriptor = -1;
    std::unique_ptr<RecordingLock> lock;
};

struct AlarmLogContents
{
    QVector<AlarmLogEntry> entries;
    // A line that is no entry, as "line 7: <reason>"; the entries around it are read all the same.
    QStringList problems;
};

// The entries of the log at path, in the order they were written; fails when it cannot be read or is no alarm
// log. A log that does not exist yet is empty.
StatusOr<AlarmLogContents> readAlarmLog(const QString &path);
