// What a reading looks like on the broker, and the time format it shares with the tool's JSON output.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// "2023-04-05T17:03:09.042+02:00": local time with milliseconds and the offset from UTC.
QString isoTimestamp(const QDateTime &stamp);
// {"time": "<isoTimestamp>", "kelvin": <value>}
QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin);
