/*
 * Turns a connected Device's identity into the JSON object that is printed and published, with its
 * compatibility bytes made into readable text.
 */
#include "device-info.h"

#include "device-serial.h"

#include <QUuid>

QString compatibilityText(const QByteArray &compat)
{
    // Only exactly 16 bytes are read as a UUID, in RFC 4122 byte order; an empty identifier gives
    // an empty hex string.
    if (compat.size() == 16)
        return QUuid::fromRfc4122(compat).toString(QUuid::WithoutBraces);
    return QString::fromLatin1(compat.toHex());
}

QJsonObject deviceInfoJson(const Device &device)
{
    return QJsonObject{
        {QStringLiteral("vendor"), device.vendor},
        {QStringLiteral("model"), device.model},
        {QStringLiteral("version"), device.version},
        {QStringLiteral("serial"), device.serialNumber},
        {QStringLiteral("compat"), compatibilityText(device.compat)},
        {QStringLiteral("firmware"), device.bootloader ? QStringLiteral("boot loader") : QStringLiteral("application")},
    };
}
