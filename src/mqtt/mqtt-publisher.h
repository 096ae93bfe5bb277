// Publishing one instrument's readings to an MQTT broker (libmosquitto): readings with QoS 1 under
// "<prefix>/<serial>/temperature", a retained status (Status; "offline" is also the last will) and the retained
// identity. The broker may come and go: readings wait in a bounded queue and leave in order once it is back.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QString>

class QTimer;
struct mosquitto;

// mqtt://[user@]host[:port][/prefix] or mqtts:// for TLS.
struct MqttUrl
{
    bool tls = false;
    QString user;
    QString host;
    int port = 1883;
    QString prefix = QStringLiteral("thermavik");

    // False with the reason in *error for anything else, a password in the URL included.
    static bool parse(const QString &text, MqttUrl *url, QString *error);
};

// "2023-04-05T17:03:09.042+02:00": local time with milliseconds and the offset from UTC.
QString isoTimestamp(const QDateTime &stamp);
// {"time": "<isoTimestamp>", "kelvin": <value>}
QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin);

class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    // The password of the URL's user comes from here, never from a command line.
    static constexpr char passwordVariable[] = "THERMAVIK_MQTT_PASSWORD";
    // An hour of readings at the instrument's fastest period (100 ms).
    static constexpr int defaultQueueLimit = 36000;
    // Readings handed to the network at once; the rest wait in the queue.
    static constexpr int inFlightLimit = 100;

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
    // Readings not yet acknowledged by the broker, queued or on their way.
    int pendingReadings() const { return queue.size() + readingsInFlight; }
    qint64 droppedReadings() const { return dropped; }
    qint64 deliveredReadings() const { return delivered; }

signals:
    void connectionChanged(bool connected);
    // What a log should say: an outage (once), its end, dropped readings.
    void logMessage(const QString &text);
    void finished();

private:
    friend struct MqttCallbacks;

    struct Message
    {
        QByteArray topic;
        QByteArray payload;
        bool retain = false;
        bool reading = false;
    };

    void connectToBroker();
    void brokerConnected(int code);
    void brokerDisconnected(int code);
    void acknowledged(int messageId);
    void startOutage(const QString &reason);
    void flush();
    bool send(const Message &message);
    void finishWhenDelivered();
    void end();
    void stopClient();

    MqttUrl url;
    QString serial;
    QString caFile;
    QString password;
    int queueLimit = defaultQueueLimit;
    mosquitto *client = nullptr;
    bool loopRunning = false;
    bool connected = false;
    // A broker that went away resends what it had not acknowledged before anything newer may leave.
    bool resending = false;
    bool inOutage = false;
    bool finishing = false;
    bool ended = false;
    qint64 dropped = 0;
    qint64 droppedThisOutage = 0;
    qint64 delivered = 0;
    QByteArray infoPayload;
    Status currentStatus = Status::Online;
    QQueue<Message> queue;
    QHash<int, Message> inFlight;
    int readingsInFlight = 0;
    int offlineMessageId = -1;
    QTimer *outageTimer = nullptr;
    QTimer *graceTimer = nullptr;
};
