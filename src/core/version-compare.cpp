/*
 * Orders dot-separated firmware versions numerically, words the upgrade or downgrade question from
 * that order, and turns a transfer's state into a percentage held within 0..100.
 */
#include "version-compare.h"

#include <QStringList>

int compareVersions(const QString &deviceVersion, const QString &imageVersion)
{
    QStringList deviceParts = deviceVersion.split(QLatin1Char('.'));
    QStringList imageParts = imageVersion.split(QLatin1Char('.'));
    while (deviceParts.size() < imageParts.size())
        deviceParts.append(QStringLiteral("0"));
    while (imageParts.size() < deviceParts.size())
        imageParts.append(QStringLiteral("0"));

    for (int i = 0; i < deviceParts.size(); ++i) {
        // toInt gives 0 for a part that is no decimal number, so "1.x" equals "1.0", and leading
        // zeros vanish, so "1.05" equals "1.5".
        const int devicePart = deviceParts.at(i).toInt(nullptr, 10);
        const int imagePart = imageParts.at(i).toInt(nullptr, 10);
        if (devicePart < imagePart)
            return -1;
        if (devicePart > imagePart)
            return 1;
    }
    return 0;
}

QString upgradeQuestion(const QString &deviceVersion, const QString &imageVersion)
{
    const QString action =
        compareVersions(deviceVersion, imageVersion) > 0 ? QStringLiteral("Downgrade") : QStringLiteral("Upgrade");
    return action + QStringLiteral(" firmware from version ") + deviceVersion + QStringLiteral(" to version ") +
           imageVersion + QStringLiteral("?");
}

int progressPercent(int state, int stateMax)
{
    if (stateMax == 0)
        return 100;
    if (stateMax < 0)
        return 0;
    // 64-bit so that (state + 1) * 100 cannot overflow for any int state.
    const qint64 percent = (qint64(state) + 1) * 100 / stateMax;
    return int(qBound<qint64>(0, percent, 100));
}
