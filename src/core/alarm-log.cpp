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

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes all of bytes; false (errno set) when the system took less.
bool writeAll(int descriptor, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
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
    const qint64 from = qMax<qint64>(0, size - longestLine);
    QByteArray tail(int(size - from), '\0');
    if (::pread(descriptor, tail.data(), size_t(tail.size()), from) != tail.size() || tail.endsWith('\n'))
        return QByteArray();
    const QByteArray cut = tail.mid(tail.lastIndexOf('\n') + 1);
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

bool AlarmLog::open(const QString &path, QString *error)
{
    close();
    name = path;
    return openName(error);
}

void AlarmLog::close()
{
    lock.reset();
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

bool AlarmLog::openName(QString *error)
{
    close();
    if (QFileInfo(name).isDir()) {
        *error = QStringLiteral("%1 is a folder").arg(name);
        return false;
    }
    const QByteArray encoded = QFile::encodeName(name);
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = QStringLiteral("Cannot open %1: %2").arg(name, errnoText());
        return false;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QStringLiteral("%1 is no regular file").arg(name);
        ::close(fd);
        return false;
    }
    // Without a lock (a file system that has none) the log is kept all the same, as a recording is.
    StatusOr<std::unique_ptr<RecordingLock>> locked = RecordingLock::lockOpenFile(fd, name);
    if (locked.kind() == Status::Kind::InUse) {
        *error = locked.text();
        ::close(fd);
        return false;
    }
    if (locked)
        lock = std::move(locked).value();
    descriptor = fd;
    const QByteArray header = alarmLogHeader();
    if (status.st_size == 0) {
        if (!writeAll(fd, header) || !syncData(fd)) {
            *error = QStringLiteral("Cannot write %1: %2").arg(name, errnoText());
            [[maybe_unused]] const int cut = ::ftruncate(fd, 0);
            close();
            return false;
        }
        return true;
    }
    QByteArray first(header.size(), '\0');
    if (::pread(fd, first.data(), size_t(first.size()), 0) != first.size() || first != header) {
        *error = notALogText(name);
        close();
        return false;
    }
    const QByteArray ending = endingOfCutLine(fd, status.st_size);
    if (!ending.isEmpty() && (!writeAll(fd, ending) || !syncData(fd))) {
        *error = QStringLiteral("Cannot write %1: %2").arg(name, errnoText());
        close();
        return false;
    }
    return true;
}

bool AlarmLog::isStillAtItsName() const
{
    struct stat atName = {};
    struct stat open = {};
    return ::stat(QFile::encodeName(name).constData(), &atName) == 0 && ::fstat(descriptor, &open) == 0 &&
           atName.st_dev == open.st_dev && atName.st_ino == open.st_ino;
}

bool AlarmLog::append(const AlarmLogEntry &entry, QString *error)
{
    if (name.isEmpty()) {
        *error = QStringLiteral("no alarm log is open");
        return false;
    }
    // Rotated or removed: the moved file keeps its lines, and the name gets a new log.
    if ((!isOpen() || !isStillAtItsName()) && !openName(error))
        return false;
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        *error = QStringLiteral("Cannot write %1: %2").arg(name, errnoText());
        return false;
    }
    if (!writeAll(descriptor, alarmLogLine(entry))) {
        *error = QStringLiteral("Cannot write %1: %2").arg(name, errnoText());
        // No half line stays for the next one to follow.
        [[maybe_unused]] const int cut = ::ftruncate(descriptor, status.st_size);
        return false;
    }
    if (!syncData(descriptor)) {
        *error = QStringLiteral("Cannot put %1 on the disk: %2").arg(name, errnoText());
        return false;
    }
    return true;
}

bool readAlarmLog(const QString &path, AlarmLogContents *contents, QString *error)
{
    *contents = AlarmLogContents();
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.atEnd())
        return true;
    if (file.readLine() != alarmLogHeader()) {
        *error = notALogText(path);
        return false;
    }
    int number = 1;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++number;
        if (!line.endsWith('\n')) {
            contents->problems << QStringLiteral("line %1: cut off before its end").arg(number);
            break;
        }
        if (line.trimmed().isEmpty())
            continue;
        AlarmLogEntry entry;
        QString reason;
        if (parseAlarmLogLine(line, &entry, &reason))
            contents->entries.append(entry);
        else
            contents->problems << QStringLiteral("line %1: %2").arg(number).arg(reason);
    }
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
