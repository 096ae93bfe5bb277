#include "testbytes.h"

#include "firmware-pack.h"

#include <QtEndian>
#include <sodium.h>

QByteArray le32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

QByteArray testFirmwareSecretKey(QString *error)
{
    // Whoever signs with the key needs the library initialised, as the program does at start-up.
    if (sodium_init() < 0) {
        *error = QStringLiteral("libsodium could not be initialised");
        return QByteArray();
    }
    const StatusOr<QByteArray> key = readHexKeyFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"), 64);
    if (!key) {
        *error = key.text();
        return QByteArray();
    }
    return key.value();
}
