#include "mqtt-publisher.h"

#include "logging.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTimer>

#include <mosquitto.h>

namespace {

constexpr int keepAliveSeconds = 30;
// How long a first connection may take before the broker counts as unreachable.
constexpr int firstConnectionMs = 5000;
// How often a first connection is tried while nothing listens at the broker's address.
constexpr int firstRetryMs = 2000;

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

// libmosquitto calls these on its network thread; the publisher handles them on its own.
struct MqttCallbacks
{
    static void connected(mosquitto *, void *publisher, int code)
    {
        auto *self = static_cast<MqttPublisher *>(publisher);
        QMetaObject::invokeMethod(
            self, [self, code] { self->brokerConnected(code); }, Qt::QueuedConnection);
    }
    static void disconnected(mosquitto *, void *publisher, int code)
    {
        auto *self = static_cast<MqttPublisher *>(publisher);
        QMetaObject::invokeMethod(
            self, [self, code] { self->brokerDisconnected(code); }, Qt::QueuedConnection);
    }
    static void published(mosquitto *, void *publisher, int messageId)
    {
        auto *self = static_cast<MqttPublisher *>(publisher);
        QMetaObject::invokeMethod(
            self, [self, messageId] { self->acknowledged(messageId); }, Qt::QueuedConnection);
    }
    static void logged(mosquitto *, void *, int, const char *text) { qCDebug(lcMqtt, "%s", text); }
};

MqttPublisher::MqttPublisher(const MqttUrl &url, const QString &serialNumber, QObject *parent)
    : QObject(parent), url(url), serial(topicLevel(serialNumber))
{
    outageTimer = new QTimer(this);
    outageTimer->setSingleShot(true);
    connect(outageTimer, &QTimer::timeout, this, [this] {
        if (!connected)
            startOutage(QStringLiteral("no connection"));
    });
    graceTimer = new QTimer(this);
    graceTimer->setSingleShot(true);
    connect(graceTimer, &QTimer::timeout, this, [this] {
        if (pendingReadings() > 0)
            emit logMessage(QStringLiteral("MQTT: %1 readings could not be delivered to %2:%3 before the end")
                                .arg(pendingReadings())
                                .arg(this->url.host)
                                .arg(this->url.port));
        end();
    });
}

MqttPublisher::~MqttPublisher()
{
    stopClient();
    if (client)
        mosquitto_destroy(client);
}

QString MqttPublisher::topic(const QString &leaf) const
{
    return url.prefix + QLatin1Char('/') + serial + QLatin1Char('/') + leaf;
}

bool MqttPublisher::start(QString *error)
{
    initialiseLibrary();
    const QByteArray clientId = "thermavik-" + serial.toUtf8();
    client = mosquitto_new(clientId.constData(), true, this);
    if (!client) {
        *error = QStringLiteral("cannot create an MQTT client");
        return false;
    }
    mosquitto_connect_callback_set(client, &MqttCallbacks::connected);
    mosquitto_disconnect_callback_set(client, &MqttCallbacks::disconnected);
    mosquitto_publish_callback_set(client, &MqttCallbacks::published);
    // Only while someone reads it: with a callback set, the library formats a line for every packet.
    if (lcMqtt().isDebugEnabled())
        mosquitto_log_callback_set(client, &MqttCallbacks::logged);
    // Room for the readings in flight and the retained status and identity beside them.
    mosquitto_max_inflight_messages_set(client, inFlightLimit + 4);
    mosquitto_reconnect_delay_set(client, 1, 5, true);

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

    outageTimer->start(firstConnectionMs);
    connectToBroker();
    return true;
}

void MqttPublisher::connectToBroker()
{
    // Once a connection attempt is under way the network loop retries by itself, also after the broker went
    // away; a first attempt that fails at once (nothing listens) is repeated here until one gets under way.
    const int code = mosquitto_connect_async(client, url.host.toUtf8().constData(), url.port, keepAliveSeconds);
    if (code != MOSQ_ERR_SUCCESS) {
        startOutage(QString::fromUtf8(mosquitto_strerror(code)));
        QTimer::singleShot(firstRetryMs, this, [this] {
            if (!loopRunning && !finishing)
                connectToBroker();
        });
        return;
    }
    const int started = mosquitto_loop_start(client);
    if (started != MOSQ_ERR_SUCCESS) {
        emit logMessage(QStringLiteral("MQTT: cannot start the network thread: %1")
                            .arg(QString::fromUtf8(mosquitto_strerror(started))));
        return;
    }
    loopRunning = true;
}

void MqttPublisher::brokerConnected(int code)
{
    if (code != 0) {
        startOutage(QStringLiteral("the broker refused the connection: %1")
                        .arg(QString::fromUtf8(mosquitto_connack_string(code))));
        return;
    }
    connected = true;
    outageTimer->stop();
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
    resending = !inFlight.isEmpty();
    emit connectionChanged(true);

    // The broker may have lost its retained messages with its restart.
    send({topic(QStringLiteral("status")).toUtf8(), statusText(currentStatus), true, false});
    if (!infoPayload.isEmpty())
        send({topic(QStringLiteral("info")).toUtf8(), infoPayload, true, false});
    flush();
}

void MqttPublisher::brokerDisconnected(int code)
{
    const bool wasConnected = connected;
    connected = false;
    if (wasConnected)
        emit connectionChanged(false);
    if (code != 0)
        startOutage(QString::fromUtf8(mosquitto_strerror(code)));
}

void MqttPublisher::startOutage(const QString &reason)
{
    if (inOutage || finishing)
        return;
    inOutage = true;
    emit logMessage(QStringLiteral("MQTT: cannot reach %1:%2 (%3); keeping up to %4 readings until it is back")
                        .arg(url.host)
                        .arg(url.port)
                        .arg(reason)
                        .arg(queueLimit));
}

void MqttPublisher::acknowledged(int messageId)
{
    const auto message = inFlight.constFind(messageId);
    if (message == inFlight.constEnd())
        return;
    if (message->reading) {
        ++delivered;
        --readingsInFlight;
    }
    inFlight.erase(message);
    if (messageId == offlineMessageId) {
        end();
        return;
    }
    if (resending && inFlight.isEmpty())
        resending = false;
    flush();
    finishWhenDelivered();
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
    while (connected && !resending && inFlight.size() < inFlightLimit && !queue.isEmpty()) {
        if (!send(queue.head()))
            return;
        queue.dequeue();
    }
}

bool MqttPublisher::send(const Message &message)
{
    int messageId = 0;
    const int code = mosquitto_publish(client, &messageId, message.topic.constData(), message.payload.size(),
                                       message.payload.constData(), 1, message.retain);
    if (code != MOSQ_ERR_SUCCESS)
        return false;
    inFlight.insert(messageId, message);
    if (message.reading)
        ++readingsInFlight;
    return true;
}

void MqttPublisher::finish(int graceMs)
{
    finishing = true;
    graceTimer->start(graceMs);
    finishWhenDelivered();
}

void MqttPublisher::finishWhenDelivered()
{
    if (!finishing || offlineMessageId != -1 || !connected || pendingReadings() > 0)
        return;
    int messageId = 0;
    const QByteArray offline = statusText(Status::Offline);
    if (mosquitto_publish(client, &messageId, topic(QStringLiteral("status")).toUtf8().constData(), offline.size(),
                          offline.constData(), 1, true) == MOSQ_ERR_SUCCESS) {
        offlineMessageId = messageId;
        inFlight.insert(messageId, {});
    }
}

void MqttPublisher::end()
{
    // An acknowledgement may still be on its way when the grace time runs out: the end is reported once.
    if (ended)
        return;
    ended = true;
    graceTimer->stop();
    stopClient();
    emit finished();
}

void MqttPublisher::stopClient()
{
    if (!loopRunning)
        return;
    loopRunning = false;
    const bool wasConnected = connected;
    connected = false;
    mosquitto_disconnect(client);
    // Without a connection the network thread may sit in a connection attempt to an unreachable host.
    mosquitto_loop_stop(client, !wasConnected);
}
