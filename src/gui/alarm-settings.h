// The alarm limits the window keeps for each instrument in the settings store, by serial number.
#pragma once

#include "alarm-limits.h"

#include <QString>
#include <QStringList>

class QSettings;

// The limits remembered for serial; none watched when there are none.
AlarmLimits storedAlarmLimits(QSettings &settings, const QString &serial);
// Remembers limits for serial; limits that watch nothing remove the instrument's entry.
void storeAlarmLimits(QSettings &settings, const QString &serial, const AlarmLimits &limits);
// The serial numbers that have limits remembered.
QStringList alarmLimitSerials(QSettings &settings);
// The serial number with remembered limits that the recording's file name (not its folder) holds, the longest
// when several do; empty when none.
QString alarmSerialInFileName(QSettings &settings, const QString &fileName);
