#include "mqtt-publisher.h"

#include "logging.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>

namespace {

constexpr int keepAliveSeconds = 30;
// How long a connection may take, up to the broker's acknowledgement, before it is given up and tried again.
constexpr int connectTimeoutMs = 10000;
// The wait before the next attempt: the first, doubled after every failure up to the longest.
constexpr int firstRetryMs = 1000;
constexpr int longestRetryMs = 5000;
// How often a network thread looks whether its link is to close.
constexpr int loopTimeoutMs = 100;
// Rounds of the network loop a closing link has to take its leave of a broker that may take nothing more.
constexpr int closingRounds = 10;
// How long the end waits for a network thread; one stuck in a host name lookup is left to end by itself.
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
    default:
        return QString::fromUtf8(mosquitto_strerror(code));
    }
}

QString refusalReason(int code)
{
    // 4 and 5 of MQTT 3.1.1: bad user name or password, not authorised.
    const bool login = code == 4 || code == 5;
    return (login ? QStringLiteral("the broker refused the login (reason code %1: %2)")
                  : QStringLiteral("the broker refused the connection (reason code %1: %2)"))
        .arg(code)
        .arg(QString::fromUtf8(mosquitto_connack_string(code)));
}

} // namespace

bool MqttUrl::parse(const QString &text, MqttUrl *url, QString *error)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(mqtts?)://(?:([^@/]*)@)?(\\[[^\\]/@]+\\]|[^:/@\\[\\]]+)(?::(\\d{1,5}))?(?:/(.*))?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        *error = QStringLiteral("%1 is no MQTT URL (mqtt://[user@]host[:port][/prefix] or mqtts://...)").arg(text);
        return false;
    }
    MqttUrl parsed;
    parsed.tls = match.captured(1) == QLatin1String("mqtts");
    parsed.user = match.captured(2);
    if (parsed.user.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("the MQTT password does not belong in the URL; set %1 instead")
                     .arg(QLatin1String(MqttPublisher::passwordVariable));
        return false;
    }
    if (match.capturedLength(2) == 0 && text.contains(QLatin1Char('@'))) {
        *error = QStringLiteral("the MQTT URL %1 names an empty user").arg(text);
        return false;
    }
    parsed.host = match.captured(3);
    if (parsed.host.startsWith(QLatin1Char('[')))
        parsed.host = parsed.host.mid(1, parsed.host.size() - 2);
    parsed.port = parsed.tls ? 8883 : 1883;
    if (match.capturedLength(4) > 0) {
        parsed.port = match.captured(4).toInt();
        if (parsed.port < 1 || parsed.port > 65535) {
            *error = QStringLiteral("the MQTT port must be 1 to 65535, not %1").arg(match.captured(4));
            return false;
        }
    }
    QString prefix = match.captured(5);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!prefix.isEmpty())
        parsed.prefix = prefix;
    if (parsed.prefix.contains(QLatin1Char('+')) || parsed.prefix.contains(QLatin1Char('#')) ||
        parsed.prefix.contains(QStringLiteral("//"))) {
        *error = QStringLiteral("the MQTT topic prefix %1 holds a wildcard or an empty level").arg(parsed.prefix);
        return false;
    }
    *url = parsed;
    return true;
}

QString isoTimestamp(const QDateTime &stamp)
{
    const int offset = stamp.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return QLocale::c().toString(stamp, QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) +
           QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QByteArray mqttReadingPayload(const QDateTime &stamp, double kelvin)
{
    return QByteArrayLiteral("{\"time\": \"") + isoTimestamp(stamp).toLatin1() + QByteArrayLiteral("\", \"kelvin\": ") +
           QByteArray::number(kelvin, 'g', QLocale::FloatingPointShortest) + '}';
}

// One connection to the broker: a client and a network thread of its own, never reused. What it had sent
// without an acknowledgement when it ended goes again only through the publisher, first and in order, on the
// next link; a client that reconnected by itself would resend on its own, beside the publisher's order.
struct MqttLink
{
    explicit MqttLink(quint64 id) : id(id) {}
    ~MqttLink()
    {
        if (client)
            mosquitto_destroy(client);
    }
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Hands news to the publisher on its thread, as long as it wants them.
    template <typename Function> void post(Function function)
    {
        const std::lock_guard<std::mutex> guard(ownerLock);
        if (owner) {
            QMetaObject::invokeMethod(
                owner, [publisher = owner, function] { function(publisher); }, Qt::QueuedConnection);
        }
    }

    // The network thread: connects (the host name lookup included, which may take long) and runs the client's
    // loop until the connection ends or the publisher closes the link.
    void run(const QByteArray &host, int port)
    {
        int code = mosquitto_connect_async(client, host.constData(), port, keepAliveSeconds);
        int error = errno;
        bool leaving = false;
        int rounds = 0;
        while (code == MOSQ_ERR_SUCCESS) {
            if (closing && !leaving) {
                // A DISCONNECT, so that the broker does not publish the last will.
                mosquitto_disconnect(client);
                leaving = true;
            }
            if (leaving && ++rounds > closingRounds)
                break;
            code = mosquitto_loop(client, loopTimeoutMs, 1);
            error = errno;
        }
        if (code == MOSQ_ERR_NO_CONN && disconnectCode != MOSQ_ERR_SUCCESS)
            code = disconnectCode;
        QString lastError;
        {
            const std::lock_guard<std::mutex> guard(detailLock);
            lastError = detail;
        }
        const QString reason = failureReason(code, error, lastError);
        post([id = id, reason](MqttPublisher *publisher) { publisher->linkEnded(id, reason); });
    }

    const quint64 id;
    mosquitto *client = nullptr;
    std::atomic_bool closing{false};
    std::mutex ownerLock;
    MqttPublisher *owner = nullptr;
    // Whether the library's log goes to the diagnostics, decided when the link is made: formatting it costs.
    bool forwardLog = false;
    // The library's last error line (a TLS failure's cause); its log may come from either thread.
    std::mutex detailLock;
    QString detail;
    // Why the library closed the connection itself (a keep-alive time-out); network thread only.
    int disconnectCode = MOSQ_ERR_SUCCESS;
};

// libmosquitto calls these on a link's network thread (the log also on the publisher's); the publisher
// handles the news on its own.
struct MqttCallbacks
{
    static MqttLink *linkOf(void *data) { return static_cast<MqttLink *>(data); }
    static void connected(mosquitto *client, void *data, int code)
    {
        MqttLink *link = linkOf(data);
        // Until now the log was read for the cause of a failure; from here on only the diagnostics want it.
        if (code == 0 && !link->forwardLog)
            mosquitto_log_callback_set(client, nullptr);
        link->post([id = link->id, code](MqttPublisher *publisher) { publisher->linkConnected(id, code); });
    }
    static void disconnected(mosquitto *, void *data, int code) { linkOf(data)->disconnectCode = code; }
    static void published(mosquitto *, void *data, int messageId)
    {
        MqttLink *link = linkOf(data);
        link->post(
            [id = link->id, messageId](MqttPublisher *publisher) { publisher->linkAcknowledged(id, messageId); });
    }
    static void logged(mosquitto *, void *data, int level, const char *text)
    {
        MqttLink *link = linkOf(data);
        if (link->forwardLog)
            qCDebug(lcMqtt, "%s", text);
        if (level & MOSQ_LOG_ERR) {
            const std::lock_guard<std::mutex> guard(link->detailLock);
            link->detail = QString::fromUtf8(text);
        }
    }
};

MqttPublisher::MqttPublisher(const MqttUrl &url, const QString &serialNumber, QObject *parent)
    : QObject(parent), url(url), serial(topicLevel(serialNumber)), retryDelayMs(firstRetryMs)
{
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
        if (link && !connected && !link->closing)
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

bool MqttPublisher::start(QString *error)
{
    initialiseLibrary();
    return connectToBroker(error);
}

bool MqttPublisher::setUpClient(mosquitto *client, QString *error) const
{
    // The publisher's thread publishes while the link's thread runs the loop.
    mosquitto_threaded_set(client, true);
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
    const QByteArray statusTopic = topic(QStringLiteral("status")).toUtf8();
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
    auto next = std::make_shared<MqttLink>(++linkCount);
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
    next->owner = this;
    try {
        std::thread([next, host = url.host.toUtf8(), port = url.port] { next->run(host, port); }).detach();
    } catch (const std::system_error &failure) {
        *error = QStringLiteral("cannot start the network thread: %1").arg(QString::fromLocal8Bit(failure.what()));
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
    if (!isCurrentLink(id) || link->closing)
        return;
    connectTimer->stop();
    if (code != 0) {
        // The link ends by itself; its end brings the next attempt.
        abandonLink(refusalReason(code));
        return;
    }
    retryDelayMs = firstRetryMs;
    if (inOutage) {
        QString text = QStringLiteral("MQTT: %1:%2 is reachable again; sending %3 kept readings")
                           .arg(url.host)
                           .arg(url.port)
                           .arg(pendingReadings());
        if (droppedThisOutage > 0)
            text += QStringLiteral(" (%1 older ones were dropped)").arg(droppedThisOutage);
        emit logMessage(text);
    }
    inOutage = false;
    droppedThisOutage = 0;
    setConnected(true);

    // The broker may have lost its retained messages with its restart.
    send({topic(QStringLiteral("status")).toUtf8(), statusText(currentStatus), true, false});
    if (!infoPayload.isEmpty())
        send({topic(QStringLiteral("info")).toUtf8(), infoPayload, true, false});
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
    if (sent->message.reading) {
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
    const bool told = link->closing || linkFailed;
    releaseLink();
    // What the broker did not acknowledge goes first on the next link, in the order it was sent; the status
    // and identity are sent anew anyway.
    for (auto sent = inFlight.crbegin(); sent != inFlight.crend(); ++sent) {
        if (sent->message.reading)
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

void MqttPublisher::abandonLink(const QString &reason)
{
    connectionFailed(reason);
    linkFailed = true;
    link->closing = true;
    connectTimer->stop();
    setConnected(false);
}

void MqttPublisher::releaseLink()
{
    if (!link)
        return;
    link->closing = true;
    {
        const std::lock_guard<std::mutex> guard(link->ownerLock);
        link->owner = nullptr;
    }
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

void MqttPublisher::connectionFailed(const QString &reason)
{
    qCDebug(lcMqtt, "no connection to %s:%d: %s", qUtf8Printable(url.host), url.port, qUtf8Printable(reason));
    if (!inOutage) {
        inOutage = true;
        failureLogged.start();
        emit logMessage(QStringLiteral("MQTT: cannot reach %1:%2 (%3); keeping up to %4 readings until it is back")
                            .arg(url.host)
                            .arg(url.port)
                            .arg(reason)
                            .arg(queueLimit));
    } else if (failureLogged.hasExpired(failureLogIntervalMs)) {
        failureLogged.start();
        emit logMessage(QStringLiteral("MQTT: still cannot reach %1:%2 (%3); %4 readings are waiting")
                            .arg(url.host)
                            .arg(url.port)
                            .arg(reason)
                            .arg(pendingReadings()));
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
        send({topic(QStringLiteral("status")).toUtf8(), statusText(status), true, false});
}

void MqttPublisher::publishInfo(const QByteArray &json)
{
    infoPayload = json;
    if (connected)
        send({topic(QStringLiteral("info")).toUtf8(), infoPayload, true, false});
}

void MqttPublisher::publishReading(const QDateTime &stamp, double kelvin)
{
    queue.enqueue({topic(QStringLiteral("temperature")).toUtf8(), mqttReadingPayload(stamp, kelvin), false, true});
    if (pendingReadings() > queueLimit && !queue.isEmpty()) {
        queue.dequeue();
        ++dropped;
        if (droppedThisOutage++ == 0)
            emit logMessage(QStringLiteral("MQTT: %1 readings are waiting; dropping the oldest").arg(queueLimit));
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
    const int code = mosquitto_publish(link->client, &messageId, message.topic.constData(), message.payload.size(),
                                       message.payload.constData(), 1, message.retain);
    if (code != MOSQ_ERR_SUCCESS) {
        // Only a connection on its way out refuses; the next link takes the message.
        abandonLink(QString::fromUtf8(mosquitto_strerror(code)));
        return false;
    }
    inFlight.append({messageId, message});
    if (message.reading)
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
    if (send({topic(QStringLiteral("status")).toUtf8(), statusText(Status::Offline), true, false}))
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
    // Acknowledgements still count until the link's thread has ended.
    link->closing = true;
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
                            .arg(url.port));
    emit finished();
}
