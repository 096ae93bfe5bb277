// Publishing one instrument's readings to an MQTT broker (libmosquitto): readings with QoS 1 under
// "<prefix>/<serial>/temperature", a retained status (Status; "offline" is also the last will) and the retained
// identity. The broker may come and go: readings wait in a bounded queue and leave in order once it is back,
// those it had not acknowledged first.
#pragma once

#include "mqtt-link.h"
#include "mqtt-outage-log.h"
#include "mqtt-payload.h"
#include "mqtt-url.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>

#include <memory>

class QTimer;

class MqttPublisher : public QObject, private MqttLinkListener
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
    void setFailureLogInterval(int ms) { outages.setInterval(ms); }
    // At least 5 s (the client library's least).
    void setKeepAlive(int seconds) { keepAliveSeconds = qMax(5, seconds); }

    // Starts connecting in the background; false with the reason when the client cannot even be set up.
    bool start(QString *error);
    // Retained under ".../info"; published again after every reconnection.
    void publishInfo(const QByteArray &json);
    void publishReading(const QDateTime &stamp, double kelvin);
    // Online from the start; published at once while connected, and again after every reconnection.
    void setStatus(Status status);
    // Another retained message (the alarm state, a dashboard's discovery configuration): the latest payload of each
    // topic is published at once while connected, and again after every reconnection.
    void publishRetained(const QString &topic, const QByteArray &payload);
    Status status() const { return currentStatus; }
    // Delivers what is queued (for at most graceMs), publishes "offline", disconnects, then emits finished().
    void finish(int graceMs);

    QString topic(const QString &leaf) const;
    bool isConnected() const { return current == State::Connected; }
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
    // The connection across links: one link at a time, a new one after a failure, until the end.
    enum class State {
        // Not started yet.
        Idle,
        // A link is on its way to the broker.
        Connecting,
        // The broker accepted the link: messages go.
        Connected,
        // The link failed and said why; it closes, and its end brings the next attempt.
        Dropping,
        // No link: the next attempt is due after a while.
        Waiting,
        // The end: the last link closes (acknowledgements still count until it has ended).
        Closing,
        // finished() has come; the counts stay as they are.
        Ended,
    };
    static const char *stateName(State state);
    static bool isAllowed(State from, State to);

    // The readings go unretained, the status, identity and the other retained messages retained.
    enum class Leaf { Temperature, Status, Info, Retained };
    struct Message
    {
        Leaf leaf = Leaf::Temperature;
        QByteArray payload;
        // Which of the other retained messages, for Leaf::Retained.
        int retained = -1;
        bool isReading() const { return leaf == Leaf::Temperature; }
    };
    struct RetainedMessage
    {
        QByteArray topic;
        QByteArray payload;
    };
    struct Sent
    {
        int messageId = 0;
        Message message;
    };

    const QByteArray &topicOf(const Message &message) const;
    MqttLinkSettings linkSettings() const;
    // Starts the next link; false with the reason when it cannot even be made.
    bool connectToBroker(QString *error);
    void linkConnected(quint64 id, int code) override;
    void linkAcknowledged(quint64 id, int messageId) override;
    void linkEnded(quint64 id, const QString &reason) override;
    bool isCurrentLink(quint64 id) const;
    // Why the broker refused a connection, with what the login lacked.
    QString refusalReason(int code) const;
    void abandonLink(const QString &reason, MqttOutageLog::Failure kind = MqttOutageLog::Failure::Unreachable);
    void releaseLink();
    void retryLater();
    void connectionFailed(const QString &reason, MqttOutageLog::Failure kind = MqttOutageLog::Failure::Unreachable);
    void flush();
    bool send(const Message &message);
    void finishWhenDelivered();
    void end();
    // The one place where the state changes: only along the ways the machine has, each logged, with what
    // entering and leaving a state does.
    bool moveTo(State next);
    void entered(State previous);

    MqttUrl url;
    QString serial;
    // "thermavik-<serial>": the client's name at the broker and in the diagnostics.
    QByteArray clientId;
    // Made once: every reading goes under the same topic.
    QByteArray temperatureTopic;
    QByteArray statusTopic;
    QByteArray infoTopic;
    QString caFile;
    QString password;
    int queueLimit = defaultQueueLimit;
    int keepAliveSeconds = defaultKeepAliveSeconds;
    State current = State::Idle;
    // finish() was asked for: what is queued goes, then "offline", then the end.
    bool finishing = false;
    std::shared_ptr<MqttLink> link;
    quint64 linkCount = 0;
    MqttOutageLog outages;
    qint64 dropped = 0;
    qint64 delivered = 0;
    QByteArray infoPayload;
    QVector<RetainedMessage> retainedMessages;
    Status currentStatus = Status::Online;
    QQueue<Message> queue;
    // What the current link sent and the broker has not acknowledged, in the order it was sent.
    QList<Sent> inFlight;
    int readingsInFlight = 0;
    int offlineMessageId = -1;
    int retryDelayMs = 0;
    QTimer *retryTimer = nullptr;
    QTimer *connectTimer = nullptr;
    QTimer *graceTimer = nullptr;
    QTimer *closeTimer = nullptr;
};
