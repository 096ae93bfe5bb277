#include "mqttbroker.h"

#include "testfiles.h"

#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 5000;
const QString mosquittoPath = QStringLiteral("/usr/sbin/mosquitto");

// A port nothing listens on now; the broker binds it right after.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

MqttBroker::MqttBroker() : brokerPort(freePort()) {}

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
    tlsListenerPort = freePort();
    return tlsListenerPort != 0;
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
    if (!dir.isValid() || brokerPort == 0) {
        *error = QStringLiteral("no folder or no free port for the broker");
        return false;
    }
    QByteArray config = "listener " + QByteArray::number(brokerPort) + " 127.0.0.1\n" +
                        "persistence true\npersistence_location " + QFile::encodeName(dir.path()) + "/\n" +
                        "max_queued_messages 100000\n";
    if (tlsListenerPort != 0) {
        config += "listener " + QByteArray::number(tlsListenerPort) + " 127.0.0.1\n";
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
        return false;
    }
    broker.setProcessChannelMode(QProcess::MergedChannels);
    broker.start(mosquittoPath, {QStringLiteral("-c"), configPath});
    if (!broker.waitForStarted(startTimeoutMs)) {
        *error = broker.errorString();
        return false;
    }
    if (!QTest::qWaitFor(
            [this] {
                return (listening(brokerPort) && (tlsListenerPort == 0 || listening(tlsListenerPort))) ||
                       broker.state() == QProcess::NotRunning;
            },
            startTimeoutMs) ||
        broker.state() == QProcess::NotRunning) {
        *error = QStringLiteral("the broker did not start: ") + QString::fromLocal8Bit(broker.readAll());
        return false;
    }
    return true;
}

void MqttBroker::stop()
{
    if (broker.state() == QProcess::NotRunning)
        return;
    broker.terminate();
    if (!broker.waitForFinished(startTimeoutMs)) {
        broker.kill();
        broker.waitForFinished(startTimeoutMs);
    }
}

QString MqttBroker::url(const QString &prefix) const
{
    return QStringLiteral("mqtt://127.0.0.1:%1%2").arg(brokerPort).arg(prefix.isEmpty() ? QString() : "/" + prefix);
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
    QStringList arguments = {QStringLiteral("-h"),
                             QStringLiteral("127.0.0.1"),
                             QStringLiteral("-p"),
                             QString::number(broker.port()),
                             QStringLiteral("-q"),
                             QStringLiteral("1"),
                             QStringLiteral("-c"),
                             QStringLiteral("-i"),
                             QStringLiteral("test-subscriber-%1-%2").arg(::getpid()).arg(++number),
                             QStringLiteral("-t"),
                             topic,
                             QStringLiteral("-F"),
                             QStringLiteral("%t %p")};
    if (!user.isEmpty())
        arguments << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
    subscriber.start(QStringLiteral("/usr/bin/mosquitto_sub"), arguments);
    if (!subscriber.waitForStarted(startTimeoutMs)) {
        *error = subscriber.errorString();
        return false;
    }
    // mosquitto_sub says nothing once subscribed; a retained probe would be seen by everyone, so a short wait
    // for a connection that fails at once does.
    if (subscriber.waitForFinished(300)) {
        *error = QStringLiteral("mosquitto_sub ended: ") + QString::fromLocal8Bit(subscriber.readAllStandardError());
        return false;
    }
    return true;
}

QList<QPair<QString, QByteArray>> MqttSubscriber::messages()
{
    pending += subscriber.readAllStandardOutput();
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        const int space = line.indexOf(' ');
        received.append({QString::fromUtf8(line.left(space)), space < 0 ? QByteArray() : line.mid(space + 1)});
    }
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
