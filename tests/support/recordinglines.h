// The lines of a recording file and the readings the tool printed or published, read back without the code
// under test.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// One JSON object of a --json line or an MQTT payload.
QJsonObject jsonLine(const QByteArray &line);
// A recording's data lines as {time stamp, seconds, kelvin}; the header is checked and dropped.
QList<QStringList> recordedLines(const QString &path, bool csv);
// "2026-12-13 17:25:07.799" of a file from the ISO time of a published or printed reading.
QString fileStamp(const QString &isoTime);
// A reading as a file and a subscriber both identify it: "<file stamp> <kelvin with 3 decimals>".
QString readingKey(const QString &stamp, double kelvin);
// The readings of published payloads, each where it first arrived (QoS 1 may repeat one); *repeats counts the
// later arrivals.
QStringList firstArrivals(const QList<QByteArray> &payloads, int *repeats = nullptr);
// Where readings stand in what the instrument sent, one after the other; -1 when they do not.
int runIn(const QStringList &readings, const QStringList &sent);
