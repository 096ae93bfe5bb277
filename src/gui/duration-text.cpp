/*
 * Picks one of three forms by whole seconds (under a minute, under an hour, longer), so at most
 * two units show; negative input counts as zero.
 */
#include "duration-text.h"

#include <QCoreApplication>

#include <cmath>

QString durationText(double seconds)
{
    const qint64 whole = qint64(std::floor(qMax(seconds, 0.0)));
    if (whole < 60)
        return QCoreApplication::translate("Duration", "%1 s")
            .arg(seconds < 10.0 ? QString::number(qMax(seconds, 0.0), 'f', 1) : QString::number(whole));
    if (whole < 3600)
        return QCoreApplication::translate("Duration", "%1 min %2 s").arg(whole / 60).arg(whole % 60);
    // Seconds drop off past an hour: 3725.9 becomes 3725, shown as "1 h 2 min".
    return QCoreApplication::translate("Duration", "%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60);
}
