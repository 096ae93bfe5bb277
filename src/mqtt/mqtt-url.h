// The broker address a user gives: mqtt://[user@]host[:port][/prefix], or mqtts:// for TLS.
#pragma once

#include <QString>

struct MqttUrl
{
    // The password of the URL's user comes from here, never from a command line.
    static constexpr char passwordVariable[] = "THERMAVIK_MQTT_PASSWORD";

    bool tls = false;
    QString user;
    QString host;
    int port = 1883;
    QString prefix = QStringLiteral("thermavik");

    // False with the reason in *error for anything else, a password in the URL included.
    static bool parse(const QString &text, MqttUrl *url, QString *error);
};
