// Signed firmware images: Firmware is the interface the upgrade workflow uses,
// FirmwareImpl verifies, unscrambles and walks an image file to the blob that
// matches the unit's compatibility identifier.
#pragma once

#include "status.h"

#include <QByteArray>
#include <QString>

// Compatibility identifiers of the known hardware revisions (16 bytes each).
extern const unsigned char uuid_compat_stm32g071kb_r1[16];
extern const unsigned char uuid_compat_stm32g070kb_r2[16];
// Image format descriptors: version 1 is refused, version 2 is read.
extern const unsigned char fw_descriptor_uuid1[16];
extern const unsigned char fw_descriptor_uuid2[16];
// The mask that scrambles an image's message; shared with thermavik-fwpack.
extern const unsigned char zqt_firmware_mask[32];
// Scrambles or unscrambles (the XOR is its own inverse) an image's message in place.
void applyFirmwareMask(char *bytes, int size);
// The key images are verified with; defined by the trust library the executable links.
extern const unsigned char zqt_firmware_pk[32];

// A public key's first 16 hexadecimal digits: enough for a person to match an image's key with a build's.
QString keyFingerprint(const QByteArray &publicKey);
// The fingerprint of zqt_firmware_pk.
QString trustedKeyFingerprint();

// Whether an image file is taken whatever unit it is for: it fails, saying why, for no firmware image, a format
// this program does not read, a signature that does not verify. Whether it holds firmware for a unit's revision
// is up to fromFileData.
Status checkFirmwareImage(const QByteArray &fileData);

class Firmware
{
public:
    Firmware() = default;
    virtual ~Firmware() = default;

    virtual bool valid() const = 0;
    virtual QString vendor() const = 0;
    virtual QString model() const = 0;
    virtual QString version() const = 0;
    virtual QByteArray blob() const = 0;

    // Never null; the caller owns the result.
    static Firmware *fromFileData(const QByteArray &fileData, const QByteArray &compat);
};

class FirmwareImpl : public Firmware
{
public:
    FirmwareImpl(const QByteArray &fileData, const QByteArray &compat);

    bool valid() const override { return m_valid; }
    QString vendor() const override { return m_vendor; }
    QString model() const override { return m_model; }
    QString version() const override { return m_version; }
    QByteArray blob() const override { return m_blob; }

private:
    QString m_vendor;
    QString m_model;
    QString m_version;
    QByteArray m_blob;
    bool m_valid = false;
    QByteArray m_compat;
};
