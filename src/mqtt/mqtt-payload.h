// What a reading looks like on the broker.
#pragma once

#include "iso-timestamp.h"

#include <QByteArray>
#include <QDateTime>

// {"time": "<isoTimestamp>", "kelvin": <value>}
QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin);
