// One connection to an MQTT broker through a libmosquitto client of its own, never reused: its states, the
// library's callbacks and the keep-alive, all on the event loop of the thread that opened it.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

class QObject;
class QSocketNotifier;
struct mosquitto;

// What a link tells whoever opened it, on that one's thread.
class MqttLinkListener
{
public:
    // The broker answered the CONNECT: 0 is its acceptance, anything else the MQTT code of its refusal.
    virtual void linkConnected(quint64 id, int code) = 0;
    // The broker has the message with this id.
    virtual void linkAcknowledged(quint64 id, int messageId) = 0;
    // The connection is over, and why (after a close that was asked for, the reason matters little).
    virtual void linkEnded(quint64 id, const QString &reason) = 0;

protected:
    ~MqttLinkListener() = default;
};

// How a link connects; the same for every link of one publisher.
struct MqttLinkSettings
{
    QByteArray clientId;
    QByteArray host;
    int port = 1883;
    int keepAliveSeconds = 30;
    // No login when the user is empty; no password when that is empty.
    QByteArray user;
    QByteArray password;
    // What the broker publishes, retained, when the connection ends without a DISCONNECT.
    QByteArray willTopic;
    QByteArray willPayload;
    bool tls = false;
    // The system's certificate authorities when empty.
    QString caFile;
    // Messages sent and not acknowledged yet, at most.
    int inFlightLimit = 20;
};

// What the link had sent without an acknowledgement when it ended goes again only through its listener, first and
// in order, on the next link; a client that reconnected by itself would resend on its own, beside that order.
//
// The client runs on the event loop (socket notifiers for its socket, one timer per thread for the keep-alive),
// not on a thread of its own: a tool publishing for many instruments would otherwise keep a thread per instrument
// waking up. Only the start of a connection, whose host name lookup may block for seconds, runs on a worker
// thread of its own, so that the event loop goes on serving the serial ports; the client is not touched on the
// event loop until the worker has handed it back, and not by the worker after that. Callbacks then run on the
// event loop, within the link's calls into the library.
class MqttLink : public std::enable_shared_from_this<MqttLink>
{
public:
    enum class State {
        // A worker looks the host up and starts the connection; the client is the worker's.
        Resolving,
        // On the event loop: the TCP connection, TLS and the CONNECT are under way.
        Handshaking,
        // The broker accepted the connection.
        Established,
        // Closed while the worker had the client: the DISCONNECT goes once the client is handed back.
        CloseOnHandBack,
        // Closed from within a call into the library: the DISCONNECT goes once that call has returned.
        CloseOnReturn,
        // The DISCONNECT is with the library, behind what the socket could not take yet.
        Disconnecting,
        // Over: the listener has been told, or has let go of the link.
        Ended,
    };
    static const char *stateName(State state);

    // Sets up a client and starts connecting, telling the listener through context's event loop; null with the
    // reason when the client cannot even be set up.
    static std::shared_ptr<MqttLink> open(quint64 id, const MqttLinkSettings &settings, QObject *context,
                                          MqttLinkListener *listener, QString *error);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    quint64 id() const { return linkId; }
    State state() const { return current; }

    // Ends the connection with a DISCONNECT (so that the broker does not publish the last will), then tells the
    // listener from the event loop, since the close may have come from within the listener's own work.
    void close();
    // The listener lets go of the link: no more news, and the connection ends without waiting (with a
    // DISCONNECT if it can go at once).
    void release();
    // Publishes with QoS 1 at once where it can (from within a callback the library sends it after the
    // callback); false with the reason when the connection is on its way out.
    bool publish(int *messageId, const QByteArray &topic, const QByteArray &payload, bool retain, QString *error);

    // A refusal's words ("not authorised, reason code 5") without the library's sentence around them.
    static QString refusalText(int code);

private:
    struct KeepAlive;

    MqttLink(quint64 id, const QByteArray &clientId, QObject *context, MqttLinkListener *listener);
    bool setUp(const MqttLinkSettings &settings, QString *error);
    void startConnecting(const MqttLinkSettings &settings);
    void attach();
    void readable();
    void writable();
    void keepAlive();
    void settle(int code, int error);
    void disconnect();
    void end(int code, int error);
    void updateWriteNotifier();
    void dropNotifiers();
    bool isClosing() const;
    bool isOnEventLoop() const;
    // The one place where the state changes: only along the ways the machine has, each logged.
    bool moveTo(State next);

    static void connected(mosquitto *client, void *data, int code);
    static void disconnected(mosquitto *client, void *data, int code);
    static void published(mosquitto *client, void *data, int messageId);
    static void logged(mosquitto *client, void *data, int level, const char *text);

    const quint64 linkId;
    const QByteArray clientId;
    mosquitto *client = nullptr;
    State current = State::Resolving;
    // Read by the worker to hand the client back: cleared, under the lock, when the listener lets go.
    std::mutex listenerLock;
    QObject *context;
    MqttLinkListener *listener;
    // Set by the worker before the hand-back.
    int connectCode = 0;
    int connectError = 0;
    // The broker has accepted, so TLS no longer waits on the read step; it stays so while the link closes.
    bool accepted = false;
    // Whether the library's log goes to the diagnostics, decided when the link is made: formatting it costs.
    bool forwardLog = false;
    // The library's last error line (a TLS failure's cause).
    QString detail;
    // Why the library closed the connection itself (a keep-alive time-out).
    int disconnectCode = 0;
    // Calls into the library under way; callbacks run within them.
    int depth = 0;
    bool writeParked = false;
    int socket = -1;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};
