#include "mqtt-payload.h"

#include <QLocale>

QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin)
{
    IsoTimestampText text;
    return QByteArrayLiteral("{\"time\": \"") + QByteArray::fromRawData(text, formatIsoTimestamp(stamp, text)) +
           QByteArrayLiteral("\", \"kelvin\": ") + QByteArray::number(kelvin, 'g', QLocale::FloatingPointShortest) +
           '}';
}
