// Which file a report was made from: its size and SHA-256, of the bytes that were read, so that a lab can show
// the file it keeps is the one reported on.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>

struct evp_md_ctx_st;

struct FileDigest
{
    QString path;
    // The bytes the digest covers, and the file's size when it was taken: larger when a recording went on
    // after the read.
    qint64 bytes = 0;
    qint64 sizeNow = 0;
    // In lower-case hexadecimal.
    QByteArray sha256;
};

// The SHA-256 of a file's first bytes, taken in steps: the part known to be there can be hashed while another
// thread reads the file, the rest once that read tells how far it went.
class FileHasher
{
public:
    explicit FileHasher(const QString &path);
    ~FileHasher();
    FileHasher(const FileHasher &) = delete;
    FileHasher &operator=(const FileHasher &) = delete;

    // Hashes on from where the last call stopped up to `bytes` bytes from the start. False with the reason in
    // *error when the file cannot be read or is shorter than that now (cut or replaced since it was read), or
    // once *cancel was set.
    bool hashTo(qint64 bytes, QString *error, const std::atomic<bool> *cancel = nullptr);
    qint64 hashed() const { return m_hashed; }
    // The digest of the bytes hashed so far; the hasher takes no more after it. False with the reason in *error
    // when the library fails.
    bool finish(FileDigest *digest, QString *error);

private:
    QFile m_file;
    // OpenSSL's context; null when it could not be made.
    evp_md_ctx_st *m_context = nullptr;
    qint64 m_hashed = 0;
    qint64 m_sizeNow = 0;
};

// The SHA-256 of the first `bytes` bytes of path, as FileHasher::hashTo refuses it.
bool digestFile(const QString &path, qint64 bytes, FileDigest *digest, QString *error,
                const std::atomic<bool> *cancel = nullptr);
