/*
 * Turns a reading and an alarm state into the JSON payloads the publisher sends.
 */
#include "mqtt-payload.h"

#include "live-alarm-watch.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin)
{
    IsoTimestampText text;
    // fromRawData wraps the stack buffer over the length formatIsoTimestamp returns, without
    // copying; the concatenation copies it into the result before the buffer goes.
    // FloatingPointShortest writes the fewest digits that read back as the same double.
    return QByteArrayLiteral("{\"time\": \"") + QByteArray::fromRawData(text, formatIsoTimestamp(stamp, text)) +
           QByteArrayLiteral("\", \"kelvin\": ") + QByteArray::number(kelvin, 'g', QLocale::FloatingPointShortest) +
           '}';
}

QByteArray mqttAlarmPayload(const AlarmState &state)
{
    // A NaN value or limit becomes JSON null.
    const auto number = [](double value) { return std::isnan(value) ? QJsonValue() : QJsonValue(value); };
    const QJsonObject object{{QStringLiteral("state"), state.name()},
                             {QStringLiteral("value"), number(state.value)},
                             {QStringLiteral("limit"), number(state.limit)},
                             {QStringLiteral("since"), isoTimestamp(state.since)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
