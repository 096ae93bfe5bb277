/*
 * Turns the publisher's failed attempts, reconnections and dropped readings into log lines,
 * keeping only enough state to tell an outage once, repeat it no more than once per intervalMs,
 * and report its end.
 */
#include "mqtt-outage-log.h"

MqttOutageLog::MqttOutageLog(const QString &host, int port, const QString &user)
    : place(QStringLiteral("%1:%2").arg(host).arg(port)), user(user)
{
}

QString MqttOutageLog::failed(Failure failure, const QString &reason, int queueLimit, int pending)
{
    // An outage that changes its cause (the broker is back but now refuses the login) is told anew.
    if (!inOutage || failure != kind) {
        inOutage = true;
        kind = failure;
        told.start();
        // One arg() for all: a reason holding "%3" stays as it is.
        return QStringLiteral("MQTT: %1 (%2); keeping up to %3 readings %4")
            .arg(describe(failure, false), reason, QString::number(queueLimit),
                 failure == Failure::Unreachable ? QStringLiteral("until it is back")
                                                 : QStringLiteral("and trying again"));
    }
    // Same outage as last time: silent until intervalMs has passed since it was last told, and
    // each line said restarts that wait. With an interval of 60000, failures at 0 s, 30 s and 61 s
    // give a line, nothing, then a "still cannot reach" line.
    if (!told.hasExpired(intervalMs))
        return QString();
    told.start();
    return QStringLiteral("MQTT: %1 (%2); %3 readings are waiting")
        .arg(describe(failure, true), reason, QString::number(pending));
}

QString MqttOutageLog::connected(int pending)
{
    QString text;
    // Without an outage this returns empty but still clears both counters, so the next failure
    // counts as a new outage.
    if (inOutage) {
        text = QStringLiteral("MQTT: %1 %2; sending %3 kept readings")
                   .arg(place,
                        kind == Failure::Unreachable ? QStringLiteral("is reachable again")
                                                     : QStringLiteral("accepts the connection now"),
                        QString::number(pending));
        if (droppedSinceConnected > 0)
            text += QStringLiteral(" (%1 older ones were dropped)").arg(droppedSinceConnected);
    }
    inOutage = false;
    droppedSinceConnected = 0;
    return text;
}

QString MqttOutageLog::dropped(int queueLimit)
{
    // Post-increment: only the first drop since the last connection (count 0 before it) gets a
    // line; later ones are only counted, for the notice in connected().
    if (droppedSinceConnected++ > 0)
        return QString();
    return QStringLiteral("MQTT: %1 readings are waiting; dropping the oldest").arg(queueLimit);
}

QString MqttOutageLog::describe(Failure failure, bool again) const
{
    if (failure == Failure::Unreachable)
        return (again ? QStringLiteral("still cannot reach %1") : QStringLiteral("cannot reach %1")).arg(place);
    const QString refused = again ? QStringLiteral("still refuses") : QStringLiteral("refused");
    return user.isEmpty() ? QStringLiteral("%1 %2 the connection").arg(place, refused)
                          : QStringLiteral("%1 %2 the login of %3").arg(place, refused, user);
}
