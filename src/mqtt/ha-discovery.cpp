/*
 * Builds the MQTT discovery config messages for one instrument: a temperature sensor always, and
 * an alarm binary sensor only when the instrument has an alarm topic. Each config starts from a
 * shared part made by common(), with the unique id, the availability taken from the status topic,
 * and the device and origin blocks, and then adds the entity's own fields. Each config is
 * serialised compactly and published under a topic of the form
 * prefix/component/thermavik_id/entity/config. The serial number goes through idPart wherever it
 * forms an id or a topic level. isValidPrefix checks a prefix before it is put into those topics.
 */
#include "ha-discovery.h"

#include "application.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Discovery ids take letters, digits, "_" and "-" only; the serial number is the instrument's word.
QString idPart(const QString &text)
{
    QString id = text;
    for (QChar &c : id) {
        // Any character that is not an ASCII letter, digit, "_" or "-" becomes "_", including
        // non-ASCII letters; for example "AB 12/é" becomes "AB_12__".
        if (c.unicode() >= 128 || !(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')))
            c = QLatin1Char('_');
    }
    return id;
}

QJsonObject common(const HaDiscovery::Instrument &instrument, const QString &entity)
{
    // Only "online" is available: a silent, lost or ended instrument shows "unavailable", not its last value. Every
    // other status is mapped to "offline" explicitly, as a text that is neither leaves the availability as it was.
    const QJsonObject availability{
        {QStringLiteral("topic"), instrument.statusTopic},
        {QStringLiteral("value_template"), QStringLiteral("{{ 'online' if value == 'online' else 'offline' }}")},
        {QStringLiteral("payload_available"), QStringLiteral("online")},
        {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    // The identifiers, the name and serial_number keep the serial as the instrument gives it; only
    // unique_id and the topic use its idPart form.
    const QJsonObject device{{QStringLiteral("identifiers"), QJsonArray{instrument.serial}},
                             {QStringLiteral("name"), QStringLiteral("%1 %2").arg(instrument.model, instrument.serial)},
                             {QStringLiteral("manufacturer"), instrument.manufacturer},
                             {QStringLiteral("model"), instrument.model},
                             {QStringLiteral("sw_version"), instrument.firmwareVersion},
                             {QStringLiteral("serial_number"), instrument.serial}};
    const QJsonObject origin{{QStringLiteral("name"), QStringLiteral("thermavik-cli")},
                             {QStringLiteral("sw_version"), QLatin1String(Application::version)}};
    // For serial "SN-7" and entity "temperature" the unique_id is "thermavik_SN-7_temperature".
    return QJsonObject{
        {QStringLiteral("unique_id"), QStringLiteral("thermavik_%1_%2").arg(idPart(instrument.serial), entity)},
        {QStringLiteral("availability"), QJsonArray{availability}},
        {QStringLiteral("device"), device},
        {QStringLiteral("origin"), origin}};
}

QString topic(const QString &prefix, const char *component, const HaDiscovery::Instrument &instrument,
              const char *entity)
{
    // With prefix "ha", serial "SN 7", component "sensor" and entity "temperature" this gives
    // "ha/sensor/thermavik_SN_7/temperature/config".
    return QStringLiteral("%1/%2/thermavik_%3/%4/config")
        .arg(prefix, QLatin1String(component), idPart(instrument.serial), QLatin1String(entity));
}

QByteArray compact(const QJsonObject &object)
{
    // Compact form: the payload carries no indentation or line breaks.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

bool HaDiscovery::isValidPrefix(const QString &prefix)
{
    // "+" and "#" are MQTT wildcards and cannot appear in a published topic; a leading or trailing
    // "/" would add an empty level, as "ha/" would give "ha//sensor/...".
    return !prefix.isEmpty() && !prefix.contains(QLatin1Char('+')) && !prefix.contains(QLatin1Char('#')) &&
           !prefix.startsWith(QLatin1Char('/')) && !prefix.endsWith(QLatin1Char('/'));
}

QVector<HaDiscovery::Message> HaDiscovery::messages(const QString &prefix, const Instrument &instrument)
{
    QJsonObject sensor = common(instrument, QStringLiteral("temperature"));
    sensor.insert(QStringLiteral("name"), QStringLiteral("Temperature"));
    sensor.insert(QStringLiteral("state_topic"), instrument.temperatureTopic);
    sensor.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.kelvin }}"));
    sensor.insert(QStringLiteral("device_class"), QStringLiteral("temperature"));
    sensor.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    sensor.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("K"));
    // The sensor takes its value from the "kelvin" field of the JSON published on the temperature
    // topic.
    QVector<Message> result{{topic(prefix, "sensor", instrument, "temperature"), compact(sensor)}};
    // Without an alarm topic the result holds the temperature message alone; with one it holds two
    // messages, temperature first.
    if (instrument.alarmTopic.isEmpty())
        return result;

    QJsonObject alarm = common(instrument, QStringLiteral("alarm"));
    alarm.insert(QStringLiteral("name"), QStringLiteral("Alarm"));
    alarm.insert(QStringLiteral("state_topic"), instrument.alarmTopic);
    // Only the state "normal" reads as OFF; any other state text, such as a raised alarm's, reads
    // as ON.
    alarm.insert(QStringLiteral("value_template"),
                 QStringLiteral("{{ 'OFF' if value_json.state == 'normal' else 'ON' }}"));
    alarm.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
    alarm.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
    alarm.insert(QStringLiteral("device_class"), QStringLiteral("problem"));
    // The state's value, limit and since as the indicator's attributes.
    alarm.insert(QStringLiteral("json_attributes_topic"), instrument.alarmTopic);
    result.append({topic(prefix, "binary_sensor", instrument, "alarm"), compact(alarm)});
    return result;
}
