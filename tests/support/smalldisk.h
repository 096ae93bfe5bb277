// A small file system of its own (a tmpfs) mounted on a folder, whose free space a test takes at will, so that a
// recording runs into a full disk while it runs. Mounting needs root (as CI runs); elsewhere it is unavailable,
// and the test says so. Unmounted when the object goes.
#pragma once

#include <QString>

class SmallDisk
{
public:
    // Mounts a tmpfs of sizeBytes on path, which is made when missing.
    SmallDisk(const QString &path, qint64 sizeBytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // False when it could not be mounted; the reason is in errorString().
    bool isMounted() const { return mounted; }
    QString errorString() const { return error; }
    QString path() const { return folder; }
    QString filePath(const QString &name) const;

    // Takes every free byte with a filler file, so the next write that needs room fails with ENOSPC; false
    // when the filler could not be written up to that point.
    bool fill();
    // Gives the filler's room back.
    bool release();

private:
    QString folder;
    QString error;
    bool mounted = false;
};
