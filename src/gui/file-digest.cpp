/*
 * Computes a SHA-256 over a file's leading bytes with OpenSSL's digest calls. FileHasher keeps the
 * open file, the digest context and a count of bytes hashed, so each hashTo call goes on from
 * where the last stopped; finish then frees the context and fills a FileDigest. digestFile does
 * both in one pass.
 */
#include "file-digest.h"

#include <openssl/evp.h>

namespace {

// 1 MiB per read bounds the buffer and how long a set cancel waits to be seen.
constexpr qint64 chunkSize = 1 << 20;

} // namespace

FileHasher::FileHasher(const QString &path) : m_file(path), m_context(EVP_MD_CTX_new())
{
    // A failed init frees the context, so hashTo and finish report OpenSSL failing through their
    // null check.
    if (m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
    }
}

FileHasher::~FileHasher()
{
    EVP_MD_CTX_free(m_context);
}

bool FileHasher::hashTo(qint64 bytes, QString *error, const std::atomic<bool> *cancel)
{
    const QString path = m_file.fileName();
    if (!m_context) {
        *error = QStringLiteral("Cannot compute the SHA-256 of %1: OpenSSL failed").arg(path);
        return false;
    }
    if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open %1: %2").arg(path, m_file.errorString());
        return false;
    }
    // Taken on every call; finish reports the last one as sizeNow.
    m_sizeNow = m_file.size();
    if (m_sizeNow < bytes) {
        *error = QStringLiteral("%1 is shorter than when it was read (%2 bytes, then %3): it was cut or replaced")
                     .arg(path)
                     .arg(m_sizeNow)
                     .arg(bytes);
        return false;
    }
    // No larger than what is left and at least one byte: 100 bytes to go gives a 100-byte buffer,
    // 5 MiB gives 1 MiB.
    QByteArray buffer(int(qMin(chunkSize, qMax<qint64>(bytes - m_hashed, 1))), Qt::Uninitialized);
    while (m_hashed < bytes) {
        if (cancel && *cancel) {
            *error = QStringLiteral("Cancelled");
            return false;
        }
        const qint64 read = m_file.read(buffer.data(), qMin<qint64>(buffer.size(), bytes - m_hashed));
        // Zero bytes before the target means the file ended sooner than its size said.
        if (read <= 0) {
            *error = QStringLiteral("Cannot read %1: %2")
                         .arg(path, read < 0 ? m_file.errorString() : QStringLiteral("it ended early"));
            return false;
        }
        if (EVP_DigestUpdate(m_context, buffer.constData(), size_t(read)) != 1) {
            *error = QStringLiteral("Cannot compute the SHA-256 of %1: OpenSSL failed").arg(path);
            return false;
        }
        m_hashed += read;
    }
    return true;
}

bool FileHasher::finish(FileDigest *digest, QString *error)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_context || EVP_DigestFinal_ex(m_context, sum, &length) != 1) {
        *error = QStringLiteral("Cannot compute the SHA-256 of %1: OpenSSL failed").arg(m_file.fileName());
        return false;
    }
    // Freed here, so a later hashTo or finish on this hasher fails with the OpenSSL message.
    EVP_MD_CTX_free(m_context);
    m_context = nullptr;
    digest->path = m_file.fileName();
    digest->bytes = m_hashed;
    digest->sizeNow = m_sizeNow;
    digest->sha256 = QByteArray(reinterpret_cast<const char *>(sum), int(length)).toHex();
    return true;
}

bool digestFile(const QString &path, qint64 bytes, FileDigest *digest, QString *error, const std::atomic<bool> *cancel)
{
    FileHasher hasher(path);
    // finish runs only after hashTo succeeded; otherwise hashTo's message stays in *error.
    return hasher.hashTo(bytes, error, cancel) && hasher.finish(digest, error);
}
