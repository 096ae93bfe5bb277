// Home Assistant's MQTT discovery (which openHAB reads too): the retained configurations that make an instrument's
// temperature a sensor and its alarm a problem indicator on a dashboard, grouped on one device page, without
// anyone configuring them. Both are available only while the instrument's status is "online".
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

namespace HaDiscovery {

constexpr char defaultPrefix[] = "homeassistant";

// What the configurations name: the instrument, and the topics its publisher uses.
struct Instrument
{
    QString serial;
    QString manufacturer;
    QString model;
    QString firmwareVersion;
    QString temperatureTopic;
    QString statusTopic;
    // Empty when no alarms are watched: then there is no problem indicator.
    QString alarmTopic;
};

struct Message
{
    QString topic;
    QByteArray payload;
};

// Whether prefix can stand before the configurations' topics: not empty, no wildcard, no "/" at either end.
bool isValidPrefix(const QString &prefix);
// The temperature sensor's and (with an alarm topic) the problem indicator's configuration, under
// "<prefix>/sensor/thermavik_<serial>/temperature/config" and "<prefix>/binary_sensor/thermavik_<serial>/alarm/config".
QVector<Message> messages(const QString &prefix, const Instrument &instrument);

} // namespace HaDiscovery
