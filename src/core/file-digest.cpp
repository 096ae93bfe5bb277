/*
 * Computes the SHA-256 of a file's first given number of bytes, reading chunks of up to 1 MiB and
 * stopping when the cancel flag is set, so that a report can name the exact bytes it came from.
 * FileHasher keeps the open file, the running hash state and the count already hashed across
 * hashTo calls, so a later call with a larger count hashes only the new bytes. finish() then
 * closes the hash into a FileDigest, and digestFile does both steps for one count.
 */
#include "file-digest.h"

namespace {

constexpr qint64 chunkSize = 1 << 20;

} // namespace

FileHasher::FileHasher(const QString &path) : m_file(path)
{
    // libsodium's SHA-256, which the firmware signatures bring, takes half the time of Qt's.
    crypto_hash_sha256_init(&m_state);
}

bool FileHasher::hashTo(qint64 bytes, QString *error, const std::atomic<bool> *cancel)
{
    const QString path = m_file.fileName();
    if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open %1: %2").arg(path, m_file.errorString());
        return false;
    }
    m_sizeNow = m_file.size();
    if (m_sizeNow < bytes) {
        *error = QStringLiteral("%1 is shorter than when it was read (%2 bytes, then %3): it was cut or replaced")
                     .arg(path)
                     .arg(m_sizeNow)
                     .arg(bytes);
        return false;
    }
    // The buffer is sized to the bytes still to hash, at least 1 and at most 1 MiB: hashing
    // 3,000,000 bytes from 0 reads 1,048,576, then 1,048,576, then 902,848.
    QByteArray buffer(int(qMin(chunkSize, qMax<qint64>(bytes - m_hashed, 1))), Qt::Uninitialized);
    while (m_hashed < bytes) {
        if (cancel && *cancel) {
            *error = QStringLiteral("Cancelled");
            return false;
        }
        const qint64 read = m_file.read(buffer.data(), qMin<qint64>(buffer.size(), bytes - m_hashed));
        // Zero means the file ended after its size was taken.
        if (read <= 0) {
            *error = QStringLiteral("Cannot read %1: %2")
                         .arg(path, read < 0 ? m_file.errorString() : QStringLiteral("it ended early"));
            return false;
        }
        crypto_hash_sha256_update(&m_state, reinterpret_cast<const unsigned char *>(buffer.constData()), quint64(read));
        m_hashed += read;
    }
    return true;
}

FileDigest FileHasher::finish()
{
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&m_state, sum);
    FileDigest digest;
    digest.path = m_file.fileName();
    digest.bytes = m_hashed;
    digest.sizeNow = m_sizeNow;
    digest.sha256 = QByteArray(reinterpret_cast<const char *>(sum), int(sizeof sum)).toHex();
    return digest;
}

bool digestFile(const QString &path, qint64 bytes, FileDigest *digest, QString *error, const std::atomic<bool> *cancel)
{
    FileHasher hasher(path);
    if (!hasher.hashTo(bytes, error, cancel))
        return false;
    *digest = hasher.finish();
    return true;
}
