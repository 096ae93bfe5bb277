/*
 * Keeps the alarm log through a POSIX descriptor opened for appending, and reads it back
 * separately through QFile. open() stores the name and hands off to openName(), which checks the
 * file, takes the lock, writes the header into an empty file or compares the first line with it,
 * and ends a line cut off at the end. append() goes back through openName() when the descriptor is
 * closed or the name now leads to another file, then writes one line, cuts the file back if that
 * failed, and flushes it. readAlarmLog() works only by path and takes no lock; a bad line becomes
 * a problem, not a failure.
 */
#include "alarm-log.h"

#include "recording-lock.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno when called, so callers build their failure status before ftruncate() or close() can
// change it.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes all of bytes; false (errno set) when the system took less.
bool writeAll(int descriptor, const QByteArray &bytes)
{
    qint64 done = 0;
    // Loops because write() may take only part; for 100 bytes, a write of 60 leaves 40 for the
    // next call.
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of nothing sets no errno, so ENOSPC is set to give errnoText() a reason.
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        done += written;
    }
    return true;
}

bool syncData(int descriptor)
{
    int result = 0;
    // Retried on EINTR, since an interrupted flush is no failure of the disk.
    do {
        result = ::fdatasync(descriptor);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// What ends a line that a crash cut off at the end of the file, so that the next line stands on its own for every
// CSV reader: the quote of a text cut in the middle, and the line end. Empty when the file ends with a whole line.
QByteArray endingOfCutLine(int descriptor, qint64 size)
{
    constexpr qint64 longestLine = 64 * 1024;
    // Only the last 64 KiB are read; a size under that reads the whole file from offset 0.
    const qint64 from = qMax<qint64>(0, size - longestLine);
    QByteArray tail(int(size - from), '\0');
    // A short read or a tail ending in a line feed means there is nothing to end.
    if (::pread(descriptor, tail.data(), size_t(tail.size()), from) != tail.size() || tail.endsWith('\n'))
        return QByteArray();
    // With no line feed in the tail, lastIndexOf() gives -1 and the whole tail is the cut line.
    const QByteArray cut = tail.mid(tail.lastIndexOf('\n') + 1);
    // A doubled quote counts twice, so an odd count means a text is still open: a cut line x;"abc
    // has one quote and gets a quote before its CR LF.
    return cut.count('"') % 2 == 1 ? QByteArrayLiteral("\"\r\n") : QByteArrayLiteral("\r\n");
}

QString notALogText(const QString &name)
{
    return QStringLiteral("%1 is no alarm log: its first line is not the alarm log's header").arg(name);
}

} // namespace

AlarmLog::AlarmLog() = default;

AlarmLog::~AlarmLog()
{
    close();
}

Status AlarmLog::open(const QString &path)
{
    // Closing first releases any earlier file and its lock before the new name is tried.
    close();
    name = path;
    return openName();
}

void AlarmLog::close()
{
    // The lock goes while the descriptor it was taken on is still open; calling close() twice does
    // no harm.
    lock.reset();
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

Status AlarmLog::openName()
{
    // append() calls this with the old file still open, so it is let go first.
    close();
    if (QFileInfo(name).isDir())
        return Status::invalid(QStringLiteral("%1 is a folder").arg(name));
    const QByteArray encoded = QFile::encodeName(name);
    // O_APPEND puts every write at the current end of the file; 0666 is reduced by the umask.
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return Status::system(QStringLiteral("Cannot open %1: %2").arg(name, errnoText()));
    struct stat status = {};
    // fstat() on the descriptor checks the file actually opened, and its size decides below
    // between header and check.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return Status::invalid(QStringLiteral("%1 is no regular file").arg(name));
    }
    // Without a lock (a file system that has none) the log is kept all the same, as a recording is.
    StatusOr<std::unique_ptr<RecordingLock>> locked = RecordingLock::lockOpenFile(fd, name);
    // Only InUse stops the open; any other lock result goes on with lock left empty.
    if (locked.kind() == Status::Kind::InUse) {
        ::close(fd);
        return locked.status();
    }
    if (locked)
        lock = std::move(locked).value();
    // Stored before the header is written, so close() on a failure closes it and drops the lock.
    descriptor = fd;
    const QByteArray header = alarmLogHeader();
    if (status.st_size == 0) {
        if (!writeAll(fd, header) || !syncData(fd)) {
            const Status failed = Status::system(QStringLiteral("Cannot write %1: %2").arg(name, errnoText()));
            // Cut back to nothing so that the next open finds an empty file and writes the header
            // again, not a partial one.
            [[maybe_unused]] const int cut = ::ftruncate(fd, 0);
            close();
            return failed;
        }
        return Status();
    }
    QByteArray first(header.size(), '\0');
    // A file shorter than the header gives a short read and is refused like any other first line.
    if (::pread(fd, first.data(), size_t(first.size()), 0) != first.size() || first != header) {
        close();
        return Status::invalid(notALogText(name));
    }
    const QByteArray ending = endingOfCutLine(fd, status.st_size);
    // With O_APPEND the ending lands at the file's end, before any new entry.
    if (!ending.isEmpty() && (!writeAll(fd, ending) || !syncData(fd))) {
        const Status failed = Status::system(QStringLiteral("Cannot write %1: %2").arg(name, errnoText()));
        close();
        return failed;
    }
    return Status();
}

bool AlarmLog::isStillAtItsName() const
{
    struct stat atName = {};
    struct stat open = {};
    // A failed stat() (name removed) or another device or inode (name now a new file after a
    // rotation) gives false.
    return ::stat(QFile::encodeName(name).constData(), &atName) == 0 && ::fstat(descriptor, &open) == 0 &&
           atName.st_dev == open.st_dev && atName.st_ino == open.st_ino;
}

Status AlarmLog::append(const AlarmLogEntry &entry)
{
    // close() keeps the name, so an append after close() opens the same file again.
    if (name.isEmpty())
        return Status::invalid(QStringLiteral("no alarm log is open"));
    // Rotated or removed: the moved file keeps its lines, and the name gets a new log.
    if (!isOpen() || !isStillAtItsName()) {
        const Status opened = openName();
        if (!opened)
            return opened;
    }
    // The size before the write is the point a failed write is cut back to.
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
        return Status::system(QStringLiteral("Cannot write %1: %2").arg(name, errnoText()));
    if (!writeAll(descriptor, alarmLogLine(entry))) {
        const Status failed = Status::system(QStringLiteral("Cannot write %1: %2").arg(name, errnoText()));
        // No half line stays for the next one to follow.
        [[maybe_unused]] const int cut = ::ftruncate(descriptor, status.st_size);
        return failed;
    }
    // The line is already written whole here; only its flush failed, so it is not cut back.
    if (!syncData(descriptor))
        return Status::system(QStringLiteral("Cannot put %1 on the disk: %2").arg(name, errnoText()));
    return Status();
}

StatusOr<AlarmLogContents> readAlarmLog(const QString &path)
{
    AlarmLogContents contents;
    QFile file(path);
    // A missing file is an empty log, not an error.
    if (!file.exists())
        return contents;
    if (!file.open(QIODevice::ReadOnly))
        return Status::system(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    if (file.atEnd())
        return contents;
    // readLine() keeps the CR LF, so the header must match with its line end.
    if (file.readLine() != alarmLogHeader())
        return Status::invalid(notALogText(path));
    int number = 1;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++number;
        // Only the last line can lack a line feed, so reading stops there.
        if (!line.endsWith('\n')) {
            contents.problems << QStringLiteral("line %1: cut off before its end").arg(number);
            break;
        }
        if (line.trimmed().isEmpty())
            continue;
        const StatusOr<AlarmLogEntry> entry = parseAlarmLogLine(line);
        if (entry)
            contents.entries.append(*entry);
        else
            contents.problems << QStringLiteral("line %1: %2").arg(number).arg(entry.text());
    }
    if (file.error() != QFileDevice::NoError)
        return Status::system(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return contents;
}
