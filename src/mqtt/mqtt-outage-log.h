// What the log says while a broker cannot be reached or refuses the connection: the outage at once, then at most
// once per interval while it lasts, its end, and the first reading dropped meanwhile.
#pragma once

#include <QElapsedTimer>
#include <QString>

class MqttOutageLog
{
public:
    // A broker that refused the connection is reachable: its outage is told in other words.
    enum class Failure { Unreachable, Refused };

    MqttOutageLog(const QString &host, int port, const QString &user);
    void setInterval(int ms) { intervalMs = ms; }

    // The warning for a failed attempt; empty while the same outage was told within the interval.
    QString failed(Failure kind, const QString &reason, int queueLimit, int pending);
    // The notice that a connection stands again, empty when there was no outage; the next failure starts anew.
    QString connected(int pending);
    // The warning for the first reading dropped since the last connection, else empty.
    QString dropped(int queueLimit);

private:
    // "cannot reach host:port" or "host:port refused the login of user".
    QString describe(Failure kind, bool again) const;

    QString place;
    QString user;
    int intervalMs = 0;
    bool inOutage = false;
    Failure kind = Failure::Unreachable;
    QElapsedTimer told;
    qint64 droppedSinceConnected = 0;
};
