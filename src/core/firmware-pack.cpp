/*
 * Builds the firmware image that FirmwareImpl reads: a message of fixed-size descriptor and text
 * fields followed by compatibility entries, scrambled with the shared mask and then signed with
 * Ed25519 so that the signature comes first. The steps must run in that order, since the reader
 * verifies the signature over the scrambled bytes and unscrambles afterwards. The file also makes
 * and stores signing keys as hexadecimal text files, and turns a revision name or UUID text into a
 * 16-byte compatibility identifier.
 */
#include "firmware-pack.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtEndian>

#include <sodium.h>

namespace {

constexpr int kUuidSize = 16;
constexpr int kTextSize = 32;

// Cuts or NUL-pads to exactly size bytes: "abc" with a size of 5 gives abc followed by two NULs.
QByteArray fixedField(QByteArray bytes, int size)
{
    bytes.truncate(size);
    bytes.append(size - bytes.size(), '\0');
    return bytes;
}

void appendLe32(QByteArray *bytes, quint32 value)
{
    char le[4];
    qToLittleEndian(value, le);
    bytes->append(le, sizeof le);
}

} // namespace

QByteArray uuidBytes(const unsigned char (&uuid)[16])
{
    return QByteArray(reinterpret_cast<const char *>(uuid), kUuidSize);
}

QByteArray buildFirmwareMessage(const QString &version, const QString &vendor, const QString &model,
                                const QList<FirmwareEntry> &entries, const QByteArray &descriptor)
{
    QByteArray message = fixedField(descriptor, kUuidSize);
    // The 16 reserved bytes after the descriptor put the texts at offsets 32, 64 and 96 and the
    // first entry at 128, where the reader looks for them.
    message.append(kUuidSize, '\0');
    message.append(fixedField(version.toUtf8(), kTextSize));
    message.append(fixedField(vendor.toUtf8(), kTextSize));
    message.append(fixedField(model.toUtf8(), kTextSize));

    for (const FirmwareEntry &entry : entries) {
        // The data length is rounded up to the alignment: 5 bytes give a span of 8 and 3 NULs of
        // padding.
        const int span =
            (entry.data.size() + kFirmwareDataAlignment - 1) / kFirmwareDataAlignment * kFirmwareDataAlignment;
        message.append(fixedField(entry.compat, kUuidSize));
        // This is the data offset from the entry's start, because the data follows the 28-byte
        // header (16 compat bytes and three 32-bit words). The reader steps to the next entry by
        // this offset plus the span.
        appendLe32(&message, kFirmwareEntryHeaderSize);
        appendLe32(&message, quint32(entry.data.size()));
        appendLe32(&message, quint32(span));
        message.append(entry.data);
        message.append(span - entry.data.size(), '\0');
    }
    return message;
}

QByteArray scrambleFirmwareMessage(QByteArray message)
{
    applyFirmwareMask(message.data(), message.size());
    return message;
}

QByteArray signFirmwareImage(const QByteArray &scrambledMessage, const QByteArray &secretKey)
{
    if (secretKey.size() != int(crypto_sign_SECRETKEYBYTES))
        return QByteArray();
    QByteArray image(scrambledMessage.size() + int(crypto_sign_BYTES), Qt::Uninitialized);
    unsigned long long imageLength = 0;
    // Combined mode writes the signature followed by the message and sets imageLength to their
    // total, so the truncate only trims any extra room.
    crypto_sign(reinterpret_cast<unsigned char *>(image.data()), &imageLength,
                reinterpret_cast<const unsigned char *>(scrambledMessage.constData()), scrambledMessage.size(),
                reinterpret_cast<const unsigned char *>(secretKey.constData()));
    image.truncate(int(imageLength));
    return image;
}

QByteArray packFirmwareImage(const QString &version, const QString &vendor, const QString &model,
                             const QList<FirmwareEntry> &entries, const QByteArray &secretKey)
{
    return signFirmwareImage(scrambleFirmwareMessage(buildFirmwareMessage(version, vendor, model, entries)), secretKey);
}

bool generateSigningKeyPair(QByteArray *publicKey, QByteArray *secretKey)
{
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray sk(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    if (crypto_sign_keypair(reinterpret_cast<unsigned char *>(pk.data()),
                            reinterpret_cast<unsigned char *>(sk.data())) != 0) {
        return false;
    }
    *publicKey = pk;
    *secretKey = sk;
    return true;
}

StatusOr<QByteArray> readHexKeyFile(const QString &path, int expectedSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Status::system(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // The text is trimmed before matching, so the trailing line end that writeHexKeyFile adds is
    // accepted. The pattern rejects odd digit counts and other characters that fromHex would skip.
    const QByteArray hex = file.readAll().trimmed();
    static const QRegularExpression hexDigits(QStringLiteral("^(?:[0-9A-Fa-f]{2})*$"));
    const QByteArray key = QByteArray::fromHex(hex);
    if (!hexDigits.match(QString::fromLatin1(hex)).hasMatch() || key.size() != expectedSize)
        return Status::invalid(
            QStringLiteral("%1 does not hold a key of %2 bytes as hexadecimal digits").arg(path).arg(expectedSize));
    return key;
}

Status writeHexKeyFile(const QString &path, const QByteArray &key, bool ownerOnly)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Status::system(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    // Restrict before any key byte is written.
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // Discards the temporary file, so the target is left as it was.
        file.cancelWriting();
        return Status::system(QStringLiteral("cannot restrict the permissions of %1").arg(path));
    }
    file.write(key.toHex() + '\n');
    if (!file.commit())
        return Status::system(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return Status();
}

QByteArray parseCompatibilityId(const QString &text)
{
    const QString name = text.trimmed().toLower();
    if (name == QLatin1String("r1"))
        return uuidBytes(uuid_compat_stm32g071kb_r1);
    if (name == QLatin1String("r2"))
        return uuidBytes(uuid_compat_stm32g070kb_r2);
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$"));
    if (!uuid.match(name).hasMatch())
        return QByteArray();
    // fromHex skips the dashes, so the 32 digits give 16 bytes.
    return QByteArray::fromHex(name.toLatin1());
}
