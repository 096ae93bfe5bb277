#include "firmware.h"

#include "logging.h"

#include <QtEndian>

#include <cstring>
#include <sodium.h>

namespace {

constexpr int kSignatureSize = crypto_sign_BYTES;
constexpr qint64 kUuidSize = 16;
constexpr qint64 kTextSize = 32;
constexpr qint64 kVersionOffset = 32;
constexpr qint64 kVendorOffset = 64;
constexpr qint64 kModelOffset = 96;
constexpr qint64 kFirstEntryOffset = 128;
constexpr qint64 kEntryHeaderSize = 28;

bool startsWith(const QByteArray &bytes, const unsigned char (&uuid)[16])
{
    return bytes.size() >= kUuidSize && std::memcmp(bytes.constData(), uuid, kUuidSize) == 0;
}

bool sameUuid(const char *entry, const unsigned char (&uuid)[16])
{
    return std::memcmp(entry, uuid, kUuidSize) == 0;
}

// The texts are NUL-filled, and an image may carry NULs anywhere in them.
QString readText(const QByteArray &message, qint64 offset)
{
    QString text = QString::fromUtf8(message.constData() + offset, kTextSize);
    text.remove(QChar(0));
    return text;
}

enum class ImageCheck { Readable, NotAnImage, FormatVersion1, BadSignature };

// Verifies the signature and unscrambles the message into *message; the message is usable only when Readable.
// The format descriptor is looked at first, in the scrambled message as stored: it tells a file that is no image
// from an image whose signature fails. Nothing else of a message is read before its signature is verified.
ImageCheck openImage(const QByteArray &fileData, QByteArray *message)
{
    if (fileData.size() < kSignatureSize + kUuidSize)
        return ImageCheck::NotAnImage;
    QByteArray descriptor = fileData.mid(kSignatureSize, kUuidSize);
    applyFirmwareMask(descriptor.data(), descriptor.size());
    const bool version1 = startsWith(descriptor, fw_descriptor_uuid1);
    if (!version1 && !startsWith(descriptor, fw_descriptor_uuid2))
        return ImageCheck::NotAnImage;

    message->resize(fileData.size() - kSignatureSize);
    unsigned long long messageLength = 0;
    if (crypto_sign_open(reinterpret_cast<unsigned char *>(message->data()), &messageLength,
                         reinterpret_cast<const unsigned char *>(fileData.constData()), fileData.size(),
                         zqt_firmware_pk) != 0) {
        return ImageCheck::BadSignature;
    }
    message->truncate(int(messageLength));
    applyFirmwareMask(message->data(), message->size());
    return version1 ? ImageCheck::FormatVersion1 : ImageCheck::Readable;
}

} // namespace

QString trustedKeyFingerprint()
{
    return keyFingerprint(QByteArray(reinterpret_cast<const char *>(zqt_firmware_pk), int(sizeof zqt_firmware_pk)));
}

Status checkFirmwareImage(const QByteArray &fileData)
{
    QByteArray message;
    switch (openImage(fileData, &message)) {
    case ImageCheck::Readable:
        break;
    case ImageCheck::NotAnImage:
        return Status::invalid(QStringLiteral("it is not a firmware image"));
    case ImageCheck::FormatVersion1:
        return Status::unsupported(QStringLiteral("image format version 1 is not supported"));
    case ImageCheck::BadSignature:
        // A damaged image and one signed with another key fail the same check.
        return Status::invalid(QStringLiteral("its signature does not verify with key %1 (the image is damaged, or "
                                              "signed with another key)")
                                   .arg(trustedKeyFingerprint()));
    }
    return Status();
}

Firmware *Firmware::fromFileData(const QByteArray &fileData, const QByteArray &compat)
{
    return new FirmwareImpl(fileData, compat);
}

FirmwareImpl::FirmwareImpl(const QByteArray &fileData, const QByteArray &compat) : m_compat(compat)
{
    QByteArray message;
    const ImageCheck check = openImage(fileData, &message);
    if (check == ImageCheck::FormatVersion1)
        qCDebug(lcFirmware) << "Firmware image format version 1 is not supported by this program";
    if (check != ImageCheck::Readable)
        return;
    char *bytes = message.data();

    // Offsets come from the file, so every step is checked against the message's end in 64 bits;
    // a malformed entry ends the walk, and a zero step would never leave its entry.
    const qint64 end = message.size();
    qint64 entry = kFirstEntryOffset;
    qint64 selected = -1;
    while (entry < end) {
        if (entry + kEntryHeaderSize > end)
            break;
        const char *header = bytes + entry;
        const qint64 dataOffset = qFromLittleEndian<quint32>(header + 16);
        const qint64 dataLength = qFromLittleEndian<quint32>(header + 20);
        const qint64 dataSpan = qFromLittleEndian<quint32>(header + 24);
        const qint64 next = entry + dataOffset + dataSpan;
        if (dataOffset + dataSpan == 0 || entry + dataOffset + dataLength > end || next > end)
            break;
        if (m_compat.size() == kUuidSize && std::memcmp(header, m_compat.constData(), kUuidSize) == 0) {
            selected = entry;
            break;
        }
        entry = next;
    }

    if (selected < 0) {
        qCDebug(lcFirmware) << "Can't find compatible firmware image, comapt:" << m_compat;
        return;
    }

    const char *header = bytes + selected;
    m_valid = true;
    m_vendor = readText(message, kVendorOffset);
    m_model = readText(message, kModelOffset);
    m_version = readText(message, kVersionOffset);
    m_blob = message.mid(int(selected + qFromLittleEndian<quint32>(header + 16)),
                         int(qFromLittleEndian<quint32>(header + 20)));

    if (sameUuid(header, uuid_compat_stm32g071kb_r1))
        qCDebug(lcFirmware) << "Found firmware image for device revision 1";
    else if (sameUuid(header, uuid_compat_stm32g070kb_r2))
        qCDebug(lcFirmware) << "Found firmware image for device revision 2";
    else
        qCDebug(lcFirmware) << "Found firmware image for device with unknown revision";
}
