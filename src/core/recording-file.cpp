#include "recording-file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setError(QString *errorMessage, const QString &message)
{
    if (errorMessage)
        *errorMessage = message;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether name still leads to the file that was opened as device and inode.
bool leadsTo(const QString &name, quint64 device, quint64 inode, QString *errorMessage)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(name).constData(), &status) != 0) {
        setError(errorMessage, QStringLiteral("%1 was removed while it was recorded to").arg(name));
        return false;
    }
    if (quint64(status.st_dev) != device || quint64(status.st_ino) != inode) {
        setError(errorMessage, QStringLiteral("%1 was replaced by another file while it was recorded to").arg(name));
        return false;
    }
    return true;
}

bool stillLinked(int descriptor)
{
    struct stat status = {};
    return descriptor >= 0 && ::fstat(descriptor, &status) == 0 && status.st_nlink > 0;
}

bool syncDescriptor(int descriptor, const QString &name, QString *errorMessage)
{
    if (::fdatasync(descriptor) == 0)
        return true;
    setError(errorMessage, QStringLiteral("Cannot sync %1: %2").arg(name, systemError(errno)));
    return false;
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

bool appendRecording(const QString &fileName, const QDateTime &stamp, double secondsSinceStart, double temperature,
                     QString *errorMessage)
{
    RecordingFile file(fileName);
    return file.append(stamp, secondsSinceStart, temperature, errorMessage) && file.close(errorMessage);
}

RecordingFile::RecordingFile(const QString &fileName)
    : name(recordingFilePath(fileName)), format(recordingFormatFor(fileName))
{
    file.setFileName(name);
}

RecordingFile::~RecordingFile() = default;

bool RecordingFile::lockExisting(QString *errorMessage)
{
    if (lock)
        return true;
    QString error;
    std::unique_ptr<RecordingLock> taken;
    if (RecordingLock::lockPath(name, &taken, &error) == RecordingLock::Result::InUse) {
        inUse = true;
        setError(errorMessage, error);
        return false;
    }
    lock = std::move(taken);
    return true;
}

bool RecordingFile::open(bool create, bool *created, QString *errorMessage)
{
    inUse = false;
    const bool existed = file.exists();
    // Unbuffered, so that after a failed write nothing is left to be flushed behind the cut in append().
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
    if (!create)
        mode |= QIODevice::ExistingOnly;
    if (!file.open(mode)) {
        setError(errorMessage, QStringLiteral("Cannot open %1: %2").arg(name, file.errorString()));
        return false;
    }
    struct stat status = {};
    if (::fstat(file.handle(), &status) != 0) {
        setError(errorMessage, QStringLiteral("Cannot open %1: %2").arg(name, systemError(errno)));
        file.close();
        return false;
    }
    size = status.st_size;
    device = status.st_dev;
    inode = status.st_ino;
    // A file another recording holds is left as it was, even one this call seemed to make: the other made it
    // at the same moment.
    if (!lockOpened(errorMessage)) {
        file.close();
        return false;
    }
    ++opens;
    if (created)
        *created = !existed;
    return true;
}

bool RecordingFile::lockOpened(QString *errorMessage)
{
    if (lock) {
        if (lock->device() == device && lock->inode() == inode)
            return true;
        // The owner looks at what became of the locked file before it opens the name again; this is the moment
        // in between.
        setError(errorMessage, QStringLiteral("%1 led to another file when it was opened again").arg(name));
        return false;
    }
    std::unique_ptr<RecordingLock> taken;
    switch (RecordingLock::lockOpenFile(file.handle(), name, &taken, errorMessage)) {
    case RecordingLock::Result::Locked:
        lock = std::move(taken);
        return true;
    case RecordingLock::Result::InUse:
        inUse = true;
        return false;
    case RecordingLock::Result::Unlockable:
        break;
    }
    // Where no lock can be had, recording goes on as it always did.
    return true;
}

bool RecordingFile::append(const QDateTime &stamp, double secondsSinceStart, double temperature, QString *errorMessage,
                           bool *created)
{
    bool made = false;
    if (!file.isOpen() && !open(true, &made, errorMessage))
        return false;
    const qint64 sizeBefore = size;
    QByteArray data = made ? recordingHeaderLine(format) : QByteArray();
    data.append(recordingDataLine(format, stamp, secondsSinceStart, temperature));
    int error = 0;
    if (!writeAll(file.handle(), data, &error)) {
        setError(errorMessage, QStringLiteral("Cannot write %1: %2").arg(name, systemError(error)));
        // Half a line would have the next reading glued to it: the file goes back to what it was.
        file.resize(sizeBefore);
        file.close();
        if (made) {
            file.remove();
            lock.reset();
        }
        return false;
    }
    size += data.size();
    if (created)
        *created = made;
    return true;
}

bool RecordingFile::isStillAtItsName(QString *errorMessage) const
{
    return leadsTo(name, device, inode, errorMessage);
}

RecordingFileFate RecordingFile::fate(QString *errorMessage) const
{
    if (lock ? leadsTo(name, lock->device(), lock->inode(), errorMessage) : leadsTo(name, device, inode, errorMessage))
        return RecordingFileFate::AtItsName;
    return stillLinked(lock ? lock->descriptor() : file.handle()) ? RecordingFileFate::MovedAway
                                                                  : RecordingFileFate::Gone;
}

QString RecordingFile::currentPath() const
{
    if (lock)
        return lock->currentPath();
    return file.isOpen() ? RecordingLock::pathOf(file.handle()) : QString();
}

bool RecordingFile::sync(QString *errorMessage)
{
    const bool wasOpen = file.isOpen();
    // The lock's descriptor is the file written, wherever its name went meanwhile.
    if (!wasOpen && lock)
        return syncDescriptor(lock->descriptor(), name, errorMessage);
    if (!wasOpen && !open(false, nullptr, errorMessage))
        return false;
    if (!syncDescriptor(file.handle(), name, errorMessage)) {
        file.close();
        return false;
    }
    return wasOpen || close(errorMessage);
}

std::unique_ptr<DetachedSync> RecordingFile::detachSync(QString *errorMessage)
{
    const bool wasOpen = file.isOpen();
    if (!wasOpen && lock) {
        const int descriptor = ::fcntl(lock->descriptor(), F_DUPFD_CLOEXEC, 0);
        if (descriptor < 0) {
            setError(errorMessage, QStringLiteral("Cannot sync %1: %2").arg(name, systemError(errno)));
            return nullptr;
        }
        return std::unique_ptr<DetachedSync>(new DetachedSync(descriptor, name, lock->device(), lock->inode()));
    }
    if (!wasOpen && !open(false, nullptr, errorMessage))
        return nullptr;
    const int descriptor = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0)
        setError(errorMessage, QStringLiteral("Cannot sync %1: %2").arg(name, systemError(errno)));
    if (!wasOpen)
        file.close();
    if (descriptor < 0)
        return nullptr;
    return std::unique_ptr<DetachedSync>(new DetachedSync(descriptor, name, device, inode));
}

bool RecordingFile::close(QString *errorMessage)
{
    if (!file.isOpen())
        return true;
    file.close();
    if (file.error() != QFileDevice::NoError) {
        setError(errorMessage, QStringLiteral("Cannot write %1: %2").arg(name, file.errorString()));
        return false;
    }
    return true;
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

bool DetachedSync::run(QString *errorMessage)
{
    if (!leadsTo(name, device, inode, errorMessage)) {
        if (!stillLinked(descriptor)) {
            gone = true;
            return false;
        }
        movedAway = true;
        setError(errorMessage, QString());
    }
    return syncDescriptor(descriptor, name, errorMessage);
}
