// Publishing one instrument's readings to an MQTT broker (libmosquitto): readings with QoS 1 under
// "<prefix>/<serial>/temperature", a retained status (Status; "offline" is also the last will) and the retained
// identity. The broker may come and go: readings wait in a bounded queue and leave in order once it is back,
// those it had not acknowledged first.
#pragma once

#include "mqtt-payload.h"
#include "mqtt-url.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

#include <memory>

class QTimer;
struct mosquitto;

// One connection to the broker with a client of its own, driven by the publisher's event loop (defined beside
// the publisher).
class MqttLink;

class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    // Where the password of the URL's user comes from.
    static constexpr const char *passwordVariable = MqttUrl::passwordVariable;
    // An hour of readings at the instrument's fastest period (100 ms).
    static constexpr int defaultQueueLimit = 36000;
    // Readings handed to the network at once; the rest wait in the queue.
    static constexpr int inFlightLimit = 100;
    // A broker that cannot be reached (or refuses the login) is logged at once, then at most this often while
    // it lasts; every attempt in between goes to the "thermavik.mqtt" diagnostics only.
    static constexpr int defaultFailureLogIntervalMs = 60000;
    // A silent connection is checked with a PINGREQ after this long; the broker ends one silent for half as long
    // again.
    static constexpr int defaultKeepAliveSeconds = 30;

    // How much a log line matters: a warning is something that keeps readings from the broker or loses them.
    enum class Severity { Notice, Warning };
    Q_ENUM(Severity)

    // The retained status under ".../status".
    enum class Status {
        Online,       // readings arrive
        Stale,        // the instrument is connected but silent
        Disconnected, // its port is lost and awaited
        Offline,      // the publishing program has ended; also the last will
    };
    static QByteArray statusText(Status status);

    MqttPublisher(const MqttUrl &url, const QString &serialNumber, QObject *parent = nullptr);
    ~MqttPublisher() override;

    // TLS with these certificate authorities instead of the system's.
    void setCaFile(const QString &path) { caFile = path; }
    void setPassword(const QString &text) { password = text; }
    void setQueueLimit(int readings) { queueLimit = qMax(1, readings); }
    void setFailureLogInterval(int ms) { failureLogIntervalMs = ms; }
    // At least 5 s (the client library's least).
    void setKeepAlive(int seconds) { keepAliveSeconds = qMax(5, seconds); }

    // Starts connecting in the background; false with the reason when the client cannot even be set up.
    bool start(QString *error);
    // Retained under ".../info"; published again after every reconnection.
    void publishInfo(const QByteArray &json);
    void publishReading(const QDateTime &stamp, double kelvin);
    // Online from the start; published at once while connected, and again after every reconnection.
    void setStatus(Status status);
    Status status() const { return currentStatus; }
    // Delivers what is queued (for at most graceMs), publishes "offline", disconnects, then emits finished().
    void finish(int graceMs);

    QString topic(const QString &leaf) const;
    bool isConnected() const { return connected; }
    // Readings not acknowledged by the broker: waiting in the queue, or sent without an acknowledgement yet
    // (those go again, first and in order, after a reconnection; the broker may already have had them, so a
    // subscriber may see one twice). Dropped readings are not among them. Every reading given is delivered,
    // pending or dropped, and once finished() is emitted the three counts stay as they are.
    int pendingReadings() const { return queue.size() + readingsInFlight; }
    qint64 droppedReadings() const { return dropped; }
    qint64 deliveredReadings() const { return delivered; }

signals:
    void connectionChanged(bool connected);
    // What a log should say: an outage (at once, then at most once per interval) and its end, dropped readings,
    // readings left undelivered at the end. Everything but the end of an outage is a warning.
    void logMessage(const QString &text, MqttPublisher::Severity severity);
    void finished();

private:
    friend struct MqttCallbacks;
    friend class MqttLink;

    // The readings go unretained, the status and identity retained.
    enum class Leaf { Temperature, Status, Info };
    struct Message
    {
        Leaf leaf = Leaf::Temperature;
        QByteArray payload;
        bool isReading() const { return leaf == Leaf::Temperature; }
    };
    struct Sent
    {
        int messageId = 0;
        Message message;
    };

    const QByteArray &topicOf(Leaf leaf) const;
    bool setUpClient(mosquitto *client, QString *error) const;
    // Starts the next link; false with the reason when it cannot even be made.
    bool connectToBroker(QString *error);
    void linkConnected(quint64 id, int code);
    void linkAcknowledged(quint64 id, int messageId);
    void linkEnded(quint64 id, const QString &reason);
    bool isCurrentLink(quint64 id) const;
    // Why the broker refused a connection, with what the login lacked.
    QString refusalReason(int code) const;
    // A broker that refused the connection is reachable: its outage is told in other words.
    enum class Failure { Unreachable, Refused };
    void abandonLink(const QString &reason, Failure kind = Failure::Unreachable);
    void releaseLink();
    void retryLater();
    void setConnected(bool on);
    void connectionFailed(const QString &reason, Failure kind = Failure::Unreachable);
    // "cannot reach host:port" or "host:port refused the login of user", for the outage's log lines.
    QString outageText(Failure kind, bool again) const;
    void flush();
    bool send(const Message &message);
    void finishWhenDelivered();
    void end();
    void reportEnd();

    MqttUrl url;
    QString serial;
    // Made once: every reading goes under the same topic.
    QByteArray temperatureTopic;
    QByteArray statusTopic;
    QByteArray infoTopic;
    QString caFile;
    QString password;
    int queueLimit = defaultQueueLimit;
    int failureLogIntervalMs = defaultFailureLogIntervalMs;
    int keepAliveSeconds = defaultKeepAliveSeconds;
    std::shared_ptr<MqttLink> link;
    quint64 linkCount = 0;
    // The current link failed and said why; its end needs no second word.
    bool linkFailed = false;
    bool connected = false;
    bool inOutage = false;
    Failure outageKind = Failure::Unreachable;
    bool finishing = false;
    bool ended = false;
    bool reportedEnd = false;
    qint64 dropped = 0;
    qint64 droppedThisOutage = 0;
    qint64 delivered = 0;
    QByteArray infoPayload;
    Status currentStatus = Status::Online;
    QQueue<Message> queue;
    // What the current link sent and the broker has not acknowledged, in the order it was sent.
    QList<Sent> inFlight;
    int readingsInFlight = 0;
    int offlineMessageId = -1;
    int retryDelayMs = 0;
    QElapsedTimer failureLogged;
    QTimer *retryTimer = nullptr;
    QTimer *connectTimer = nullptr;
    QTimer *graceTimer = nullptr;
    QTimer *closeTimer = nullptr;
};
