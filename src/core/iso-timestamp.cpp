/*
 * Writes and reads the program's time stamp text: local date and time with milliseconds and a
 * signed hours:minutes offset from UTC.
 */
#include "iso-timestamp.h"

#include <cstdio>

int formatIsoTimestamp(const QDateTime &stamp, IsoTimestampText &text)
{
    const QDate date = stamp.date();
    const QTime time = stamp.time();
    const int offset = stamp.offsetFromUtc();
    // Sign and magnitude are split so that a negative offset prints its sign once: -12600 s gives
    // 210 minutes, written as -03:30.
    const int minutes = qAbs(offset) / 60;
    return std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", date.year(), date.month(),
                         date.day(), time.hour(), time.minute(), time.second(), time.msec(), offset < 0 ? '-' : '+',
                         minutes / 60, minutes % 60);
}

QString isoTimestamp(const QDateTime &stamp)
{
    IsoTimestampText text;
    return QString::fromLatin1(text, formatIsoTimestamp(stamp, text));
}

QDateTime parseIsoTimestamp(const QString &text)
{
    // Qt also reads a time without an offset, as local time: that is no time stamp of ours.
    if (text.size() < 6 ||
        (text.at(text.size() - 6) != QLatin1Char('+') && text.at(text.size() - 6) != QLatin1Char('-')))
        return QDateTime();
    // Reached only when the sixth character from the end is a sign, as in +02:00; a trailing Z is
    // turned away.
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}
