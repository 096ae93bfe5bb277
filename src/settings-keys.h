// The settings store's keys and their defaults: the program's only memory between runs.
#pragma once

#include <QLatin1String>

namespace SettingsKeys {
// Each key begins with "/", and the ones under "/ui/" are kept apart from the instrument's own
// parameters.
constexpr QLatin1String serialPortName("/serial/port-name");
constexpr QLatin1String sensorId("/sensor-id");
// Each relay has three keys: a temperature, a hysteresis and a default state, and both relays
// follow the same pattern.
constexpr QLatin1String relay1Temperature("/relay1-temperature");
constexpr QLatin1String relay1Hysteresis("/relay1-hysteresis");
constexpr QLatin1String relay1DefaultState("/relay1-default-state");
constexpr QLatin1String relay2Temperature("/relay2-temperature");
constexpr QLatin1String relay2Hysteresis("/relay2-hysteresis");
constexpr QLatin1String relay2DefaultState("/relay2-default-state");
// Automatic output is set per port (RS-232 and RS-485), each paired with its own period key.
constexpr QLatin1String rs232AutomaticOutput("/rs232-automatic-output");
constexpr QLatin1String rs232AutomaticOutputPeriod("/rs232-automatic-output-period");
constexpr QLatin1String rs485AutomaticOutput("/rs485-automatic-output");
constexpr QLatin1String rs485AutomaticOutputPeriod("/rs485-automatic-output-period");
constexpr QLatin1String displayRefreshPeriod("/display-refresh-period");
constexpr QLatin1String customSensorName("/custom-sensor-name");
constexpr QLatin1String customSensorFile("/custom-sensor-file");
constexpr QLatin1String sensorFileLastPath("/ui/sensor-file-last-path");
constexpr QLatin1String firmwareUpgradeLastPath("/ui/firmware-upgrade-last-path");
} // namespace SettingsKeys

namespace SettingsDefaults {
// Each default has the same name as its key in SettingsKeys, so a read pairs SettingsKeys::x with
// SettingsDefaults::x.
constexpr QLatin1String serialPortName("COM1");
constexpr int sensorId = 0;
// Relay 2's temperature defaults higher than relay 1's (150.0 against 100.0), while both
// hysteresis values default to 10.0.
constexpr double relay1Temperature = 100.0;
constexpr double relay1Hysteresis = 10.0;
constexpr int relay1DefaultState = 0;
constexpr double relay2Temperature = 150.0;
constexpr double relay2Hysteresis = 10.0;
constexpr int relay2DefaultState = 0;
// Automatic output and the relay default states are stored as ints, not bools, and all default to
// 0.
constexpr int rs232AutomaticOutput = 0;
// The periods are doubles, so a stored fractional value survives a read; both ports default to
// 500.0.
constexpr double rs232AutomaticOutputPeriod = 500.0;
constexpr int rs485AutomaticOutput = 0;
constexpr double rs485AutomaticOutputPeriod = 500.0;
// The custom sensor's name defaults to "Custom"; its file and the firmware upgrade path default to
// an empty text.
constexpr QLatin1String customSensorName("Custom");
constexpr QLatin1String customSensorFile("");
constexpr QLatin1String firmwareUpgradeLastPath("");
} // namespace SettingsDefaults
