#include "mqttbroker.h"

#include "testfiles.h"

#include <QDeadlineTimer>
#include <QTest>

#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 5000;
// How long a restart waits for its port to come free, trying again every retryMs.
constexpr int restartPortTimeoutMs = 15000;
constexpr int retryMs = 100;
// How often a first start moves to another port when the one it reserved is taken all the same.
constexpr int firstStartAttempts = 5;
const QString mosquittoPath = QStringLiteral("/usr/sbin/mosquitto");

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    return address;
}

bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

PortReservation::~PortReservation()
{
    release();
}

void PortReservation::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    number = 0;
}

bool PortReservation::reserveFreePort()
{
    release();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        release();
        return false;
    }
    number = ntohs(address.sin_port);
    return true;
}

MqttBroker::MqttBroker()
{
    brokerPort.reserveFreePort();
}

MqttBroker::~MqttBroker()
{
    stop();
}

bool MqttBroker::addTlsListener(QString *error)
{
    const auto openssl = [this, error](const QStringList &arguments) {
        QProcess tool;
        tool.setWorkingDirectory(dir.path());
        tool.start(QStringLiteral("/usr/bin/openssl"), arguments);
        if (tool.waitForFinished(startTimeoutMs) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
            return true;
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.first(), QString::fromLocal8Bit(tool.readAllStandardError()));
        return false;
    };
    const QStringList newKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    if (!writeFile(dir.filePath(QStringLiteral("server.ext")), "subjectAltName=IP:127.0.0.1\n") ||
        !openssl(QStringList{"req", "-x509"} + newKey +
                 QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=thermavik test CA"}) ||
        !openssl(QStringList{"req"} + newKey +
                 QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) ||
        !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                  "server.pem", "-days", "1", "-extfile", "server.ext"}))
        return false;
    return tlsListenerPort.reserveFreePort();
}

bool MqttBroker::requirePassword(const QString &user, const QString &password, QString *error)
{
    passwordFile = dir.filePath(QStringLiteral("passwords"));
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/mosquitto_passwd"),
               {QStringLiteral("-c"), QStringLiteral("-b"), passwordFile, user, password});
    if (!tool.waitForFinished(startTimeoutMs) || tool.exitCode() != 0) {
        *error = QStringLiteral("mosquitto_passwd failed: ") + QString::fromLocal8Bit(tool.readAllStandardError());
        return false;
    }
    return true;
}

bool MqttBroker::start(QString *error)
{
    QDeadlineTimer restartDeadline(restartPortTimeoutMs);
    for (int attempt = 1;; ++attempt) {
        const Launch launched = launch(error);
        if (launched != Launch::PortTaken) {
            started = started || launched == Launch::Listening;
            return launched == Launch::Listening;
        }
        if (started) {
            // The clients know this port: wait for whoever holds it to let go.
            if (restartDeadline.hasExpired())
                return false;
            QTest::qWait(retryMs);
        } else if (attempt == firstStartAttempts || !brokerPort.reserveFreePort() ||
                   (tlsListenerPort.port() != 0 && !tlsListenerPort.reserveFreePort())) {
            return false;
        }
    }
}

MqttBroker::Launch MqttBroker::launch(QString *error)
{
    if (!dir.isValid() || port() == 0) {
        *error = QStringLiteral("no folder or no free port for the broker");
        return Launch::Failed;
    }
    QByteArray config = "listener " + QByteArray::number(port()) + " 127.0.0.1\n" +
                        "persistence true\npersistence_location " + QFile::encodeName(dir.path()) + "/\n" +
                        "max_queued_messages 100000\n";
    if (tlsPort() != 0) {
        config += "listener " + QByteArray::number(tlsPort()) + " 127.0.0.1\n";
        for (const char *setting : {"cafile ca.pem", "certfile server.pem", "keyfile server.key"}) {
            const QList<QByteArray> parts = QByteArray(setting).split(' ');
            config += parts.at(0) + ' ' + QFile::encodeName(dir.filePath(QString::fromLatin1(parts.at(1)))) + '\n';
        }
    }
    // Started by root, mosquitto would become the user "mosquitto", who cannot read this test's folder.
    if (::geteuid() == 0)
        config += "user root\n";
    config += passwordFile.isEmpty() ? QByteArray("allow_anonymous true\n")
                                     : "allow_anonymous false\npassword_file " + QFile::encodeName(passwordFile) + '\n';
    const QString configPath = dir.filePath(QStringLiteral("mosquitto.conf"));
    if (!writeFile(configPath, config)) {
        *error = QStringLiteral("cannot write %1").arg(configPath);
        return Launch::Failed;
    }
    broker.setProcessChannelMode(QProcess::MergedChannels);
    broker.start(mosquittoPath, {QStringLiteral("-c"), configPath});
    if (!broker.waitForStarted(startTimeoutMs)) {
        *error = broker.errorString();
        return Launch::Failed;
    }
    // Something else may listen on a port that the broker failed to bind, so its own word counts first.
    QByteArray output;
    [[maybe_unused]] const bool ended = QTest::qWaitFor(
        [this, &output] {
            output += broker.readAll();
            return output.contains(" running\n") || broker.state() == QProcess::NotRunning;
        },
        startTimeoutMs);
    if (output.contains(" running\n") && broker.state() != QProcess::NotRunning && listening(port()) &&
        (tlsPort() == 0 || listening(tlsPort())))
        return Launch::Listening;
    stop();
    output += broker.readAll();
    *error = QStringLiteral("the broker did not start: ") + QString::fromLocal8Bit(output);
    return output.contains("Address already in use") ? Launch::PortTaken : Launch::Failed;
}

void MqttBroker::stop()
{
    if (broker.state() == QProcess::NotRunning)
        return;
    broker.terminate();
    // A frozen broker takes the SIGTERM as soon as it goes on.
    ::kill(pid_t(broker.processId()), SIGCONT);
    if (!broker.waitForFinished(startTimeoutMs)) {
        broker.kill();
        broker.waitForFinished(startTimeoutMs);
    }
}

bool MqttBroker::freeze()
{
    // The signal takes effect when the broker is next scheduled: until its state says "stopped" it may still
    // take and acknowledge what it is sent.
    return broker.state() != QProcess::NotRunning && stopProcess(broker.processId(), startTimeoutMs);
}

bool MqttBroker::saveState()
{
    // The broker writes a new file and renames it over the old one: a new inode says it is done.
    const QByteArray database = QFile::encodeName(dir.filePath(QStringLiteral("mosquitto.db")));
    const auto inode = [&database] {
        struct stat status;
        return ::stat(database.constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    const ino_t before = inode();
    if (broker.state() == QProcess::NotRunning || ::kill(pid_t(broker.processId()), SIGUSR1) != 0)
        return false;
    return QTest::qWaitFor([&] { return inode() != before; }, startTimeoutMs);
}

void MqttBroker::kill()
{
    if (broker.state() == QProcess::NotRunning)
        return;
    broker.kill();
    broker.waitForFinished(startTimeoutMs);
}

QString MqttBroker::url(const QString &prefix) const
{
    return QStringLiteral("mqtt://127.0.0.1:%1%2").arg(port()).arg(prefix.isEmpty() ? QString() : "/" + prefix);
}

MqttSubscriber::~MqttSubscriber()
{
    if (subscriber.state() != QProcess::NotRunning) {
        subscriber.kill();
        subscriber.waitForFinished(startTimeoutMs);
    }
}

bool MqttSubscriber::start(const MqttBroker &broker, const QString &topic, QString *error, const QString &user,
                           const QString &password)
{
    static int number = 0;
    // Its notes (-d) go to standard output, which is a pipe here: line by line, so that each comes at once.
    QStringList arguments = {QStringLiteral("-oL"), QStringLiteral("/usr/bin/mosquitto_sub"), QStringLiteral("-h"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(broker.port()),
                             QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-c"), QStringLiteral("-i"),
                             QStringLiteral("test-subscriber-%1-%2").arg(::getpid()).arg(++number),
                             QStringLiteral("-t"), topic, QStringLiteral("-F"), QStringLiteral("%t %p"),
                             // Notes its steps, so that the subscription can be waited for.
                             QStringLiteral("-d")};
    if (!user.isEmpty())
        arguments << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
    subscriber.start(QStringLiteral("/usr/bin/stdbuf"), arguments);
    if (!subscriber.waitForStarted(startTimeoutMs)) {
        *error = subscriber.errorString();
        return false;
    }
    // Only a subscription the broker acknowledged gets what is published from now on.
    [[maybe_unused]] const bool ended = QTest::qWaitFor(
        [this] {
            readOutput();
            return subscribed || subscriber.state() == QProcess::NotRunning;
        },
        startTimeoutMs);
    if (!subscribed) {
        *error = QStringLiteral("mosquitto_sub did not subscribe: ") +
                 QString::fromLocal8Bit(subscriber.readAllStandardError());
        return false;
    }
    return true;
}

void MqttSubscriber::readOutput()
{
    pending += subscriber.readAllStandardOutput();
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        // The notes of -d, such as "Client test-subscriber-1 received PUBLISH (d0, q1, ...)"; no topic a test
        // uses starts so.
        if (line.startsWith("Subscribed (mid: ")) {
            subscribed = true;
            continue;
        }
        if (line.startsWith("Client ")) {
            if (line.contains(" received PUBLISH ("))
                redelivery = line.contains(" received PUBLISH (d1,");
            continue;
        }
        const int space = line.indexOf(' ');
        const QPair<QString, QByteArray> message(QString::fromUtf8(line.left(space)),
                                                 space < 0 ? QByteArray() : line.mid(space + 1));
        // A broker that stopped before it had this subscriber's acknowledgement sends the message again after
        // its restart (QoS 1); a subscriber that has it already takes it once. A publisher's repeats come anew.
        if (!(redelivery && received.contains(message)))
            received.append(message);
        redelivery = false;
    }
}

QList<QPair<QString, QByteArray>> MqttSubscriber::messages()
{
    readOutput();
    return received;
}

QList<QByteArray> MqttSubscriber::payloads(const QString &topic)
{
    QList<QByteArray> result;
    for (const auto &message : messages()) {
        if (message.first == topic)
            result << message.second;
    }
    return result;
}

bool MqttSubscriber::waitFor(const QString &topic, int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return payloads(topic).size() >= count; }, timeoutMs);
}
