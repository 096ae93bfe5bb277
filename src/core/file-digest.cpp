#include "file-digest.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

constexpr qint64 chunkSize = 1 << 20;

} // namespace

bool digestFile(const QString &path, qint64 bytes, FileDigest *digest, QString *error, const std::atomic<bool> *cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    const qint64 size = file.size();
    if (size < bytes) {
        *error = QStringLiteral("%1 is shorter than when it was read (%2 bytes, then %3): it was cut or replaced")
                     .arg(path)
                     .arg(size)
                     .arg(bytes);
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    for (qint64 done = 0; done < bytes;) {
        if (cancel && *cancel) {
            *error = QStringLiteral("Cancelled");
            return false;
        }
        const qint64 read = file.read(buffer.data(), qMin(chunkSize, bytes - done));
        if (read <= 0) {
            *error = QStringLiteral("Cannot read %1: %2")
                         .arg(path, read < 0 ? file.errorString() : QStringLiteral("it ended early"));
            return false;
        }
        hash.addData(buffer.constData(), int(read));
        done += read;
    }
    digest->path = path;
    digest->bytes = bytes;
    digest->sizeNow = size;
    digest->sha256 = hash.result().toHex();
    return true;
}
