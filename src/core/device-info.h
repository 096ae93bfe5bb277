// The identity of a connected unit as one JSON object: what thermavik-cli's info prints and what is
// published, retained, beside an instrument's readings.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class Device;

// A 16-byte identifier as a UUID ("3cc3a93f-4261-45ff-95bf-653df2686cb0"), anything else in hexadecimal.
QString compatibilityText(const QByteArray &compat);
// vendor, model, version, serial, compat, firmware ("application" or "boot loader").
QJsonObject deviceInfoJson(const Device &device);
