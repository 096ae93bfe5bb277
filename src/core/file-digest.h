// Which file a report was made from: its size and SHA-256, of the bytes that were read, so that a lab can show
// the file it keeps is the one reported on.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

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

// The SHA-256 of the first `bytes` bytes of path. False with the reason in *error when the file cannot be read
// or is shorter than that now (cut or replaced since it was read), or once *cancel was set.
bool digestFile(const QString &path, qint64 bytes, FileDigest *digest, QString *error,
                const std::atomic<bool> *cancel = nullptr);
