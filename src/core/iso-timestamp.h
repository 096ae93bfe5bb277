// The one time format of what the program hands to other programs (the tool's JSON, MQTT, the alarm log):
// local time with milliseconds and the offset from UTC, so that a repeated autumn hour stays unambiguous.
#pragma once

#include <QDateTime>
#include <QString>

// "2023-04-05T17:03:09.042+02:00".
QString isoTimestamp(const QDateTime &stamp);

// The same into a caller's buffer, returning its length: the MQTT payload of every reading is built this way,
// as formatting through QLocale parses its pattern anew for every call.
using IsoTimestampText = char[48];
int formatIsoTimestamp(const QDateTime &stamp, IsoTimestampText &text);

// An isoTimestamp() text back to its instant; invalid for anything else.
QDateTime parseIsoTimestamp(const QString &text);
