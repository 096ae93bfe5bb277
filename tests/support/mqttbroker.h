// A real mosquitto broker on a free local port with a configuration of its own in a temporary folder, and
// a real subscriber (mosquitto_sub). Both are stopped when their objects go. The broker's ports stay
// reserved for it from the start, also while it is stopped, so that no other program takes them meanwhile.
#pragma once

#include "childprocess.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A local TCP port held by a bound socket that does not listen: programs that bind with SO_REUSEADDR (the
// broker) may still listen on it, but neither the kernel's choice of a free port nor an outgoing connection
// takes it.
class PortReservation
{
public:
    PortReservation() = default;
    ~PortReservation();
    PortReservation(const PortReservation &) = delete;
    PortReservation &operator=(const PortReservation &) = delete;

    // Lets the previous port go and reserves a free one; false when none could be had.
    bool reserveFreePort();
    int port() const { return number; }

private:
    void release();

    int fd = -1;
    int number = 0;
};

class MqttBroker
{
public:
    MqttBroker();
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    // Before start: a second listener that speaks TLS with a certificate of a throw-away authority made here
    // (whose certificate is caFile()) for the name 127.0.0.1.
    bool addTlsListener(QString *error);
    int tlsPort() const { return tlsListenerPort.port(); }
    QString caFile() const { return dir.filePath(QStringLiteral("ca.pem")); }
    // Before start: only this user, with this password, may connect.
    bool requirePassword(const QString &user, const QString &password, QString *error);
    // Starts the broker (again, on the same port, after stop); it keeps sessions and retained messages
    // across a stop, as a broker that persists them does. A first start whose port is taken all the same
    // moves to another one; a restart waits for its own, which its clients know. False with the reason
    // in *error.
    bool start(QString *error);
    // Ends the broker cleanly (SIGTERM), as an administrator's restart would; a frozen one too.
    void stop();
    // Stops the broker's process (SIGSTOP) without ending it: its connections stay open, but it reads,
    // forwards and acknowledges nothing until stop(), which lets it go on to end (and take what waits on its
    // connections on its way out). Returns once it has stopped; false when it does not run.
    bool freeze();
    // Has the broker write what it keeps (sessions, retained messages) to its persistence file (SIGUSR1), as
    // it does now and then by itself; returns once written. False when it does not run or does not write.
    bool saveState();
    // Ends the broker at once (SIGKILL), as a crash would: its connections are reset, and a restart has only
    // what it last saved.
    void kill();
    int port() const { return brokerPort.port(); }
    qint64 processId() const { return broker.processId(); }
    QString url(const QString &prefix = QString()) const;
    QString folder() const { return dir.path(); }

private:
    enum class Launch { Listening, PortTaken, Failed };
    Launch launch(QString *error);

    QTemporaryDir dir;
    ChildProcess broker;
    PortReservation brokerPort;
    PortReservation tlsListenerPort;
    bool started = false;
    QString passwordFile;
};

// Subscribes with QoS 1 in a session the broker keeps while the subscriber is away, so a broker restart
// loses nothing that was published for it.
class MqttSubscriber
{
public:
    ~MqttSubscriber();
    bool start(const MqttBroker &broker, const QString &topic, QString *error, const QString &user = QString(),
               const QString &password = QString());
    // Every message so far: topic and payload.
    QList<QPair<QString, QByteArray>> messages();
    QList<QByteArray> payloads(const QString &topic);
    // Waits until count messages of topic arrived; false on time-out.
    bool waitFor(const QString &topic, int count, int timeoutMs);

private:
    // Takes what mosquitto_sub printed: messages, and its own notes (-d), of which the subscription counts.
    void readOutput();

    ChildProcess subscriber;
    QByteArray pending;
    QList<QPair<QString, QByteArray>> received;
    bool subscribed = false;
    // The broker marked the message being printed as sent again.
    bool redelivery = false;
};
