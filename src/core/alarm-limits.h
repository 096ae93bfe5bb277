// Alarm limits of an instrument: a high and a low temperature, how long the readings must stay beyond one
// before it counts, how far back inside they must come before it ends, and which link states count as alarms.
// Also the text form the tool takes them in, "[SERIAL:]high=K,low=K,delay=S,hysteresis=K[,stale][,disconnected]".
#pragma once

#include "status.h"

#include <QString>
#include <QStringList>

#include <optional>

struct AlarmLimits
{
    // Kelvin; an absent limit is not watched. A reading beyond a limit is strictly above the high one or strictly
    // below the low one: a reading on the limit is within it.
    std::optional<double> high;
    std::optional<double> low;
    // Seconds the readings must stay beyond a limit before it counts as crossed.
    double delaySeconds = 0.0;
    // Kelvin the readings must come back inside a limit before a crossing ends.
    double hysteresis = 0.0;
    // Whether a silent instrument ("stale") and a lost link ("disconnected") count as alarms.
    bool stale = false;
    bool disconnected = false;

    bool watchesAnything() const { return high || low || stale || disconnected; }
    // "high 281.150 K, low 275.150 K, delay 600 s, hysteresis 0.500 K, stale", for logs and reports.
    QString describe() const;
};

// Limits as the tool takes them: for the instrument with that serial number, or every one when serial is empty.
struct AlarmLimitsText
{
    QString serial;
    AlarmLimits limits;
    // The values given in degrees Celsius with what they were converted to ("high=8C is 281.150 K"), to be
    // stated once where the limits are taken.
    QStringList conversions;
};

// Parses "[SERIAL:]high=K,low=K,delay=S,hysteresis=K[,stale][,disconnected]": every item optional but at least
// one of high, low, stale and disconnected; temperatures in kelvin, or in degrees Celsius with a "C" suffix (a
// hysteresis with one is a difference and stays as it is). An Invalid failure says what is wrong.
StatusOr<AlarmLimitsText> parseAlarmLimits(const QString &text);

// A temperature in kelvin ("281.15", "281.15K") or degrees Celsius ("8C", "-18.5C"), at or above absolute zero.
// *celsius tells which was given. False for anything else.
bool parseTemperatureText(const QString &text, double *kelvin, bool *celsius = nullptr);
// A temperature difference in kelvin, with an optional "K" or "C" suffix (the same size either way); 0 or more.
bool parseTemperatureDifference(const QString &text, double *kelvin);
