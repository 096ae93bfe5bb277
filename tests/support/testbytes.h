// Byte-level building blocks for the images tests assemble by hand, and the test firmware key.
#pragma once

#include <QByteArray>
#include <QString>

// value as four little-endian bytes, the instrument's word order.
QByteArray le32(quint32 value);

// The secret half of the test firmware key (tests/keys/test-firmware.sk), with libsodium initialised for
// signing with it; empty with error set on failure.
QByteArray testFirmwareSecretKey(QString *error);
