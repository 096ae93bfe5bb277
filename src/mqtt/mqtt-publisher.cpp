/*
 * Publishes one instrument's readings and retained state to a broker through one MqttLink at a
 * time, replacing the link after each failure. Readings wait in a queue bounded by queueLimit and
 * go out while fewer than inFlightLimit messages await an acknowledgement; each acknowledgement,
 * matched by message id, frees a slot for flush(). Status, identity and retained messages are kept
 * and sent again on every accepted connection, and readings a dead link left unacknowledged return
 * to the head of the queue. Every state change goes through moveTo(), whose entered() starts and
 * stops the four timers; finish() ends with a retained offline status once nothing is pending.
 */
#include "mqtt-publisher.h"

#include "logging.h"

#include <QTimer>

#include <algorithm>

namespace {

// How long a connection may take, up to the broker's acknowledgement, before it is given up and tried again.
constexpr int connectTimeoutMs = 10000;
// The wait before the next attempt: the first, doubled after every failure up to the longest.
constexpr int firstRetryMs = 1000;
constexpr int longestRetryMs = 5000;
// How long the end waits for a link; one stuck in a host name lookup is left to end by itself.
constexpr int closeTimeoutMs = 2000;

// A topic level must not hold the separators or wildcards of MQTT.
QString topicLevel(QString text)
{
    // Each separator or wildcard becomes "_", so a serial "A/1+" gives the single level "A_1_" and
    // cannot split or widen the topics built from it.
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('+'), QLatin1Char('#')})
        text.replace(c, QLatin1Char('_'));
    return text;
}

} // namespace

MqttPublisher::MqttPublisher(const MqttUrl &url, const QString &serialNumber, QObject *parent)
    : QObject(parent), url(url), serial(topicLevel(serialNumber)), clientId("thermavik-" + serial.toUtf8()),
      outages(url.host, url.port, url.user), retryDelayMs(firstRetryMs)
{
    outages.setInterval(defaultFailureLogIntervalMs);
    temperatureTopic = topic(QStringLiteral("temperature")).toUtf8();
    statusTopic = topic(QStringLiteral("status")).toUtf8();
    infoTopic = topic(QStringLiteral("info")).toUtf8();
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    // A retry runs only while Waiting; a link that cannot even be set up is logged and scheduled
    // again, and the state stays Waiting.
    connect(retryTimer, &QTimer::timeout, this, [this] {
        QString error;
        if (current == State::Waiting && !connectToBroker(&error)) {
            connectionFailed(error);
            retryLater();
        }
    });
    connectTimer = new QTimer(this);
    connectTimer->setSingleShot(true);
    // No acknowledgement within connectTimeoutMs: the attempt is logged and dropped, and the
    // link's end then brings Waiting and the next try.
    connect(connectTimer, &QTimer::timeout, this, [this] {
        if (current == State::Connecting)
            abandonLink(QStringLiteral("no answer within %1 s").arg(connectTimeoutMs / 1000));
    });
    graceTimer = new QTimer(this);
    graceTimer->setSingleShot(true);
    connect(graceTimer, &QTimer::timeout, this, &MqttPublisher::end);
    closeTimer = new QTimer(this);
    closeTimer->setSingleShot(true);
    // The link never reported its end after the close: the publisher ends without it, and entering
    // Ended releases the link.
    connect(closeTimer, &QTimer::timeout, this, [this] {
        if (current == State::Closing)
            moveTo(State::Ended);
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

const QByteArray &MqttPublisher::topicOf(const Message &message) const
{
    switch (message.leaf) {
    case Leaf::Status:
        return statusTopic;
    case Leaf::Info:
        return infoTopic;
    case Leaf::Retained:
        // A retained message carries the index of its topic in retainedMessages, which only grows,
        // so the index stays valid while the message waits or is in flight.
        return retainedMessages.at(message.retained).topic;
    case Leaf::Temperature:
        break;
    }
    return temperatureTopic;
}

bool MqttPublisher::start(QString *error)
{
    // False with the reason when the first link cannot be set up; the publisher then stays Idle
    // and no retry is scheduled.
    return connectToBroker(error);
}

MqttLinkSettings MqttPublisher::linkSettings() const
{
    MqttLinkSettings settings;
    settings.clientId = clientId;
    settings.host = url.host.toUtf8();
    settings.port = url.port;
    settings.keepAliveSeconds = keepAliveSeconds;
    settings.user = url.user.toUtf8();
    settings.password = password.toUtf8();
    // The broker publishes the retained "offline" status here when the connection breaks without a
    // DISCONNECT.
    settings.willTopic = statusTopic;
    settings.willPayload = statusText(Status::Offline);
    settings.tls = url.tls;
    settings.caFile = caFile;
    // Room for the readings in flight and the retained messages beside them (status, identity, alarm state and
    // discovery configurations, each sent again after a reconnection).
    settings.inFlightLimit = inFlightLimit + 8;
    return settings;
}

bool MqttPublisher::connectToBroker(QString *error)
{
    qCDebug(lcMqtt, "connecting to %s:%d", qUtf8Printable(url.host), url.port);
    // Each link gets a new id, so news from a replaced link fails isCurrentLink() and is ignored.
    link = MqttLink::open(++linkCount, linkSettings(), this, this, error);
    if (!link)
        return false;
    moveTo(State::Connecting);
    return true;
}

bool MqttPublisher::isCurrentLink(quint64 id) const
{
    return link && link->id() == id;
}

void MqttPublisher::linkConnected(quint64 id, int code)
{
    if (!isCurrentLink(id) || current != State::Connecting)
        return;
    if (code != 0) {
        // The link ends by itself; its end brings the next attempt.
        abandonLink(refusalReason(code), MqttOutageLog::Failure::Refused);
        return;
    }
    const QString notice = outages.connected(pendingReadings());
    if (!notice.isEmpty())
        emit logMessage(notice, Severity::Notice);
    // From here send() publishes; a send that fails drops the link (Dropping), and every later
    // send() in this sequence returns false without publishing.
    moveTo(State::Connected);

    // The broker may have lost its retained messages with its restart.
    send({Leaf::Status, statusText(currentStatus)});
    if (!infoPayload.isEmpty())
        send({Leaf::Info, infoPayload});
    for (int i = 0; i < retainedMessages.size(); ++i)
        send({Leaf::Retained, retainedMessages.at(i).payload, i});
    // The retained messages go before the queued readings; then, if finish() was called, the
    // offline status may follow at once.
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
    // Only readings count toward delivered and readingsInFlight; status and retained messages hold
    // a slot of inFlight but no place among the readings.
    if (sent->message.isReading()) {
        ++delivered;
        --readingsInFlight;
    }
    inFlight.erase(sent);
    // The acknowledged offline status is the last word: end() closes the link.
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
    releaseLink();
    // What the broker did not acknowledge goes first on the next link, in the order it was sent; the status
    // and identity are sent anew anyway.
    for (auto sent = inFlight.crbegin(); sent != inFlight.crend(); ++sent) {
        // Walking backwards and prepending keeps the sent order: in flight [r1, status, r2] puts
        // r2, then r1, at the head, giving [r1, r2, ...].
        if (sent->message.isReading())
            queue.prepend(sent->message);
    }
    inFlight.clear();
    readingsInFlight = 0;
    // An offline status already sent goes again only when finishWhenDelivered() runs on a later
    // connection.
    offlineMessageId = -1;
    if (current == State::Closing) {
        moveTo(State::Ended);
        return;
    }
    // A link that failed and said why needs no second word.
    const bool told = current == State::Dropping;
    // From Connecting, Connected or Dropping; entered() schedules the next attempt through
    // retryLater().
    moveTo(State::Waiting);
    if (!told)
        connectionFailed(reason);
}

QString MqttPublisher::refusalReason(int code) const
{
    QString reason = MqttLink::refusalText(code);
    // 4 and 5 of MQTT 3.1.1: bad user name or password, not authorised. What the login lacked is the likely cause.
    if (code == 4 || code == 5) {
        if (url.user.isEmpty())
            reason += QStringLiteral("; no user given (mqtt://user@host/...)");
        else if (password.isEmpty())
            reason += QStringLiteral("; no password given: %1 is not set").arg(QLatin1String(passwordVariable));
    }
    return reason;
}

void MqttPublisher::abandonLink(const QString &reason, MqttOutageLog::Failure kind)
{
    connectionFailed(reason, kind);
    // Entering Dropping closes the link; its later end in linkEnded() sees Dropping and logs
    // nothing more.
    moveTo(State::Dropping);
}

void MqttPublisher::releaseLink()
{
    if (!link)
        return;
    link->release();
    link.reset();
}

void MqttPublisher::retryLater()
{
    // Start, then double: the waits run 1000, 2000, 4000, 5000, 5000 ms, until entering Connected
    // resets them to firstRetryMs.
    retryTimer->start(retryDelayMs);
    retryDelayMs = qMin(retryDelayMs * 2, longestRetryMs);
}

void MqttPublisher::connectionFailed(const QString &reason, MqttOutageLog::Failure kind)
{
    qCDebug(lcMqtt, "no connection to %s:%d: %s", qUtf8Printable(url.host), url.port, qUtf8Printable(reason));
    // Empty while the same outage was already told within its interval.
    const QString warning = outages.failed(kind, reason, queueLimit, pendingReadings());
    if (!warning.isEmpty())
        emit logMessage(warning, Severity::Warning);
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
    // Otherwise only remembered: linkConnected() sends currentStatus on the next connection. While
    // finishing nothing is sent, so the offline status stays the last one.
    if (current == State::Connected && !finishing)
        send({Leaf::Status, statusText(status)});
}

void MqttPublisher::publishRetained(const QString &topic, const QByteArray &payload)
{
    const QByteArray name = topic.toUtf8();
    int index = 0;
    // Linear search by topic: a known topic keeps its index and only its payload changes, so
    // messages already queued for it still name the right topic.
    while (index < retainedMessages.size() && retainedMessages.at(index).topic != name)
        ++index;
    if (index == retainedMessages.size())
        retainedMessages.append({name, payload});
    else
        retainedMessages[index].payload = payload;
    if (current == State::Connected && !finishing)
        send({Leaf::Retained, payload, index});
}

void MqttPublisher::publishInfo(const QByteArray &json)
{
    infoPayload = json;
    if (current == State::Connected)
        send({Leaf::Info, infoPayload});
}

void MqttPublisher::publishReading(const QDateTime &stamp, double kelvin)
{
    queue.enqueue({Leaf::Temperature, mqttReadingPayload(stamp, kelvin)});
    // Over the limit, the head of the queue goes: the oldest reading not yet sent. Readings in
    // flight are not touched.
    if (pendingReadings() > queueLimit && !queue.isEmpty()) {
        queue.dequeue();
        ++dropped;
        const QString warning = outages.dropped(queueLimit);
        if (!warning.isEmpty())
            emit logMessage(warning, Severity::Warning);
    }
    flush();
}

void MqttPublisher::flush()
{
    // inFlight counts every unacknowledged message, retained ones too, so they share inFlightLimit
    // with readings. The head leaves the queue only after its send succeeded, so a refused send
    // keeps it for the next link.
    while (current == State::Connected && inFlight.size() < inFlightLimit && !queue.isEmpty()) {
        if (!send(queue.head()))
            return;
        queue.dequeue();
    }
}

bool MqttPublisher::send(const Message &message)
{
    if (current != State::Connected)
        return false;
    int messageId = 0;
    QString error;
    // Readings go unretained and everything else retained; the id the library returns is what
    // linkAcknowledged() matches.
    if (!link->publish(&messageId, topicOf(message), message.payload, !message.isReading(), &error)) {
        // Only a connection on its way out refuses; the next link takes the message.
        abandonLink(error);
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
    // graceTimer bounds the wait: on its timeout end() closes whatever is still pending.
    graceTimer->start(graceMs);
    finishWhenDelivered();
}

void MqttPublisher::finishWhenDelivered()
{
    // Waits until connected with nothing pending and no offline status sent yet; linkConnected()
    // and linkAcknowledged() call this again as that changes.
    if (!finishing || current != State::Connected || offlineMessageId != -1 || pendingReadings() > 0)
        return;
    if (send({Leaf::Status, statusText(Status::Offline)}))
        offlineMessageId = inFlight.last().messageId;
}

void MqttPublisher::end()
{
    if (current == State::Closing || current == State::Ended)
        return;
    // Without a link (Idle, or Waiting after linkEnded() released it) there is nothing to close,
    // so the end is immediate.
    moveTo(link ? State::Closing : State::Ended);
}

const char *MqttPublisher::stateName(State state)
{
    switch (state) {
    case State::Idle:
        return "idle";
    case State::Connecting:
        return "connecting";
    case State::Connected:
        return "connected";
    case State::Dropping:
        return "dropping the link";
    case State::Waiting:
        return "waiting to retry";
    case State::Closing:
        return "closing";
    case State::Ended:
        break;
    }
    return "ended";
}

bool MqttPublisher::isAllowed(State from, State to)
{
    switch (from) {
    case State::Idle:
        return to == State::Connecting || to == State::Ended;
    case State::Connecting:
        return to == State::Connected || to == State::Dropping || to == State::Waiting || to == State::Closing;
    case State::Connected:
        return to == State::Dropping || to == State::Waiting || to == State::Closing;
    case State::Dropping:
        return to == State::Waiting || to == State::Closing;
    case State::Waiting:
        return to == State::Connecting || to == State::Ended;
    case State::Closing:
        return to == State::Ended;
    case State::Ended:
        break;
    }
    return false;
}

bool MqttPublisher::moveTo(State next)
{
    // A refused move only warns and leaves current as it was; entered() does not run.
    if (!isAllowed(current, next)) {
        qCWarning(lcMqtt, "MQTT publisher %s: no way from %s to %s", clientId.constData(), stateName(current),
                  stateName(next));
        return false;
    }
    qCDebug(lcMqtt, "MQTT publisher %s: %s -> %s", clientId.constData(), stateName(current), stateName(next));
    const State previous = current;
    current = next;
    entered(previous);
    return true;
}

void MqttPublisher::entered(State previous)
{
    switch (current) {
    case State::Idle:
        break;
    case State::Connecting:
        connectTimer->start(connectTimeoutMs);
        break;
    case State::Connected:
        connectTimer->stop();
        retryDelayMs = firstRetryMs;
        break;
    case State::Dropping:
        connectTimer->stop();
        // Dropping is entered only from abandonLink(), whose callers all run while Connecting or
        // Connected, with a live link.
        link->close();
        break;
    case State::Waiting:
        connectTimer->stop();
        retryLater();
        break;
    case State::Closing:
        graceTimer->stop();
        retryTimer->stop();
        connectTimer->stop();
        // end() moves here only while a link exists; closeTimer covers a link that never reports
        // its end.
        link->close();
        closeTimer->start(closeTimeoutMs);
        break;
    case State::Ended:
        graceTimer->stop();
        retryTimer->stop();
        connectTimer->stop();
        closeTimer->stop();
        // release() clears the link's listener, so no linkEnded() follows for it.
        releaseLink();
        break;
    }
    // connectionChanged fires only on entering or leaving Connected, not between other states.
    if (previous == State::Connected || current == State::Connected)
        emit connectionChanged(current == State::Connected);
    if (current == State::Ended) {
        // Readings still queued or in flight at the end are reported once, before finished().
        if (pendingReadings() > 0)
            emit logMessage(QStringLiteral("MQTT: %1 readings could not be delivered to %2:%3 before the end")
                                .arg(pendingReadings())
                                .arg(url.host)
                                .arg(url.port),
                            Severity::Warning);
        emit finished();
    }
}
