#include "mqtt-payload.h"

#include <QLocale>

#include <cstdio>

namespace {

// isoTimestamp() into text, returning its length. Written by hand: formatting through QLocale parses its pattern
// anew for every reading.
using TimestampText = char[48];
int formatIsoTimestamp(const QDateTime &stamp, TimestampText &text)
{
    const QDate date = stamp.date();
    const QTime time = stamp.time();
    const int offset = stamp.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", date.year(), date.month(),
                         date.day(), time.hour(), time.minute(), time.second(), time.msec(), offset < 0 ? '-' : '+',
                         minutes / 60, minutes % 60);
}

} // namespace

QString isoTimestamp(const QDateTime &stamp)
{
    TimestampText text;
    return QString::fromLatin1(text, formatIsoTimestamp(stamp, text));
}

QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin)
{
    TimestampText text;
    return QByteArrayLiteral("{\"time\": \"") + QByteArray::fromRawData(text, formatIsoTimestamp(stamp, text)) +
           QByteArrayLiteral("\", \"kelvin\": ") + QByteArray::number(kelvin, 'g', QLocale::FloatingPointShortest) +
           '}';
}
