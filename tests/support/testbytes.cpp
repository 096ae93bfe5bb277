#include "testbytes.h"

#include "firmware-pack.h"

#include <QtEndian>

QByteArray le32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

QByteArray testFirmwareSecretKey(QString *error)
{
    return readHexKeyFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"), 64, error);
}
