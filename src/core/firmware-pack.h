// Building signed firmware images, the counterpart of FirmwareImpl: shared by
// thermavik-fwpack, the tests and the fuzz targets.
#pragma once

#include "status.h"

#include "firmware.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One firmware blob and the 16-byte compatibility identifier of the revision it is for.
struct FirmwareEntry
{
    QByteArray compat;
    QByteArray data;
};

// Size of an entry's header, and the alignment of the data span that follows it.
constexpr int kFirmwareEntryHeaderSize = 28;
constexpr int kFirmwareDataAlignment = 4;

QByteArray uuidBytes(const unsigned char (&uuid)[16]);

// The unscrambled message: descriptor, 16 reserved bytes, the version, vendor and model texts
// (UTF-8, cut to 32 bytes, NUL-filled) and the entries. Each entry's data starts right after its
// 28-byte header and is padded to 4 bytes; compat is cut or NUL-filled to 16 bytes.
QByteArray buildFirmwareMessage(const QString &version, const QString &vendor, const QString &model,
                                const QList<FirmwareEntry> &entries,
                                const QByteArray &descriptor = uuidBytes(fw_descriptor_uuid2));

// Scrambling is its own inverse.
QByteArray scrambleFirmwareMessage(QByteArray message);

// The 64-byte Ed25519 signature followed by the message; empty when the secret key is not 64 bytes.
QByteArray signFirmwareImage(const QByteArray &scrambledMessage, const QByteArray &secretKey);

// build, scramble and sign in one step.
QByteArray packFirmwareImage(const QString &version, const QString &vendor, const QString &model,
                             const QList<FirmwareEntry> &entries, const QByteArray &secretKey);

// A fresh Ed25519 key pair in libsodium's layout: 32-byte public key, 64-byte secret key.
bool generateSigningKeyPair(QByteArray *publicKey, QByteArray *secretKey);

// Key files hold the key as hexadecimal digits; surrounding white space is ignored.
// Reading fails unless the file holds exactly expectedSize bytes.
StatusOr<QByteArray> readHexKeyFile(const QString &path, int expectedSize);
// Secret keys should be written with ownerOnly, so that only the owner can read them.
Status writeHexKeyFile(const QString &path, const QByteArray &key, bool ownerOnly);

// "r1", "r2" or 32 hexadecimal digits, dashes allowed (a UUID); empty when the text is none of these.
QByteArray parseCompatibilityId(const QString &text);
