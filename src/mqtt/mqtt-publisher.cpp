#include "mqtt-publisher.h"

#include "logging.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <netdb.h>

namespace {

// How long a connection may take, up to the broker's acknowledgement, before it is given up and tried again.
constexpr int connectTimeoutMs = 10000;
// The wait before the next attempt: the first, doubled after every failure up to the longest.
constexpr int firstRetryMs = 1000;
constexpr int longestRetryMs = 5000;
// How often the clients send their keep-alive when due; far below the keep-alive itself.
constexpr int housekeepingIntervalMs = 1000;
// How long a closing link waits for its DISCONNECT to leave, for a broker that may take nothing more.
constexpr int closingTimeoutMs = 1000;
// How long the end waits for a link; one stuck in a host name lookup is left to end by itself.
constexpr int closeTimeoutMs = 2000;

void initialiseLibrary()
{
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    Q_UNUSED(initialised)
}

// A topic level must not hold the separators or wildcards of MQTT.
QString topicLevel(QString text)
{
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('+'), QLatin1Char('#')})
        text.replace(c, QLatin1Char('_'));
    return text;
}

// Why a connection failed or ended, from the library's code, errno and its last error line.
QString failureReason(int code, int error, const QString &detail)
{
    switch (code) {
    case MOSQ_ERR_EAI:
        // The library leaves getaddrinfo()'s code in errno.
        return QStringLiteral("host not found: %1").arg(QString::fromLocal8Bit(gai_strerror(error)));
    case MOSQ_ERR_ERRNO:
        return qt_error_string(error);
    case MOSQ_ERR_TLS:
        return detail.isEmpty() ? QStringLiteral("TLS failure") : QStringLiteral("TLS failure: %1").arg(detail);
    case MOSQ_ERR_KEEPALIVE:
        // The library has no words of its own for it ("Unknown error."): the broker took no keep-alive ping.
        return QStringLiteral("the broker stopped answering");
    default:
        return QString::fromUtf8(mosquitto_strerror(code));
    }
}

} // namespace

// One connection to the broker: a client of its own, never reused. What it had sent without an acknowledgement
// when it ended goes again only through the publisher, first and in order, on the next link; a client that
// reconnected by itself would resend on its own, beside the publisher's order.
//
// The client runs on the publisher's event loop (socket notifiers for its socket, one housekeeping timer for
// the keep-alive), not on a thread of its own: a tool publishing for many instruments would otherwise keep a
// thread per instrument waking up. Only the start of a connection, whose host name lookup may block for
// seconds, runs on a worker thread of its own, so that the event loop goes on serving the serial ports; the
// client is not touched on the publisher's thread until the worker has handed it back, and not by the worker
// after that. Callbacks then run on the publisher's thread, within the library's calls.
class MqttLink : public std::enable_shared_from_this<MqttLink>
{
public:
    MqttLink(quint64 id, MqttPublisher *owner) : id(id), owner(owner) {}
    ~MqttLink()
    {
        dropNotifiers();
        if (client)
            mosquitto_destroy(client);
    }
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Starts the worker that connects, then hands the link back to the publisher's thread.
    void startConnecting(const QByteArray &host, int port, int keepAliveSeconds)
    {
        std::thread([link = shared_from_this(), host, port, keepAliveSeconds] {
            link->connectCode = mosquitto_connect_async(link->client, host.constData(), port, keepAliveSeconds);
            link->connectError = errno;
            const std::lock_guard<std::mutex> guard(link->ownerLock);
            if (link->owner)
                QMetaObject::invokeMethod(
                    link->owner, [link] { link->attach(); }, Qt::QueuedConnection);
        }).detach();
    }

    // The publisher lets go of the link: no more news, and the connection ends without waiting (with a
    // DISCONNECT if it can go at once, so that the broker does not publish the last will).
    void release()
    {
        {
            const std::lock_guard<std::mutex> guard(ownerLock);
            owner = nullptr;
        }
        if (attached && !over && !disconnecting) {
            ++depth;
            mosquitto_disconnect(client);
            --depth;
        }
        over = true;
        dropNotifiers();
    }

    // Ends the connection with a DISCONNECT (so that the broker does not publish the last will), then tells
    // the publisher. Within a library call this waits until the call has returned.
    void close()
    {
        closing = true;
        if (attached && depth == 0 && !over && !disconnecting) {
            const auto self = shared_from_this();
            disconnect();
        }
    }
    bool isClosing() const { return closing; }

    // Publishes at once where it can (from within a callback the library sends it after the callback).
    int publish(int *messageId, const QByteArray &topic, const QByteArray &payload, bool retain)
    {
        ++depth;
        const int code =
            mosquitto_publish(client, messageId, topic.constData(), payload.size(), payload.constData(), 1, retain);
        lastErrno = errno;
        --depth;
        if (code == MOSQ_ERR_SUCCESS && depth == 0)
            updateWriteNotifier();
        return code;
    }
    int publishErrno() const { return lastErrno; }

    // The keep-alive: once in a while, for every link of the thread at once.
    void keepAlive()
    {
        if (!attached || over)
            return;
        const auto self = shared_from_this();
        writeParked = false;
        ++depth;
        const int code = mosquitto_loop_misc(client);
        const int error = errno;
        --depth;
        settle(code, error);
    }

    const quint64 id;
    mosquitto *client = nullptr;
    // Whether the library's log goes to the diagnostics, decided when the link is made: formatting it costs.
    bool forwardLog = false;
    // The library's last error line (a TLS failure's cause).
    QString detail;
    // Why the library closed the connection itself (a keep-alive time-out).
    int disconnectCode = MOSQ_ERR_SUCCESS;
    // The broker accepted the connection.
    bool established = false;
    // The publisher that wants the news, on whose thread the link runs once handed back; the worker reads it.
    MqttPublisher *owner;

private:
    // Back on the publisher's thread: the connection started, or failed to.
    void attach()
    {
        if (!owner || over)
            return;
        attached = true;
        if (connectCode != MOSQ_ERR_SUCCESS) {
            end(connectCode, connectError);
            return;
        }
        socket = mosquitto_socket(client);
        if (socket < 0) {
            end(MOSQ_ERR_NO_CONN, 0);
            return;
        }
        readNotifier = new QSocketNotifier(socket, QSocketNotifier::Read);
        QObject::connect(readNotifier, &QSocketNotifier::activated, readNotifier, [this] { readable(); });
        // On for its first round whatever the library wants: writable once the TCP connection stands, when the
        // CONNECT or the TLS handshake goes on.
        writeNotifier = new QSocketNotifier(socket, QSocketNotifier::Write);
        QObject::connect(writeNotifier, &QSocketNotifier::activated, writeNotifier, [this] { writable(); });
        housekeeping().links.push_back(weak_from_this());
        housekeeping().start();
        if (closing)
            disconnect();
    }

    void readable()
    {
        const auto self = shared_from_this();
        writeParked = false;
        ++depth;
        int code = mosquitto_loop_read(client, 1);
        int error = errno;
        // What the callbacks published (the readings after an acknowledged one) goes at once.
        if (code == MOSQ_ERR_SUCCESS && mosquitto_socket(client) == socket && mosquitto_want_write(client)) {
            code = mosquitto_loop_write(client, 1);
            error = errno;
        }
        --depth;
        settle(code, error);
    }

    void writable()
    {
        const auto self = shared_from_this();
        ++depth;
        int code = MOSQ_ERR_SUCCESS;
        // Until the broker has accepted, a TLS handshake may wait to write; only the read step takes it on.
        if (!established)
            code = mosquitto_loop_read(client, 1);
        int error = errno;
        if (code == MOSQ_ERR_SUCCESS && mosquitto_socket(client) == socket) {
            code = mosquitto_loop_write(client, 1);
            error = errno;
        }
        --depth;
        // During a TLS handshake the library may go on wanting to write after it wrote all it could: the next
        // read or housekeeping round looks again, rather than a writable socket waking the loop without end.
        if (!established && code == MOSQ_ERR_SUCCESS && mosquitto_want_write(client))
            writeParked = true;
        settle(code, error);
    }

    // After a call into the library: the connection ended (the library may have closed its socket, whose
    // number another file may get next: no notifier is left on it), is to close, or waits to write.
    void settle(int code, int error)
    {
        if (over)
            return;
        if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(client) != socket) {
            end(code, error);
            return;
        }
        if (closing && !disconnecting) {
            disconnect();
            return;
        }
        updateWriteNotifier();
    }

    void disconnect()
    {
        disconnecting = true;
        ++depth;
        const int code = mosquitto_disconnect(client);
        const int error = errno;
        --depth;
        if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(client) != socket) {
            end(code, error);
            return;
        }
        // The DISCONNECT waits behind what the socket could not take yet; a broker that takes nothing more gets
        // a short while.
        updateWriteNotifier();
        if (owner) {
            QTimer::singleShot(closingTimeoutMs, owner, [link = weak_from_this()] {
                if (const auto self = link.lock())
                    self->end(MOSQ_ERR_SUCCESS, 0);
            });
        }
    }

    void updateWriteNotifier()
    {
        const bool wanted = !writeParked && mosquitto_want_write(client);
        if (writeNotifier && writeNotifier->isEnabled() != wanted)
            writeNotifier->setEnabled(wanted);
    }

    void dropNotifiers()
    {
        for (QSocketNotifier **notifier : {&readNotifier, &writeNotifier}) {
            if (*notifier) {
                (*notifier)->setEnabled(false);
                delete *notifier;
                *notifier = nullptr;
            }
        }
        housekeeping().remove(this);
    }

    // Tells the publisher why the link ended; after a close it asked for, from the event loop, since the close
    // may have come from within its own work.
    void end(int code, int error)
    {
        if (over)
            return;
        over = true;
        dropNotifiers();
        if ((code == MOSQ_ERR_SUCCESS || code == MOSQ_ERR_NO_CONN) && disconnectCode != MOSQ_ERR_SUCCESS)
            code = disconnectCode;
        MqttPublisher *const publisher = owner;
        if (!publisher)
            return;
        const QString reason = failureReason(code, error, detail);
        if (closing) {
            QMetaObject::invokeMethod(
                publisher, [publisher, id = id, reason] { publisher->linkEnded(id, reason); }, Qt::QueuedConnection);
        } else {
            publisher->linkEnded(id, reason);
        }
    }

    // The links of a thread, for the one timer that keeps them alive.
    struct Housekeeping
    {
        std::vector<std::weak_ptr<MqttLink>> links;
        std::unique_ptr<QTimer> timer;

        void start()
        {
            if (!timer) {
                timer = std::make_unique<QTimer>();
                QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] {
                    // A round may end links, and with them their entries.
                    const std::vector<std::weak_ptr<MqttLink>> round = links;
                    for (const std::weak_ptr<MqttLink> &entry : round) {
                        if (const auto link = entry.lock())
                            link->keepAlive();
                    }
                });
            }
            if (!timer->isActive())
                timer->start(housekeepingIntervalMs);
        }
        void remove(const MqttLink *gone)
        {
            links.erase(std::remove_if(links.begin(), links.end(),
                                       [gone](const std::weak_ptr<MqttLink> &entry) {
                                           const auto link = entry.lock();
                                           return !link || link.get() == gone;
                                       }),
                        links.end());
            if (links.empty() && timer)
                timer->stop();
        }
    };
    static Housekeeping &housekeeping()
    {
        thread_local Housekeeping links;
        return links;
    }

    // Set by the worker before the hand-back.
    int connectCode = MOSQ_ERR_SUCCESS;
    int connectError = 0;
    std::mutex ownerLock;
    bool attached = false;
    bool closing = false;
    bool disconnecting = false;
    bool over = false;
    // Calls into the library under way; callbacks run within them.
    int depth = 0;
    bool writeParked = false;
    int socket = -1;
    int lastErrno = 0;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

// libmosquitto calls these on the publisher's thread, within the link's calls into it (the log also on the
// worker that connects, before the hand-back).
struct MqttCallbacks
{
    static MqttLink *linkOf(void *data) { return static_cast<MqttLink *>(data); }
    static void connected(mosquitto *client, void *data, int code)
    {
        MqttLink *link = linkOf(data);
        // Until now the log was read for the cause of a failure; from here on only the diagnostics want it.
        if (code == 0 && !link->forwardLog)
            mosquitto_log_callback_set(client, nullptr);
        link->established = code == 0;
        if (link->owner)
            link->owner->linkConnected(link->id, code);
    }
    static void disconnected(mosquitto *, void *data, int code) { linkOf(data)->disconnectCode = code; }
    static void published(mosquitto *, void *data, int messageId)
    {
        MqttLink *link = linkOf(data);
        if (link->owner)
            link->owner->linkAcknowledged(link->id, messageId);
    }
    static void logged(mosquitto *, void *data, int level, const char *text)
    {
        MqttLink *link = linkOf(data);
        if (link->forwardLog)
            qCDebug(lcMqtt, "%s", text);
        if (level & MOSQ_LOG_ERR)
            link->detail = QString::fromUtf8(text);
    }
};

MqttPublisher::MqttPublisher(const MqttUrl &url, const QString &serialNumber, QObject *parent)
    : QObject(parent), url(url), serial(topicLevel(serialNumber)), retryDelayMs(firstRetryMs)
{
    temperatureTopic = topic(QStringLiteral("temperature")).toUtf8();
    statusTopic = topic(QStringLiteral("status")).toUtf8();
    infoTopic = topic(QStringLiteral("info")).toUtf8();
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, [this] {
        QString error;
        if (!link && !ended && !connectToBroker(&error)) {
            connectionFailed(error);
            retryLater();
        }
    });
    connectTimer = new QTimer(this);
    connectTimer->setSingleShot(true);
    connect(connectTimer, &QTimer::timeout, this, [this] {
        if (link && !connected && !link->isClosing())
            abandonLink(QStringLiteral("no answer within %1 s").arg(connectTimeoutMs / 1000));
    });
    graceTimer = new QTimer(this);
    graceTimer->setSingleShot(true);
    connect(graceTimer, &QTimer::timeout, this, &MqttPublisher::end);
    closeTimer = new QTimer(this);
    closeTimer->setSingleShot(true);
    connect(closeTimer, &QTimer::timeout, this, [this] {
        releaseLink();
        reportEnd();
    });
}

MqttPublisher::~MqttPublisher()
{
    releaseLink();
}

QString MqttPublisher::topic(const QString &leaf) const
{
    return url.prefix + QLatin1Char('/') + serial + QLatin1Char('/') + leaf;
}

const QByteArray &MqttPublisher::topicOf(Leaf leaf) const
{
    switch (leaf) {
    case Leaf::Status:
        return statusTopic;
    case Leaf::Info:
        return infoTopic;
    case Leaf::Temperature:
        break;
    }
    return temperatureTopic;
}

bool MqttPublisher::start(QString *error)
{
    initialiseLibrary();
    return connectToBroker(error);
}

bool MqttPublisher::setUpClient(mosquitto *client, QString *error) const
{
    // One thread at a time drives the client: a publication is written at once, not handed to a network thread.
    mosquitto_threaded_set(client, false);
    mosquitto_connect_callback_set(client, &MqttCallbacks::connected);
    mosquitto_disconnect_callback_set(client, &MqttCallbacks::disconnected);
    mosquitto_publish_callback_set(client, &MqttCallbacks::published);
    mosquitto_log_callback_set(client, &MqttCallbacks::logged);
    // Room for the readings in flight and the retained status and identity beside them.
    mosquitto_max_inflight_messages_set(client, inFlightLimit + 4);

    int code = MOSQ_ERR_SUCCESS;
    if (!url.user.isEmpty()) {
        code = mosquitto_username_pw_set(client, url.user.toUtf8().constData(),
                                         password.isEmpty() ? nullptr : password.toUtf8().constData());
    }
    const QByteArray offline = statusText(Status::Offline);
    if (code == MOSQ_ERR_SUCCESS)
        code = mosquitto_will_set(client, statusTopic.constData(), offline.size(), offline.constData(), 1, true);
    if (code == MOSQ_ERR_SUCCESS && url.tls) {
        code = caFile.isEmpty() ? mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                : mosquitto_tls_set(client, QFile::encodeName(caFile).constData(), nullptr, nullptr,
                                                    nullptr, nullptr);
    }
    if (code != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set up the MQTT client: %1").arg(QString::fromUtf8(mosquitto_strerror(code)));
        return false;
    }
    return true;
}

bool MqttPublisher::connectToBroker(QString *error)
{
    auto next = std::make_shared<MqttLink>(++linkCount, this);
    next->forwardLog = lcMqtt().isDebugEnabled();
    const QByteArray clientId = "thermavik-" + serial.toUtf8();
    next->client = mosquitto_new(clientId.constData(), true, next.get());
    if (!next->client) {
        *error = QStringLiteral("cannot create an MQTT client");
        return false;
    }
    if (!setUpClient(next->client, error))
        return false;
    qCDebug(lcMqtt, "connecting to %s:%d", qUtf8Printable(url.host), url.port);
    try {
        next->startConnecting(url.host.toUtf8(), url.port, keepAliveSeconds);
    } catch (const std::system_error &failure) {
        *error = QStringLiteral("cannot start a thread to connect: %1").arg(QString::fromLocal8Bit(failure.what()));
        return false;
    }
    link = next;
    linkFailed = false;
    connectTimer->start(connectTimeoutMs);
    return true;
}

bool MqttPublisher::isCurrentLink(quint64 id) const
{
    return link && link->id == id;
}

void MqttPublisher::linkConnected(quint64 id, int code)
{
    if (!isCurrentLink(id) || link->isClosing())
        return;
    connectTimer->stop();
    if (code != 0) {
        // The link ends by itself; its end brings the next attempt.
        abandonLink(refusalReason(code), Failure::Refused);
        return;
    }
    retryDelayMs = firstRetryMs;
    if (inOutage) {
        QString text = QStringLiteral("MQTT: %1:%2 %3; sending %4 kept readings")
                           .arg(url.host)
                           .arg(url.port)
                           .arg(outageKind == Failure::Unreachable ? QStringLiteral("is reachable again")
                                                                   : QStringLiteral("accepts the connection now"))
                           .arg(pendingReadings());
        if (droppedThisOutage > 0)
            text += QStringLiteral(" (%1 older ones were dropped)").arg(droppedThisOutage);
        emit logMessage(text, Severity::Notice);
    }
    inOutage = false;
    droppedThisOutage = 0;
    setConnected(true);

    // The broker may have lost its retained messages with its restart.
    send({Leaf::Status, statusText(currentStatus)});
    if (!infoPayload.isEmpty())
        send({Leaf::Info, infoPayload});
    flush();
    finishWhenDelivered();
}

void MqttPublisher::linkAcknowledged(quint64 id, int messageId)
{
    if (!isCurrentLink(id))
        return;
    const auto sent = std::find_if(inFlight.begin(), inFlight.end(),
                                   [messageId](const Sent &entry) { return entry.messageId == messageId; });
    if (sent == inFlight.end())
        return;
    if (sent->message.isReading()) {
        ++delivered;
        --readingsInFlight;
    }
    inFlight.erase(sent);
    if (messageId == offlineMessageId) {
        end();
        return;
    }
    flush();
    finishWhenDelivered();
}

void MqttPublisher::linkEnded(quint64 id, const QString &reason)
{
    if (!isCurrentLink(id))
        return;
    // A link that was closed, or that failed and said why, needs no second word.
    const bool told = link->isClosing() || linkFailed;
    releaseLink();
    // What the broker did not acknowledge goes first on the next link, in the order it was sent; the status
    // and identity are sent anew anyway.
    for (auto sent = inFlight.crbegin(); sent != inFlight.crend(); ++sent) {
        if (sent->message.isReading())
            queue.prepend(sent->message);
    }
    inFlight.clear();
    readingsInFlight = 0;
    offlineMessageId = -1;
    setConnected(false);
    if (ended) {
        reportEnd();
        return;
    }
    if (!told)
        connectionFailed(reason);
    retryLater();
}

QString MqttPublisher::refusalReason(int code) const
{
    // "Connection Refused: not authorised." says "not authorised" within a sentence of ours.
    QString reason = QString::fromUtf8(mosquitto_connack_string(code));
    reason.remove(QRegularExpression(QStringLiteral("^Connection Refused: ")));
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    reason += QStringLiteral(", reason code %1").arg(code);
    // 4 and 5 of MQTT 3.1.1: bad user name or password, not authorised. What the login lacked is the likely cause.
    if (code == 4 || code == 5) {
        if (url.user.isEmpty())
            reason += QStringLiteral("; no user given (mqtt://user@host/...)");
        else if (password.isEmpty())
            reason += QStringLiteral("; no password given: %1 is not set").arg(QLatin1String(passwordVariable));
    }
    return reason;
}

void MqttPublisher::abandonLink(const QString &reason, Failure kind)
{
    connectionFailed(reason, kind);
    linkFailed = true;
    link->close();
    connectTimer->stop();
    setConnected(false);
}

void MqttPublisher::releaseLink()
{
    if (!link)
        return;
    link->release();
    link.reset();
    connectTimer->stop();
}

void MqttPublisher::retryLater()
{
    retryTimer->start(retryDelayMs);
    retryDelayMs = qMin(retryDelayMs * 2, longestRetryMs);
}

void MqttPublisher::setConnected(bool on)
{
    if (connected == on)
        return;
    connected = on;
    emit connectionChanged(on);
}

QString MqttPublisher::outageText(Failure kind, bool again) const
{
    const QString place = QStringLiteral("%1:%2").arg(url.host).arg(url.port);
    if (kind == Failure::Unreachable)
        return (again ? QStringLiteral("still cannot reach %1") : QStringLiteral("cannot reach %1")).arg(place);
    const QString refused = again ? QStringLiteral("still refuses") : QStringLiteral("refused");
    return url.user.isEmpty() ? QStringLiteral("%1 %2 the connection").arg(place, refused)
                              : QStringLiteral("%1 %2 the login of %3").arg(place, refused, url.user);
}

void MqttPublisher::connectionFailed(const QString &reason, Failure kind)
{
    qCDebug(lcMqtt, "no connection to %s:%d: %s", qUtf8Printable(url.host), url.port, qUtf8Printable(reason));
    // An outage that changes its cause (the broker is back but now refuses the login) is told anew.
    if (!inOutage || kind != outageKind) {
        inOutage = true;
        outageKind = kind;
        failureLogged.start();
        // One arg() for all: a reason holding "%3" stays as it is.
        emit logMessage(QStringLiteral("MQTT: %1 (%2); keeping up to %3 readings %4")
                            .arg(outageText(kind, false), reason, QString::number(queueLimit),
                                 kind == Failure::Unreachable ? QStringLiteral("until it is back")
                                                              : QStringLiteral("and trying again")),
                        Severity::Warning);
    } else if (failureLogged.hasExpired(failureLogIntervalMs)) {
        failureLogged.start();
        emit logMessage(QStringLiteral("MQTT: %1 (%2); %3 readings are waiting")
                            .arg(outageText(kind, true), reason, QString::number(pendingReadings())),
                        Severity::Warning);
    }
}

QByteArray MqttPublisher::statusText(Status status)
{
    switch (status) {
    case Status::Online:
        return QByteArrayLiteral("online");
    case Status::Stale:
        return QByteArrayLiteral("stale");
    case Status::Disconnected:
        return QByteArrayLiteral("disconnected");
    case Status::Offline:
        break;
    }
    return QByteArrayLiteral("offline");
}

void MqttPublisher::setStatus(Status status)
{
    if (status == currentStatus)
        return;
    currentStatus = status;
    if (connected && !finishing)
        send({Leaf::Status, statusText(status)});
}

void MqttPublisher::publishInfo(const QByteArray &json)
{
    infoPayload = json;
    if (connected)
        send({Leaf::Info, infoPayload});
}

void MqttPublisher::publishReading(const QDateTime &stamp, double kelvin)
{
    queue.enqueue({Leaf::Temperature, mqttReadingPayload(stamp, kelvin)});
    if (pendingReadings() > queueLimit && !queue.isEmpty()) {
        queue.dequeue();
        ++dropped;
        if (droppedThisOutage++ == 0)
            emit logMessage(QStringLiteral("MQTT: %1 readings are waiting; dropping the oldest").arg(queueLimit),
                            Severity::Warning);
    }
    flush();
}

void MqttPublisher::flush()
{
    while (connected && inFlight.size() < inFlightLimit && !queue.isEmpty()) {
        if (!send(queue.head()))
            return;
        queue.dequeue();
    }
}

bool MqttPublisher::send(const Message &message)
{
    if (!connected)
        return false;
    int messageId = 0;
    const int code = link->publish(&messageId, topicOf(message.leaf), message.payload, !message.isReading());
    if (code != MOSQ_ERR_SUCCESS) {
        // Only a connection on its way out refuses; the next link takes the message.
        abandonLink(failureReason(code, link->publishErrno(), link->detail));
        return false;
    }
    inFlight.append({messageId, message});
    if (message.isReading())
        ++readingsInFlight;
    return true;
}

void MqttPublisher::finish(int graceMs)
{
    if (finishing)
        return;
    finishing = true;
    graceTimer->start(graceMs);
    finishWhenDelivered();
}

void MqttPublisher::finishWhenDelivered()
{
    if (!finishing || ended || offlineMessageId != -1 || !connected || pendingReadings() > 0)
        return;
    if (send({Leaf::Status, statusText(Status::Offline)}))
        offlineMessageId = inFlight.last().messageId;
}

void MqttPublisher::end()
{
    if (ended)
        return;
    ended = true;
    graceTimer->stop();
    retryTimer->stop();
    connectTimer->stop();
    setConnected(false);
    if (!link) {
        reportEnd();
        return;
    }
    // Acknowledgements still count until the link has ended.
    link->close();
    closeTimer->start(closeTimeoutMs);
}

void MqttPublisher::reportEnd()
{
    if (reportedEnd)
        return;
    reportedEnd = true;
    closeTimer->stop();
    if (pendingReadings() > 0)
        emit logMessage(QStringLiteral("MQTT: %1 readings could not be delivered to %2:%3 before the end")
                            .arg(pendingReadings())
                            .arg(url.host)
                            .arg(url.port),
                        Severity::Warning);
    emit finished();
}
