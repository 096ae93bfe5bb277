// What a reading and an instrument's alarm state look like on the broker.
#pragma once

#include "iso-timestamp.h"

#include <QByteArray>
#include <QDateTime>

struct AlarmState;

// {"time": "<isoTimestamp>", "kelvin": <value>}
QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin);
// {"state": "normal"|"high"|"low"|"stale"|"disconnected", "value": <kelvin>|null, "limit": <kelvin>|null,
// "since": "<isoTimestamp>"}
QByteArray mqttAlarmPayload(const AlarmState &state);
