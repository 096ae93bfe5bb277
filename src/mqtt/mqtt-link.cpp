#include "mqtt-link.h"

#include "logging.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <netdb.h>

namespace {

// How often the clients send their keep-alive when due; far below the keep-alive itself.
constexpr int housekeepingIntervalMs = 1000;
// How long a closing link waits for its DISCONNECT to leave, for a broker that may take nothing more.
constexpr int closingTimeoutMs = 1000;

void initialiseLibrary()
{
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    Q_UNUSED(initialised)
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

bool isAllowed(MqttLink::State from, MqttLink::State to)
{
    using State = MqttLink::State;
    switch (from) {
    case State::Resolving:
        return to == State::Handshaking || to == State::CloseOnHandBack || to == State::Ended;
    case State::Handshaking:
        return to == State::Established || to == State::CloseOnReturn || to == State::Disconnecting ||
               to == State::Ended;
    case State::Established:
        return to == State::CloseOnReturn || to == State::Disconnecting || to == State::Ended;
    case State::CloseOnHandBack:
    case State::CloseOnReturn:
        return to == State::Disconnecting || to == State::Ended;
    case State::Disconnecting:
        return to == State::Ended;
    case State::Ended:
        break;
    }
    return false;
}

} // namespace

// The links of a thread, for the one timer that keeps them alive.
struct MqttLink::KeepAlive
{
    std::vector<std::weak_ptr<MqttLink>> links;
    std::unique_ptr<QTimer> timer;

    static KeepAlive &ofThisThread()
    {
        thread_local KeepAlive links;
        return links;
    }
    void add(const std::weak_ptr<MqttLink> &link)
    {
        links.push_back(link);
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

const char *MqttLink::stateName(State state)
{
    switch (state) {
    case State::Resolving:
        return "resolving";
    case State::Handshaking:
        return "handshaking";
    case State::Established:
        return "established";
    case State::CloseOnHandBack:
        return "to close once handed back";
    case State::CloseOnReturn:
        return "to close once the call returns";
    case State::Disconnecting:
        return "disconnecting";
    case State::Ended:
        break;
    }
    return "ended";
}

MqttLink::MqttLink(quint64 id, const QByteArray &clientId, QObject *context, MqttLinkListener *listener)
    : linkId(id), clientId(clientId), context(context), listener(listener)
{
}

MqttLink::~MqttLink()
{
    dropNotifiers();
    if (client)
        mosquitto_destroy(client);
}

std::shared_ptr<MqttLink> MqttLink::open(quint64 id, const MqttLinkSettings &settings, QObject *context,
                                         MqttLinkListener *listener, QString *error)
{
    initialiseLibrary();
    std::shared_ptr<MqttLink> link(new MqttLink(id, settings.clientId, context, listener));
    if (!link->setUp(settings, error))
        return nullptr;
    try {
        link->startConnecting(settings);
    } catch (const std::system_error &failure) {
        *error = QStringLiteral("cannot start a thread to connect: %1").arg(QString::fromLocal8Bit(failure.what()));
        return nullptr;
    }
    return link;
}

bool MqttLink::setUp(const MqttLinkSettings &settings, QString *error)
{
    forwardLog = lcMqtt().isDebugEnabled();
    client = mosquitto_new(clientId.constData(), true, this);
    if (!client) {
        *error = QStringLiteral("cannot create an MQTT client");
        return false;
    }
    // One thread at a time drives the client: a publication is written at once, not handed to a network thread.
    mosquitto_threaded_set(client, false);
    mosquitto_connect_callback_set(client, &MqttLink::connected);
    mosquitto_disconnect_callback_set(client, &MqttLink::disconnected);
    mosquitto_publish_callback_set(client, &MqttLink::published);
    mosquitto_log_callback_set(client, &MqttLink::logged);
    mosquitto_max_inflight_messages_set(client, unsigned(settings.inFlightLimit));

    int code = MOSQ_ERR_SUCCESS;
    if (!settings.user.isEmpty()) {
        code = mosquitto_username_pw_set(client, settings.user.constData(),
                                         settings.password.isEmpty() ? nullptr : settings.password.constData());
    }
    if (code == MOSQ_ERR_SUCCESS) {
        code = mosquitto_will_set(client, settings.willTopic.constData(), settings.willPayload.size(),
                                  settings.willPayload.constData(), 1, true);
    }
    if (code == MOSQ_ERR_SUCCESS && settings.tls) {
        code = settings.caFile.isEmpty() ? mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                         : mosquitto_tls_set(client, QFile::encodeName(settings.caFile).constData(),
                                                             nullptr, nullptr, nullptr, nullptr);
    }
    if (code != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set up the MQTT client: %1").arg(QString::fromUtf8(mosquitto_strerror(code)));
        return false;
    }
    return true;
}

// mosquitto_connect_async() with this program's own loop_read/loop_write/loop_misc, although the library's header
// pairs it with loop_start(). Checked against the library's source in Debian 12 (2.0.11: lib/connect.c,
// lib/thread_mosq.c, lib/loop.c): the call does all its work before it returns. It looks the host up (getaddrinfo(),
// which blocks: hence the worker), starts a non-blocking connect() and queues the CONNECT; it starts no thread and
// leaves nothing that only loop_start() takes on. The thread loop_start() would make waits for that call, then runs
// mosquitto_loop(): wait for the socket, then loop_read, loop_write (or, while TLS shakes hands, the handshake step
// that loop_read takes too) and loop_misc, as this link does from its socket notifiers and keep-alive timer. The
// byte the library writes to its wake-up socket pair per queued packet, for a loop that would read it, fills that
// non-blocking pair and is then refused without harm. With threaded_set(false) nothing goes to a network thread,
// and the worker hands the client over through the event queue, so one thread at a time touches it.
void MqttLink::startConnecting(const MqttLinkSettings &settings)
{
    std::thread([link = shared_from_this(), host = settings.host, port = settings.port,
                 keepAlive = settings.keepAliveSeconds] {
        link->connectCode = mosquitto_connect_async(link->client, host.constData(), port, keepAlive);
        link->connectError = errno;
        const std::lock_guard<std::mutex> guard(link->listenerLock);
        if (link->context)
            QMetaObject::invokeMethod(
                link->context, [link] { link->attach(); }, Qt::QueuedConnection);
    }).detach();
}

void MqttLink::close()
{
    switch (current) {
    case State::Resolving:
        moveTo(State::CloseOnHandBack);
        break;
    case State::Handshaking:
    case State::Established:
        if (depth > 0) {
            moveTo(State::CloseOnReturn);
        } else {
            const auto self = shared_from_this();
            disconnect();
        }
        break;
    case State::CloseOnHandBack:
    case State::CloseOnReturn:
    case State::Disconnecting:
    case State::Ended:
        break;
    }
}

void MqttLink::release()
{
    {
        const std::lock_guard<std::mutex> guard(listenerLock);
        context = nullptr;
        listener = nullptr;
    }
    if (isOnEventLoop() && current != State::Disconnecting) {
        ++depth;
        mosquitto_disconnect(client);
        --depth;
    }
    if (current != State::Ended)
        moveTo(State::Ended);
}

bool MqttLink::publish(int *messageId, const QByteArray &topic, const QByteArray &payload, bool retain, QString *error)
{
    ++depth;
    const int code =
        mosquitto_publish(client, messageId, topic.constData(), payload.size(), payload.constData(), 1, retain);
    const int lastErrno = errno;
    --depth;
    if (code != MOSQ_ERR_SUCCESS) {
        *error = failureReason(code, lastErrno, detail);
        return false;
    }
    if (depth == 0)
        updateWriteNotifier();
    return true;
}

QString MqttLink::refusalText(int code)
{
    // "Connection Refused: not authorised." says "not authorised" within a sentence of ours.
    QString reason = QString::fromUtf8(mosquitto_connack_string(code));
    reason.remove(QRegularExpression(QStringLiteral("^Connection Refused: ")));
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason + QStringLiteral(", reason code %1").arg(code);
}

// Back on the event loop: the connection started, or failed to.
void MqttLink::attach()
{
    if (current == State::Ended)
        return;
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
    KeepAlive::ofThisThread().add(weak_from_this());
    if (current == State::CloseOnHandBack)
        disconnect();
    else
        moveTo(State::Handshaking);
}

void MqttLink::readable()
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

void MqttLink::writable()
{
    const auto self = shared_from_this();
    ++depth;
    int code = MOSQ_ERR_SUCCESS;
    // Until the broker has accepted, a TLS handshake may wait to write; only the read step takes it on.
    if (!accepted)
        code = mosquitto_loop_read(client, 1);
    int error = errno;
    if (code == MOSQ_ERR_SUCCESS && mosquitto_socket(client) == socket) {
        code = mosquitto_loop_write(client, 1);
        error = errno;
    }
    --depth;
    // During a TLS handshake the library may go on wanting to write after it wrote all it could: the next read
    // or housekeeping round looks again, rather than a writable socket waking the loop without end.
    if (!accepted && code == MOSQ_ERR_SUCCESS && mosquitto_want_write(client))
        writeParked = true;
    settle(code, error);
}

// Once in a while, for every link of the thread at once.
void MqttLink::keepAlive()
{
    if (!isOnEventLoop())
        return;
    const auto self = shared_from_this();
    writeParked = false;
    ++depth;
    const int code = mosquitto_loop_misc(client);
    const int error = errno;
    --depth;
    settle(code, error);
}

// After a call into the library: the connection ended (the library may have closed its socket, whose number
// another file may get next: no notifier is left on it), is to close, or waits to write.
void MqttLink::settle(int code, int error)
{
    if (current == State::Ended)
        return;
    if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(client) != socket) {
        end(code, error);
        return;
    }
    if (current == State::CloseOnReturn) {
        disconnect();
        return;
    }
    updateWriteNotifier();
}

void MqttLink::disconnect()
{
    moveTo(State::Disconnecting);
    ++depth;
    const int code = mosquitto_disconnect(client);
    const int error = errno;
    --depth;
    if (code != MOSQ_ERR_SUCCESS || mosquitto_socket(client) != socket) {
        end(code, error);
        return;
    }
    // The DISCONNECT waits behind what the socket could not take yet; a broker that takes nothing more gets a
    // short while.
    updateWriteNotifier();
    if (context) {
        QTimer::singleShot(closingTimeoutMs, context, [link = weak_from_this()] {
            if (const auto self = link.lock())
                self->end(MOSQ_ERR_SUCCESS, 0);
        });
    }
}

// Tells the listener why the link ended; after a close it asked for, from the event loop, since the close may
// have come from within its own work.
void MqttLink::end(int code, int error)
{
    if (current == State::Ended)
        return;
    const bool closed = isClosing();
    moveTo(State::Ended);
    if ((code == MOSQ_ERR_SUCCESS || code == MOSQ_ERR_NO_CONN) && disconnectCode != MOSQ_ERR_SUCCESS)
        code = disconnectCode;
    MqttLinkListener *const told = listener;
    if (!told)
        return;
    const QString reason = failureReason(code, error, detail);
    if (closed) {
        QMetaObject::invokeMethod(
            context, [told, id = linkId, reason] { told->linkEnded(id, reason); }, Qt::QueuedConnection);
    } else {
        told->linkEnded(linkId, reason);
    }
}

void MqttLink::updateWriteNotifier()
{
    const bool wanted = !writeParked && mosquitto_want_write(client);
    if (writeNotifier && writeNotifier->isEnabled() != wanted)
        writeNotifier->setEnabled(wanted);
}

void MqttLink::dropNotifiers()
{
    for (QSocketNotifier **notifier : {&readNotifier, &writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            delete *notifier;
            *notifier = nullptr;
        }
    }
    KeepAlive::ofThisThread().remove(this);
}

bool MqttLink::isClosing() const
{
    return current == State::CloseOnHandBack || current == State::CloseOnReturn || current == State::Disconnecting;
}

bool MqttLink::isOnEventLoop() const
{
    return current == State::Handshaking || current == State::Established || current == State::CloseOnReturn ||
           current == State::Disconnecting;
}

bool MqttLink::moveTo(State next)
{
    if (!isAllowed(current, next)) {
        qCWarning(lcMqtt, "MQTT link %llu of %s: no way from %s to %s", linkId, clientId.constData(),
                  stateName(current), stateName(next));
        return false;
    }
    qCDebug(lcMqtt, "MQTT link %llu of %s: %s -> %s", linkId, clientId.constData(), stateName(current),
            stateName(next));
    current = next;
    // Its socket may be closed already, and its number given to another file next.
    if (next == State::Ended)
        dropNotifiers();
    return true;
}

// libmosquitto calls these within the link's calls into it, on the event loop (the log also on the worker that
// connects, before the hand-back).
void MqttLink::connected(mosquitto *client, void *data, int code)
{
    MqttLink *link = static_cast<MqttLink *>(data);
    // Until now the log was read for the cause of a failure; from here on only the diagnostics want it.
    if (code == 0 && !link->forwardLog)
        mosquitto_log_callback_set(client, nullptr);
    link->accepted = code == 0;
    if (code == 0 && link->current == State::Handshaking)
        link->moveTo(State::Established);
    if (link->listener)
        link->listener->linkConnected(link->linkId, code);
}

void MqttLink::disconnected(mosquitto *, void *data, int code)
{
    static_cast<MqttLink *>(data)->disconnectCode = code;
}

void MqttLink::published(mosquitto *, void *data, int messageId)
{
    MqttLink *link = static_cast<MqttLink *>(data);
    if (link->listener)
        link->listener->linkAcknowledged(link->linkId, messageId);
}

void MqttLink::logged(mosquitto *, void *data, int level, const char *text)
{
    MqttLink *link = static_cast<MqttLink *>(data);
    if (link->forwardLog)
        qCDebug(lcMqtt, "%s", text);
    if (level & MOSQ_LOG_ERR)
        link->detail = QString::fromUtf8(text);
}
