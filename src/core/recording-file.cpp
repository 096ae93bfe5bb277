#include "recording-file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether name still leads to the file that was opened as device and inode.
Status leadsTo(const QString &name, quint64 device, quint64 inode)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(name).constData(), &status) != 0)
        return Status::system(QStringLiteral("%1 was removed while it was recorded to").arg(name));
    if (quint64(status.st_dev) != device || quint64(status.st_ino) != inode)
        return Status::system(QStringLiteral("%1 was replaced by another file while it was recorded to").arg(name));
    return Status();
}

bool stillLinked(int descriptor)
{
    struct stat status = {};
    return descriptor >= 0 && ::fstat(descriptor, &status) == 0 && status.st_nlink > 0;
}

Status syncDescriptor(int descriptor, const QString &name)
{
    if (::fdatasync(descriptor) == 0)
        return Status();
    return Status::system(QStringLiteral("Cannot sync %1: %2").arg(name, systemError(errno)));
}

// Writes all of data, or says why not. A disk that fills takes part of a write and refuses the rest: only the
// refusal carries the reason.
bool writeAll(int descriptor, const QByteArray &data, int *error)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t count = ::write(descriptor, data.constData() + done, size_t(data.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            *error = count < 0 ? errno : EIO;
            return false;
        }
        done += count;
    }
    return true;
}

} // namespace

Status appendRecording(const QString &fileName, const QDateTime &stamp, double secondsSinceStart, double temperature)
{
    RecordingFile file(fileName);
    const Status appended = file.append(stamp, secondsSinceStart, temperature);
    return appended ? file.close() : appended;
}

RecordingFile::RecordingFile(const QString &fileName)
    : name(recordingFilePath(fileName)), format(recordingFormatFor(fileName))
{
    file.setFileName(name);
}

RecordingFile::~RecordingFile() = default;

Status RecordingFile::lockExisting()
{
    if (lock)
        return Status();
    StatusOr<std::unique_ptr<RecordingLock>> taken = RecordingLock::lockPath(name);
    if (taken.kind() == Status::Kind::InUse)
        return taken.status();
    if (taken)
        lock = std::move(taken).value();
    return Status();
}

Status RecordingFile::open(bool create, bool *created)
{
    const bool existed = file.exists();
    // Unbuffered, so that after a failed write nothing is left to be flushed behind the cut in append().
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
    if (!create)
        mode |= QIODevice::ExistingOnly;
    if (!file.open(mode))
        return Status::system(QStringLiteral("Cannot open %1: %2").arg(name, file.errorString()));
    struct stat status = {};
    if (::fstat(file.handle(), &status) != 0) {
        const Status failure = Status::system(QStringLiteral("Cannot open %1: %2").arg(name, systemError(errno)));
        file.close();
        return failure;
    }
    size = status.st_size;
    device = status.st_dev;
    inode = status.st_ino;
    // A file another recording holds is left as it was, even one this call seemed to make: the other made it
    // at the same moment.
    const Status locked = lockOpened();
    if (!locked) {
        file.close();
        return locked;
    }
    ++opens;
    if (created)
        *created = !existed;
    return Status();
}

Status RecordingFile::lockOpened()
{
    if (lock) {
        if (lock->device() == device && lock->inode() == inode)
            return Status();
        // The owner looks at what became of the locked file before it opens the name again; this is the moment
        // in between.
        return Status::system(QStringLiteral("%1 led to another file when it was opened again").arg(name));
    }
    StatusOr<std::unique_ptr<RecordingLock>> taken = RecordingLock::lockOpenFile(file.handle(), name);
    if (taken.kind() == Status::Kind::InUse)
        return taken.status();
    // Where no lock can be had, recording goes on as it always did.
    if (taken)
        lock = std::move(taken).value();
    return Status();
}

Status RecordingFile::append(const QDateTime &stamp, double secondsSinceStart, double temperature, bool *created)
{
    bool made = false;
    if (!file.isOpen()) {
        const Status opened = open(true, &made);
        if (!opened)
            return opened;
    }
    const qint64 sizeBefore = size;
    QByteArray data = made ? recordingHeaderLine(format) : QByteArray();
    data.append(recordingDataLine(format, stamp, secondsSinceStart, temperature));
    int error = 0;
    if (!writeAll(file.handle(), data, &error)) {
        // Half a line would have the next reading glued to it: the file goes back to what it was.
        file.resize(sizeBefore);
        file.close();
        if (made) {
            file.remove();
            lock.reset();
        }
        return Status::system(QStringLiteral("Cannot write %1: %2").arg(name, systemError(error)));
    }
    size += data.size();
    if (created)
        *created = made;
    return Status();
}

Status RecordingFile::isStillAtItsName() const
{
    return leadsTo(name, device, inode);
}

StatusOr<RecordingFileFate> RecordingFile::fate() const
{
    const Status atItsName = lock ? leadsTo(name, lock->device(), lock->inode()) : leadsTo(name, device, inode);
    if (atItsName)
        return RecordingFileFate::AtItsName;
    if (stillLinked(lock ? lock->descriptor() : file.handle()))
        return RecordingFileFate::MovedAway;
    return atItsName;
}

QString RecordingFile::currentPath() const
{
    if (lock)
        return lock->currentPath();
    return file.isOpen() ? RecordingLock::pathOf(file.handle()) : QString();
}

Status RecordingFile::sync()
{
    const bool wasOpen = file.isOpen();
    // The lock's descriptor is the file written, wherever its name went meanwhile.
    if (!wasOpen && lock)
        return syncDescriptor(lock->descriptor(), name);
    if (!wasOpen) {
        const Status opened = open(false, nullptr);
        if (!opened)
            return opened;
    }
    const Status synced = syncDescriptor(file.handle(), name);
    if (!synced) {
        file.close();
        return synced;
    }
    return wasOpen ? Status() : close();
}

StatusOr<std::unique_ptr<DetachedSync>> RecordingFile::detachSync()
{
    const auto cannotSync = [this] {
        return Status::system(QStringLiteral("Cannot sync %1: %2").arg(name, systemError(errno)));
    };
    const bool wasOpen = file.isOpen();
    if (!wasOpen && lock) {
        const int descriptor = ::fcntl(lock->descriptor(), F_DUPFD_CLOEXEC, 0);
        if (descriptor < 0)
            return cannotSync();
        return std::unique_ptr<DetachedSync>(new DetachedSync(descriptor, name, lock->device(), lock->inode()));
    }
    if (!wasOpen) {
        const Status opened = open(false, nullptr);
        if (!opened)
            return opened;
    }
    const int descriptor = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    const Status failure = descriptor < 0 ? cannotSync() : Status();
    if (!wasOpen)
        file.close();
    if (descriptor < 0)
        return failure;
    return std::unique_ptr<DetachedSync>(new DetachedSync(descriptor, name, device, inode));
}

Status RecordingFile::close()
{
    if (!file.isOpen())
        return Status();
    file.close();
    if (file.error() != QFileDevice::NoError)
        return Status::system(QStringLiteral("Cannot write %1: %2").arg(name, file.errorString()));
    return Status();
}

void RecordingFile::leave()
{
    file.close();
    lock.reset();
}

DetachedSync::DetachedSync(int descriptor, const QString &name, quint64 device, quint64 inode)
    : descriptor(descriptor), name(name), device(device), inode(inode)
{
}

DetachedSync::~DetachedSync()
{
    ::close(descriptor);
}

Status DetachedSync::run()
{
    const Status atItsName = leadsTo(name, device, inode);
    if (!atItsName) {
        if (!stillLinked(descriptor)) {
            gone = true;
            return atItsName;
        }
        movedAway = true;
    }
    return syncDescriptor(descriptor, name);
}
