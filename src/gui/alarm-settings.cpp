/*
 * Keeps each instrument's alarm limits in QSettings, one group per serial under the alarm-limits
 * group. The serial is percent-encoded, so it stays a single key. Storing first removes the
 * serial's group, and limits that watch nothing leave no group at all. A serial stored that way
 * drops out of alarmLimitSerials. Reading treats a missing or non-numeric temperature as absent
 * and clamps delay and hysteresis to zero or more.
 */
#include "alarm-settings.h"

#include "settings-keys.h"

#include <QFileInfo>
#include <QSettings>
#include <QUrl>

namespace {

// A serial number as one key: "/" would make it a path of groups.
QString groupOf(const QString &serial)
{
    // For example, the serial "A/1" is stored as "A%2F1".
    return SettingsKeys::alarmLimitsGroup + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(serial));
}

QString keyOf(const QString &serial, QLatin1String field)
{
    return groupOf(serial) + QLatin1Char('/') + field;
}

std::optional<double> storedTemperature(QSettings &settings, const QString &key)
{
    bool ok = false;
    const double value = settings.value(key).toDouble(&ok);
    // A missing key and a value that is not a number both mean no limit, not a limit at 0 K.
    if (!settings.contains(key) || !ok)
        return std::nullopt;
    return value;
}

} // namespace

AlarmLimits storedAlarmLimits(QSettings &settings, const QString &serial)
{
    using namespace SettingsKeys;
    AlarmLimits limits;
    // An empty serial has no group, so the defaults are returned and settings are left untouched.
    if (serial.isEmpty())
        return limits;
    limits.high = storedTemperature(settings, keyOf(serial, alarmHigh));
    limits.low = storedTemperature(settings, keyOf(serial, alarmLow));
    // A negative stored value clamps to 0.
    limits.delaySeconds = qMax(0.0, settings.value(keyOf(serial, alarmDelay), 0.0).toDouble());
    limits.hysteresis = qMax(0.0, settings.value(keyOf(serial, alarmHysteresis), 0.0).toDouble());
    limits.stale = settings.value(keyOf(serial, alarmStale), false).toBool();
    limits.disconnected = settings.value(keyOf(serial, alarmDisconnected), false).toBool();
    return limits;
}

void storeAlarmLimits(QSettings &settings, const QString &serial, const AlarmLimits &limits)
{
    using namespace SettingsKeys;
    if (serial.isEmpty())
        return;
    // Removing the whole group first drops any field the new limits leave absent, such as a high
    // limit cleared in the dialog.
    settings.remove(groupOf(serial));
    if (!limits.watchesAnything())
        return;
    if (limits.high)
        settings.setValue(keyOf(serial, alarmHigh), *limits.high);
    if (limits.low)
        settings.setValue(keyOf(serial, alarmLow), *limits.low);
    settings.setValue(keyOf(serial, alarmDelay), limits.delaySeconds);
    settings.setValue(keyOf(serial, alarmHysteresis), limits.hysteresis);
    settings.setValue(keyOf(serial, alarmStale), limits.stale);
    settings.setValue(keyOf(serial, alarmDisconnected), limits.disconnected);
}

QStringList alarmLimitSerials(QSettings &settings)
{
    QStringList serials;
    settings.beginGroup(SettingsKeys::alarmLimitsGroup);
    for (const QString &group : settings.childGroups())
        serials.append(QUrl::fromPercentEncoding(group.toLatin1()));
    settings.endGroup();
    return serials;
}

QString alarmSerialInFileName(QSettings &settings, const QString &fileName)
{
    const QString name = QFileInfo(fileName).fileName();
    QString found;
    for (const QString &serial : alarmLimitSerials(settings)) {
        // Matching ignores case, and the longest matching serial wins: a file named for "123" is
        // not taken for "12". The result is empty when nothing matches.
        if (!serial.isEmpty() && serial.size() > found.size() && name.contains(serial, Qt::CaseInsensitive))
            found = serial;
    }
    return found;
}
