// The settings store's keys and their defaults: the program's only memory between runs.
#pragma once

#include "calibration-table.h"

#include <QLatin1String>

// Not constexpr: QLatin1String(const char *) calls strlen, which only GCC folds into a constant.

namespace SettingsKeys {
const QLatin1String serialPortName("/serial/port-name");
const QLatin1String sensorId("/sensor-id");
const QLatin1String relay1Temperature("/relay1-temperature");
const QLatin1String relay1Hysteresis("/relay1-hysteresis");
const QLatin1String relay1DefaultState("/relay1-default-state");
const QLatin1String relay2Temperature("/relay2-temperature");
const QLatin1String relay2Hysteresis("/relay2-hysteresis");
const QLatin1String relay2DefaultState("/relay2-default-state");
const QLatin1String rs232AutomaticOutput("/rs232-automatic-output");
const QLatin1String rs232AutomaticOutputPeriod("/rs232-automatic-output-period");
const QLatin1String rs485AutomaticOutput("/rs485-automatic-output");
const QLatin1String rs485AutomaticOutputPeriod("/rs485-automatic-output-period");
const QLatin1String displayRefreshPeriod("/display-refresh-period");
const QLatin1String customSensorName("/custom-sensor-name");
const QLatin1String customSensorFile("/custom-sensor-file");
const QLatin1String sensorFileLastPath("/ui/sensor-file-last-path");
const QLatin1String firmwareUpgradeLastPath("/ui/firmware-upgrade-last-path");
// Tools -> "Reconnect automatically".
const QLatin1String reconnectAutomatically("/serial/reconnect-automatically");
// Tools -> "Alarm limits...": one group per instrument, named by its serial number (percent-encoded, as a key
// must not hold "/"), "/alarm-limits/<serial>/high" and so on. An absent high or low key is no limit.
const QLatin1String alarmLimitsGroup("/alarm-limits");
const QLatin1String alarmHigh("high");
const QLatin1String alarmLow("low");
const QLatin1String alarmDelay("delay");
const QLatin1String alarmHysteresis("hysteresis");
const QLatin1String alarmStale("stale");
const QLatin1String alarmDisconnected("disconnected");
} // namespace SettingsKeys

namespace SettingsDefaults {
const QLatin1String serialPortName("COM1");
constexpr int sensorId = 0;
constexpr double relay1Temperature = 100.0;
constexpr double relay1Hysteresis = 10.0;
constexpr int relay1DefaultState = 0;
constexpr double relay2Temperature = 150.0;
constexpr double relay2Hysteresis = 10.0;
constexpr int relay2DefaultState = 0;
constexpr int rs232AutomaticOutput = 0;
constexpr double rs232AutomaticOutputPeriod = 500.0;
constexpr int rs485AutomaticOutput = 0;
constexpr double rs485AutomaticOutputPeriod = 500.0;
const QLatin1String customSensorName = SensorName::defaultName;
const QLatin1String customSensorFile("");
const QLatin1String firmwareUpgradeLastPath("");
constexpr bool reconnectAutomatically = true;
} // namespace SettingsDefaults
