// Publishing readings to a real mosquitto broker, read back by a real subscriber: the topics and payloads,
// the retained status and identity, and what happens while the broker is away.
#include "logcapture.h"
#include "logging.h"
#include "mqtt-publisher.h"
#include "mqttbroker.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int deliveryTimeoutMs = 15000;

// A host whose name lookup takes until the test lets it go (at most lookupHoldLimit), then names this machine.
constexpr char stalledHost[] = "stalled-lookup.test";
constexpr std::chrono::seconds lookupHoldLimit(60);
struct StalledLookups
{
    std::mutex lock;
    std::condition_variable released;
    bool holding = true;
    int started = 0;
    bool overran = false;

    int count()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return started;
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            holding = false;
        }
        released.notify_all();
    }
};
StalledLookups stalledLookups;

MqttUrl urlOf(const MqttBroker &broker, const QString &prefix = QString())
{
    MqttUrl url;
    QString error;
    if (!MqttUrl::parse(broker.url(prefix), &url, &error))
        qWarning() << error;
    return url;
}

QDateTime readingTime(int index)
{
    return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 8)).addMSecs(100 * index);
}

// A running broker, a subscriber to one instrument's readings and a publisher connected to the broker that has
// delivered its first readings: where every test of a broker going away starts.
struct DeliveringPublisher
{
    explicit DeliveringPublisher(const QString &serial)
        : serial(serial), topic(QStringLiteral("thermavik/%1/temperature").arg(serial))
    {
    }
    // False with the reason when a part does not start or the first readings are not delivered.
    bool start(int readings, QString *error)
    {
        if (!broker.start(error) || !subscriber.start(broker, topic, error))
            return false;
        publisher = std::make_unique<MqttPublisher>(urlOf(broker), serial);
        log = std::make_unique<QSignalSpy>(publisher.get(), &MqttPublisher::logMessage);
        if (!publisher->start(error))
            return false;
        if (!QTest::qWaitFor([this] { return publisher->isConnected(); }, deliveryTimeoutMs)) {
            *error = QStringLiteral("no connection to the broker");
            return false;
        }
        publishUpTo(readings);
        if (!QTest::qWaitFor([&] { return publisher->deliveredReadings() == readings; }, deliveryTimeoutMs)) {
            *error = QStringLiteral("%1 of %2 readings delivered").arg(publisher->deliveredReadings()).arg(readings);
            return false;
        }
        return true;
    }
    // Publishes the readings from the next one up to (without) last, each with its index as value.
    void publishUpTo(int last)
    {
        for (; next < last; ++next)
            publisher->publishReading(readingTime(next), next);
    }

    const QString serial;
    const QString topic;
    MqttBroker broker;
    MqttSubscriber subscriber;
    std::unique_ptr<MqttPublisher> publisher;
    std::unique_ptr<QSignalSpy> log;
    int next = 0;
};

// Listens on a port the way a broker does (with SO_REUSEADDR), so that the broker cannot have it meanwhile.
class PortSquatter
{
public:
    ~PortSquatter() { close(); }
    bool listen(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool isListening() const { return fd >= 0; }

private:
    int fd = -1;
};

// Publishes one reading through the broker and waits for a subscriber to receive it.
bool deliversThrough(const MqttBroker &broker, QString *error)
{
    MqttSubscriber subscriber;
    if (!subscriber.start(broker, QStringLiteral("thermavik/E5/temperature"), error))
        return false;
    MqttPublisher publisher(urlOf(broker), QStringLiteral("E5"));
    if (!publisher.start(error))
        return false;
    publisher.publishReading(readingTime(0), 4.2);
    return subscriber.waitFor(QStringLiteral("thermavik/E5/temperature"), 1, deliveryTimeoutMs);
}

} // namespace

// Every name lookup of this program comes here first (the program's own symbol goes before the C library's), so
// that one host can resolve as slowly as a bad name server lets it; the others go on as usual.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result)
{
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, stalledHost) == 0) {
        std::unique_lock<std::mutex> guard(stalledLookups.lock);
        ++stalledLookups.started;
        if (!stalledLookups.released.wait_for(guard, lookupHoldLimit, [] { return !stalledLookups.holding; }))
            stalledLookups.overran = true;
        node = "127.0.0.1";
    }
    return next(node, service, hints, result);
}

class TestMqttPublisher : public QObject
{
    Q_OBJECT

private slots:
    void parsesUrls_data();
    void parsesUrls();
    void payloadCarriesTimeWithOffsetAndKelvin();
    void timestampIsTheLocaleFormatWithOffset_data();
    void timestampIsTheLocaleFormatWithOffset();
    void publishesReadingsStatusAndInfo();
    void keepsReadingsWhileTheBrokerIsAway();
    void dropsTheOldestBeyondTheQueueLimit();
    void publishesOverTls_data();
    void publishesOverTls();
    void connectsWithUserAndPassword_data();
    void connectsWithUserAndPassword();
    void clientLogGoesThroughItsCategory_data();
    void clientLogGoesThroughItsCategory();
    void brokerStartsWhenItsPortIsTaken_data();
    void brokerStartsWhenItsPortIsTaken();
    void unacknowledgedReadingsGoFirstAfterARestart();
    void readingsInFlightOutliveAKilledBroker();
    void retainedMessagesOutliveAKilledBroker();
    void stalledNameLookupHoldsUpNoOtherPublisher();
    void silentConnectionIsKeptAlive();
    void failureLogRepeatsAtMostOncePerInterval();
    void countsAreFinalWhenFinished_data();
    void countsAreFinalWhenFinished();
    void everyStateChangeIsLogged_data();
    void everyStateChangeIsLogged();
};

void TestMqttPublisher::parsesUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("host only") << "mqtt://broker" << true << false << ""
                               << "broker" << 1883 << "thermavik";
    QTest::newRow("everything") << "mqtt://lab@broker.example:1884/lab/cryostat" << true << false << "lab"
                                << "broker.example" << 1884 << "lab/cryostat";
    QTest::newRow("trailing slash") << "mqtt://broker/" << true << false << ""
                                    << "broker" << 1883 << "thermavik";
    QTest::newRow("tls") << "mqtts://broker" << true << true << ""
                         << "broker" << 8883 << "thermavik";
    QTest::newRow("ipv6") << "mqtt://[::1]:1885" << true << false << ""
                          << "::1" << 1885 << "thermavik";
    QTest::newRow("password in url") << "mqtt://lab:secret@broker" << false << false << ""
                                     << "" << 0 << "";
    QTest::newRow("other scheme") << "http://broker" << false << false << ""
                                  << "" << 0 << "";
    QTest::newRow("no host") << "mqtt://:1883" << false << false << ""
                             << "" << 0 << "";
    QTest::newRow("port too large") << "mqtt://broker:65536" << false << false << ""
                                    << "" << 0 << "";
    QTest::newRow("wildcard prefix") << "mqtt://broker/lab/#" << false << false << ""
                                     << "" << 0 << "";
    QTest::newRow("empty user") << "mqtt://@broker" << false << false << ""
                                << "" << 0 << "";
}

void TestMqttPublisher::parsesUrls()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    MqttUrl url;
    QString error;
    QCOMPARE(MqttUrl::parse(text, &url, &error), valid);
    if (!valid) {
        QVERIFY(!error.isEmpty());
        if (text.contains(QStringLiteral(":secret@")))
            QVERIFY2(error.contains(QLatin1String(MqttPublisher::passwordVariable)), qPrintable(error));
        return;
    }
    QTEST(url.tls, "tls");
    QTEST(url.user, "user");
    QTEST(url.host, "host");
    QTEST(url.port, "port");
    QTEST(url.prefix, "prefix");
}

void TestMqttPublisher::payloadCarriesTimeWithOffsetAndKelvin()
{
    const QDateTime ahead(QDate(2026, 7, 1), QTime(12, 0, 1, 5), Qt::OffsetFromUTC, 2 * 3600 + 30 * 60);
    const QDateTime behind(QDate(2026, 1, 2), QTime(23, 59, 59, 999), Qt::OffsetFromUTC, -5 * 3600);
    const QJsonObject first = QJsonDocument::fromJson(mqttReadingPayload(ahead, 293.15)).object();
    QCOMPARE(first.value(QStringLiteral("time")).toString(), QStringLiteral("2026-07-01T12:00:01.005+02:30"));
    QCOMPARE(first.value(QStringLiteral("kelvin")).toDouble(), 293.15);
    QCOMPARE(mqttReadingPayload(behind, 4.2),
             QByteArray("{\"time\": \"2026-01-02T23:59:59.999-05:00\", \"kelvin\": 4.2}"));
    // Local time carries the local offset, whatever it is.
    const QString local = isoTimestamp(QDateTime::currentDateTime());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"))
                 .match(local)
                 .hasMatch(),
             qPrintable(local));
}

void TestMqttPublisher::timestampIsTheLocaleFormatWithOffset_data()
{
    QTest::addColumn<QDateTime>("stamp");
    QTest::newRow("local now") << QDateTime::currentDateTime();
    QTest::newRow("utc midnight") << QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC);
    QTest::newRow("behind by half hours")
        << QDateTime(QDate(2031, 12, 31), QTime(23, 5, 9, 7), Qt::OffsetFromUTC, -(9 * 3600 + 30 * 60));
    QTest::newRow("three-digit year") << QDateTime(QDate(999, 6, 15), QTime(8, 0, 0, 120), Qt::OffsetFromUTC, 3600);
}

// The time as Qt's C locale writes it, with the offset from UTC.
void TestMqttPublisher::timestampIsTheLocaleFormatWithOffset()
{
    QFETCH(QDateTime, stamp);
    const int offset = stamp.offsetFromUtc();
    const QString expected = QLocale::c().toString(stamp, QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) +
                             (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
                             QTime(0, 0).addSecs(qAbs(offset)).toString(QStringLiteral("hh:mm"));
    QCOMPARE(isoTimestamp(stamp), expected);
    QCOMPARE(QJsonDocument::fromJson(mqttReadingPayload(stamp, 1.25)).object().value(QStringLiteral("time")).toString(),
             expected);
}

void TestMqttPublisher::publishesReadingsStatusAndInfo()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("lab/#"), &error), qPrintable(error));

    MqttPublisher publisher(urlOf(broker, QStringLiteral("lab")), QStringLiteral("SN/7+#"));
    QSignalSpy connections(&publisher, &MqttPublisher::connectionChanged);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    publisher.publishInfo("{\"serial\": \"SN/7+#\"}");
    for (int i = 0; i < 5; ++i)
        publisher.publishReading(readingTime(i), 100.0 + i);
    // Separators and wildcards in a serial number stay within its topic level.
    const QString base = QStringLiteral("lab/SN_7__/");
    QCOMPARE(publisher.topic(QStringLiteral("temperature")), base + QStringLiteral("temperature"));
    QVERIFY(subscriber.waitFor(base + QStringLiteral("temperature"), 5, deliveryTimeoutMs));
    QCOMPARE(connections.count(), 1);
    QVERIFY(publisher.isConnected());

    const QList<QByteArray> readings = subscriber.payloads(base + QStringLiteral("temperature"));
    QCOMPARE(readings.size(), 5);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readings.at(i), mqttReadingPayload(readingTime(i), 100.0 + i));
    QCOMPARE(subscriber.payloads(base + QStringLiteral("status")), QList<QByteArray>{"online"});
    QCOMPARE(subscriber.payloads(base + QStringLiteral("info")), QList<QByteArray>{"{\"serial\": \"SN/7+#\"}"});
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(5), deliveryTimeoutMs);

    QSignalSpy finished(&publisher, &MqttPublisher::finished);
    publisher.finish(deliveryTimeoutMs);
    QVERIFY(finished.wait(deliveryTimeoutMs));
    QVERIFY(subscriber.waitFor(base + QStringLiteral("status"), 2, deliveryTimeoutMs));
    QCOMPARE(subscriber.payloads(base + QStringLiteral("status")).last(), QByteArray("offline"));

    // Status and identity are retained: a subscriber that comes later still learns them.
    MqttSubscriber late;
    QVERIFY2(late.start(broker, base + QStringLiteral("+"), &error), qPrintable(error));
    QVERIFY(late.waitFor(base + QStringLiteral("info"), 1, deliveryTimeoutMs));
    QVERIFY(late.waitFor(base + QStringLiteral("status"), 1, deliveryTimeoutMs));
    QCOMPARE(late.payloads(base + QStringLiteral("status")), QList<QByteArray>{"offline"});
    QVERIFY(late.payloads(base + QStringLiteral("temperature")).isEmpty());
}

void TestMqttPublisher::keepsReadingsWhileTheBrokerIsAway()
{
    DeliveringPublisher setup(QStringLiteral("A1"));
    QString error;
    QVERIFY2(setup.start(10, &error), qPrintable(error));
    MqttBroker &broker = setup.broker;
    MqttSubscriber &subscriber = setup.subscriber;
    MqttPublisher &publisher = *setup.publisher;
    const QSignalSpy &log = *setup.log;
    int &next = setup.next;

    broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.isConnected(), deliveryTimeoutMs);
    for (; next < 40; ++next) {
        publisher.publishReading(readingTime(next), next);
        QTest::qWait(10);
    }
    QCOMPARE(publisher.pendingReadings(), 30);
    QVERIFY2(broker.start(&error), qPrintable(error));
    for (; next < 50; ++next)
        publisher.publishReading(readingTime(next), next);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(50), deliveryTimeoutMs);
    QCOMPARE(publisher.pendingReadings(), 0);
    QCOMPARE(publisher.droppedReadings(), qint64(0));

    // Every reading arrives, in the order of the readings (QoS 1 may repeat one, never lose or swap one).
    QVERIFY(subscriber.waitFor(QStringLiteral("thermavik/A1/temperature"), 50, deliveryTimeoutMs));
    QList<QByteArray> received = subscriber.payloads(QStringLiteral("thermavik/A1/temperature"));
    received.erase(std::unique(received.begin(), received.end()), received.end());
    QList<QByteArray> expected;
    for (int i = 0; i < 50; ++i)
        expected << mqttReadingPayload(readingTime(i), i);
    QCOMPARE(received, expected);

    // One message when the broker went away, one when it came back.
    QStringList messages;
    for (const QList<QVariant> &arguments : qAsConst(log))
        messages << arguments.at(0).toString();
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages.at(0).contains(QStringLiteral("cannot reach 127.0.0.1:%1").arg(broker.port())),
             qPrintable(messages.at(0)));
    QVERIFY2(messages.at(1).contains(QStringLiteral("reachable again")), qPrintable(messages.at(1)));
}

void TestMqttPublisher::dropsTheOldestBeyondTheQueueLimit()
{
    MqttBroker broker;
    QString error;
    MqttPublisher publisher(urlOf(broker), QStringLiteral("B2"));
    publisher.setQueueLimit(5);
    QSignalSpy log(&publisher, &MqttPublisher::logMessage);
    // Nothing listens yet: the publisher keeps trying.
    QVERIFY2(publisher.start(&error), qPrintable(error));
    for (int i = 0; i < 8; ++i)
        publisher.publishReading(readingTime(i), i);
    QCOMPARE(publisher.pendingReadings(), 5);
    QCOMPARE(publisher.droppedReadings(), qint64(3));

    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("thermavik/B2/temperature"), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(5), deliveryTimeoutMs);
    QList<QByteArray> expected;
    for (int i = 3; i < 8; ++i)
        expected << mqttReadingPayload(readingTime(i), i);
    QVERIFY(subscriber.waitFor(QStringLiteral("thermavik/B2/temperature"), 5, deliveryTimeoutMs));
    QCOMPARE(subscriber.payloads(QStringLiteral("thermavik/B2/temperature")), expected);

    QStringList messages;
    for (const QList<QVariant> &arguments : qAsConst(log))
        messages << arguments.at(0).toString();
    QVERIFY2(messages.filter(QStringLiteral("dropping the oldest")).size() == 1, qPrintable(messages.join('\n')));
    QVERIFY2(messages.filter(QStringLiteral("3 older ones were dropped")).size() == 1, qPrintable(messages.join('\n')));
}

void TestMqttPublisher::publishesOverTls_data()
{
    QTest::addColumn<bool>("ownAuthorities");
    QTest::newRow("the broker's certificate authority") << true;
    // The throw-away authority is none of the system's, so the broker is not trusted.
    QTest::newRow("the system's certificate authorities") << false;
}

void TestMqttPublisher::publishesOverTls()
{
    QFETCH(bool, ownAuthorities);
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.addTlsListener(&error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("thermavik/D4/temperature"), &error), qPrintable(error));
    MqttUrl url;
    QVERIFY(MqttUrl::parse(QStringLiteral("mqtts://127.0.0.1:%1").arg(broker.tlsPort()), &url, &error));
    MqttPublisher publisher(url, QStringLiteral("D4"));
    if (ownAuthorities)
        publisher.setCaFile(broker.caFile());
    QSignalSpy log(&publisher, &MqttPublisher::logMessage);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    publisher.publishReading(readingTime(0), 77.35);
    if (ownAuthorities) {
        QVERIFY(subscriber.waitFor(QStringLiteral("thermavik/D4/temperature"), 1, deliveryTimeoutMs));
        QCOMPARE(subscriber.payloads(QStringLiteral("thermavik/D4/temperature")).first(),
                 mqttReadingPayload(readingTime(0), 77.35));
        QCOMPARE(log.count(), 0);
    } else {
        // The message may have come before this wait, from inside start().
        QTRY_VERIFY_WITH_TIMEOUT(!log.isEmpty(), deliveryTimeoutMs);
        QVERIFY2(log.first().at(0).toString().contains(QStringLiteral("cannot reach")),
                 qPrintable(log.first().at(0).toString()));
        QVERIFY(!publisher.isConnected());
        QCOMPARE(publisher.pendingReadings(), 1);
    }
}

void TestMqttPublisher::connectsWithUserAndPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right password") << "s3cret" << true;
    QTest::newRow("wrong password") << "guess" << false;
}

void TestMqttPublisher::connectsWithUserAndPassword()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.requirePassword(QStringLiteral("lab"), QStringLiteral("s3cret"), &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttUrl url;
    QVERIFY(MqttUrl::parse(QStringLiteral("mqtt://lab@127.0.0.1:%1").arg(broker.port()), &url, &error));
    MqttPublisher publisher(url, QStringLiteral("C3"));
    publisher.setPassword(password);
    QSignalSpy log(&publisher, &MqttPublisher::logMessage);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    publisher.publishReading(readingTime(0), 1.5);
    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(1), deliveryTimeoutMs);
        QCOMPARE(log.count(), 0);
    } else {
        // The message may have come before this wait, from inside start().
        QTRY_VERIFY_WITH_TIMEOUT(!log.isEmpty(), deliveryTimeoutMs);
        QVERIFY2(log.first().at(0).toString().contains(QStringLiteral("refused")),
                 qPrintable(log.first().at(0).toString()));
        QCOMPARE(publisher.deliveredReadings(), qint64(0));
        QCOMPARE(publisher.pendingReadings(), 1);
    }
}

void TestMqttPublisher::clientLogGoesThroughItsCategory_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("thermavik.mqtt on") << true;
    QTest::newRow("thermavik.mqtt off") << false;
}

// libmosquitto's own log is a diagnostic of the "thermavik.mqtt" category, and costs nothing while that is off.
void TestMqttPublisher::clientLogGoesThroughItsCategory()
{
    QFETCH(bool, enabled);
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    LogCapture log;
    auto &category = const_cast<QLoggingCategory &>(lcMqtt());
    category.setEnabled(QtDebugMsg, enabled);
    MqttPublisher publisher(urlOf(broker), QStringLiteral("F6"));
    QVERIFY2(publisher.start(&error), qPrintable(error));
    category.setEnabled(QtDebugMsg, true);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), deliveryTimeoutMs);
    publisher.publishReading(readingTime(0), 1.5);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(1), deliveryTimeoutMs);
    const QStringList client = log.messages().filter(QStringLiteral("Client thermavik-F6 "));
    QCOMPARE(!client.filter(QStringLiteral("sending CONNECT")).isEmpty(), enabled);
    QCOMPARE(!client.filter(QStringLiteral("received PUBACK")).isEmpty(), enabled);
}

void TestMqttPublisher::brokerStartsWhenItsPortIsTaken_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("first start moves to another port") << false;
    QTest::newRow("restart waits for its own port") << true;
}

// The test broker keeps its port reserved; should something take it all the same, a first start moves on and
// a restart, whose port the clients know, waits for it.
void TestMqttPublisher::brokerStartsWhenItsPortIsTaken()
{
    QFETCH(bool, restart);
    MqttBroker broker;
    QString error;
    if (restart) {
        QVERIFY2(broker.start(&error), qPrintable(error));
        broker.stop();
    }
    const int reserved = broker.port();
    PortSquatter squatter;
    QVERIFY(squatter.listen(reserved));
    if (restart)
        QTimer::singleShot(500, [&squatter] { squatter.close(); });
    QVERIFY2(broker.start(&error), qPrintable(error));
    QCOMPARE(broker.port() == reserved, restart);
    QCOMPARE(squatter.isListening(), !restart);
    QVERIFY2(deliversThrough(broker, &error), qPrintable(error));
}

// The broker freezes with readings in flight, ends and starts again (without the publisher's session: it is a
// clean one): what it had not acknowledged goes again before anything newer.
void TestMqttPublisher::unacknowledgedReadingsGoFirstAfterARestart()
{
    DeliveringPublisher setup(QStringLiteral("G7"));
    QString error;
    QVERIFY2(setup.start(10, &error), qPrintable(error));
    MqttPublisher &publisher = *setup.publisher;

    QVERIFY(setup.broker.freeze());
    setup.publishUpTo(30);
    QCOMPARE(publisher.pendingReadings(), 20);
    QVERIFY(publisher.isConnected());
    // Woken to end, the broker may still take and acknowledge some of them on its way out.
    setup.broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.isConnected(), deliveryTimeoutMs);
    setup.publishUpTo(40);
    const int kept = publisher.pendingReadings();
    QVERIFY2(kept >= 10 && kept <= 30, qPrintable(QString::number(kept)));
    QCOMPARE(publisher.deliveredReadings() + kept, qint64(40));
    QVERIFY2(setup.broker.start(&error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(40), deliveryTimeoutMs);
    QCOMPARE(publisher.pendingReadings(), 0);

    // The readings in flight when the broker went were kept with the queued ones.
    const QString said = setup.log->last().at(0).toString();
    QVERIFY2(said.endsWith(QStringLiteral("sending %1 kept readings").arg(kept)), qPrintable(said));
    QList<QByteArray> expected;
    for (int i = 0; i < 40; ++i)
        expected << mqttReadingPayload(readingTime(i), i);
    QVERIFY(setup.subscriber.waitFor(setup.topic, 40, deliveryTimeoutMs));
    // Each reading where it first arrived, in order; repeats are counted, not hidden.
    const QList<QByteArray> received = setup.subscriber.payloads(setup.topic);
    QList<QByteArray> first;
    for (const QByteArray &payload : received) {
        if (!first.contains(payload))
            first << payload;
    }
    QCOMPARE(first, expected);
    qInfo("%d readings, %d of them in flight when the broker went, %d repeats", int(first.size()), kept - 10,
          int(received.size() - first.size()));
}

// The broker is killed with more readings given than go at once, the last ones sent but unread: its connection is
// reset under the publisher. Nothing is lost and the order holds once a new broker runs.
void TestMqttPublisher::readingsInFlightOutliveAKilledBroker()
{
    DeliveringPublisher setup(QStringLiteral("K1"));
    QString error;
    QVERIFY2(setup.start(10, &error), qPrintable(error));
    MqttPublisher &publisher = *setup.publisher;
    // The restarted broker knows the subscriber's session from the saved state, so it keeps what comes for it.
    QVERIFY(setup.broker.saveState());

    QVERIFY(setup.broker.freeze());
    const int given = 10 + 3 * MqttPublisher::inFlightLimit;
    setup.publishUpTo(given);
    QCOMPARE(publisher.pendingReadings(), given - 10);
    setup.broker.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.isConnected(), deliveryTimeoutMs);
    setup.publishUpTo(given + 20);
    QCOMPARE(publisher.deliveredReadings(), qint64(10));
    QCOMPARE(publisher.pendingReadings(), given + 20 - 10);

    QVERIFY2(setup.broker.start(&error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(given + 20), deliveryTimeoutMs);
    QCOMPARE(publisher.pendingReadings(), 0);
    QCOMPARE(publisher.droppedReadings(), qint64(0));
    QList<QByteArray> expected;
    for (int i = 0; i < given + 20; ++i)
        expected << mqttReadingPayload(readingTime(i), i);
    QVERIFY(setup.subscriber.waitFor(setup.topic, given + 20, deliveryTimeoutMs));
    QList<QByteArray> received = setup.subscriber.payloads(setup.topic);
    received.erase(std::unique(received.begin(), received.end()), received.end());
    QCOMPARE(received, expected);
}

// A broker that crashed before it saved anything has lost the retained messages: after the reconnection the
// publisher gives it the latest payload of each topic again, one changed while the broker was away included, so
// that whoever subscribes later is told the present alarm state and configuration, not nothing or an old one.
void TestMqttPublisher::retainedMessagesOutliveAKilledBroker()
{
    DeliveringPublisher setup(QStringLiteral("K2"));
    QString error;
    QVERIFY2(setup.start(1, &error), qPrintable(error));
    MqttPublisher &publisher = *setup.publisher;
    const QString alarm = QStringLiteral("thermavik/K2/alarm");
    const QString config = QStringLiteral("dashboards/sensor/K2/config");
    publisher.publishRetained(alarm, "normal");
    publisher.publishRetained(config, "{}");
    publisher.publishRetained(alarm, "high");
    {
        MqttSubscriber before;
        QVERIFY2(before.start(setup.broker, alarm, &error), qPrintable(error));
        QVERIFY(before.waitFor(alarm, 1, deliveryTimeoutMs));
        QCOMPARE(before.payloads(alarm), QList<QByteArray>{"high"});
    }

    setup.broker.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.isConnected(), deliveryTimeoutMs);
    publisher.publishRetained(alarm, "stale");
    QVERIFY2(setup.broker.start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), deliveryTimeoutMs);
    const QString status = QStringLiteral("thermavik/K2/status");
    MqttSubscriber after;
    QVERIFY2(after.start(setup.broker, QStringLiteral("#"), &error), qPrintable(error));
    QVERIFY(after.waitFor(alarm, 1, deliveryTimeoutMs));
    QVERIFY(after.waitFor(config, 1, deliveryTimeoutMs));
    QVERIFY(after.waitFor(status, 1, deliveryTimeoutMs));
    QCOMPARE(after.payloads(alarm), QList<QByteArray>{"stale"});
    QCOMPARE(after.payloads(config), QList<QByteArray>{"{}"});
}

// A publisher whose broker's name takes long to look up connects off the event loop: another publisher on the
// same loop goes on delivering meanwhile, and the first one delivers once its lookup is done.
void TestMqttPublisher::stalledNameLookupHoldsUpNoOtherPublisher()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttUrl stalledUrl = urlOf(broker);
    stalledUrl.host = QLatin1String(stalledHost);
    MqttPublisher stalled(stalledUrl, QStringLiteral("L1"));
    QVERIFY2(stalled.start(&error), qPrintable(error));
    stalled.publishReading(readingTime(0), 0);
    QVERIFY(QTest::qWaitFor([] { return stalledLookups.count() > 0; }, deliveryTimeoutMs));

    MqttPublisher other(urlOf(broker), QStringLiteral("L2"));
    QVERIFY2(other.start(&error), qPrintable(error));
    for (int i = 0; i < 20; ++i)
        other.publishReading(readingTime(i), i);
    QTRY_COMPARE_WITH_TIMEOUT(other.deliveredReadings(), qint64(20), deliveryTimeoutMs);
    QVERIFY(!stalled.isConnected());
    QCOMPARE(stalled.pendingReadings(), 1);

    stalledLookups.release();
    QTRY_COMPARE_WITH_TIMEOUT(stalled.deliveredReadings(), qint64(1), deliveryTimeoutMs);
    QVERIFY(!stalledLookups.overran);
}

// The keep-alive runs on the event loop as the rest does: a connection with nothing to send pings the broker
// when due, again and again, and the broker keeps it past one and a half keep-alives of silence.
void TestMqttPublisher::silentConnectionIsKeptAlive()
{
    constexpr int keepAliveSeconds = 5;
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    LogCapture log;
    const_cast<QLoggingCategory &>(lcMqtt()).setEnabled(QtDebugMsg, true);
    MqttPublisher publisher(urlOf(broker), QStringLiteral("M2"));
    publisher.setKeepAlive(keepAliveSeconds);
    QSignalSpy connections(&publisher, &MqttPublisher::connectionChanged);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), deliveryTimeoutMs);
    const auto answeredPings = [&log] {
        return log.messages().filter(QStringLiteral("Client thermavik-M2 received PINGRESP")).size();
    };
    QVERIFY2(QTest::qWaitFor([&] { return answeredPings() >= 2; }, 4 * keepAliveSeconds * 1000),
             qPrintable(log.messages().join('\n')));
    QVERIFY(publisher.isConnected());
    QCOMPARE(connections.count(), 1);
    publisher.publishReading(readingTime(0), 1.5);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(1), deliveryTimeoutMs);
}

// Nothing listens: every attempt fails at once and goes to the diagnostics, the log says so at once and then at
// most once per interval.
void TestMqttPublisher::failureLogRepeatsAtMostOncePerInterval()
{
    constexpr int intervalMs = 2500;
    MqttBroker broker;
    LogCapture diagnostics;
    MqttPublisher publisher(urlOf(broker), QStringLiteral("H8"));
    publisher.setFailureLogInterval(intervalMs);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> loggedAt;
    QStringList messages;
    connect(&publisher, &MqttPublisher::logMessage, this, [&](const QString &text) {
        loggedAt << clock.elapsed();
        messages << text;
    });
    QString error;
    QVERIFY2(publisher.start(&error), qPrintable(error));
    publisher.publishReading(readingTime(0), 1.5);
    QVERIFY(QTest::qWaitFor([&messages] { return messages.size() >= 3; }, 4 * deliveryTimeoutMs));

    const int attempts = diagnostics.messages().filter(QStringLiteral("connecting to 127.0.0.1:")).size();
    QVERIFY2(attempts > messages.size(), qPrintable(diagnostics.messages().join('\n')));
    const QString place = QStringLiteral("127.0.0.1:%1 (Connection refused)").arg(broker.port());
    QVERIFY2(messages.at(0).startsWith(QStringLiteral("MQTT: cannot reach ") + place), qPrintable(messages.at(0)));
    for (int i = 1; i < messages.size(); ++i) {
        QCOMPARE(messages.at(i), QStringLiteral("MQTT: still cannot reach %1; 1 readings are waiting").arg(place));
        QVERIFY2(loggedAt.at(i) - loggedAt.at(i - 1) >= intervalMs - 5,
                 qPrintable(QStringLiteral("%1 ms apart").arg(loggedAt.at(i) - loggedAt.at(i - 1))));
    }
    QCOMPARE(publisher.pendingReadings(), 1);
}

void TestMqttPublisher::countsAreFinalWhenFinished_data()
{
    QTest::addColumn<bool>("frozen");
    QTest::addColumn<int>("queueLimit");
    QTest::addColumn<int>("pending");
    QTest::newRow("in flight to a frozen broker") << true << 100 << 12;
    QTest::newRow("queued while nothing listens") << false << 5 << 5;
}

// Every reading given is delivered, pending or dropped when finished() comes, and the end says how many did not
// go.
void TestMqttPublisher::countsAreFinalWhenFinished()
{
    QFETCH(bool, frozen);
    QFETCH(int, queueLimit);
    QFETCH(int, pending);
    MqttBroker broker;
    QString error;
    if (frozen)
        QVERIFY2(broker.start(&error), qPrintable(error));
    MqttPublisher publisher(urlOf(broker), QStringLiteral("J9"));
    publisher.setQueueLimit(queueLimit);
    QSignalSpy log(&publisher, &MqttPublisher::logMessage);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    int next = 0;
    if (frozen) {
        QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), deliveryTimeoutMs);
        for (; next < 3; ++next)
            publisher.publishReading(readingTime(next), next);
        QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(3), deliveryTimeoutMs);
        QVERIFY(broker.freeze());
    }
    for (const int last = next + 12; next < last; ++next)
        publisher.publishReading(readingTime(next), next);

    QSignalSpy finished(&publisher, &MqttPublisher::finished);
    publisher.finish(500);
    QVERIFY(finished.wait(deliveryTimeoutMs));
    QCOMPARE(publisher.pendingReadings(), pending);
    QCOMPARE(publisher.deliveredReadings() + publisher.pendingReadings() + publisher.droppedReadings(), qint64(next));
    QCOMPARE(log.last().at(0).toString(), QStringLiteral("MQTT: %1 readings could not be delivered to 127.0.0.1:%2 "
                                                         "before the end")
                                              .arg(pending)
                                              .arg(broker.port()));
}

void TestMqttPublisher::everyStateChangeIsLogged_data()
{
    QTest::addColumn<QString>("broker");
    QTest::addColumn<QString>("path");
    const QString cycle = QStringLiteral("( > waiting to retry > connecting)");
    QTest::newRow("delivers and finishes") << "runs"
                                           << "idle > connecting > connected > closing > ended";
    QTest::newRow("broker restarts") << "restarts"
                                     << "idle > connecting > connected" + cycle + "+ > connected > closing > ended";
    QTest::newRow("nothing listens") << "absent"
                                     << "idle > connecting" + cycle +
                                            "+( > closing > ended| > waiting to retry > ended)";
    QTest::newRow("login refused")
        << "refuses"
        << "idle > connecting( > dropping the link > waiting to retry > connecting)+"
           "( > closing| > dropping the link > closing| > dropping the link > waiting to retry) > ended";
}

// With the diagnostics on, the publisher and each of its links log every change of their state, "from -> to":
// the publisher's path through its states is the one the broker's behaviour calls for, and every link's lines
// join up from its start to its end.
void TestMqttPublisher::everyStateChangeIsLogged()
{
    QFETCH(QString, broker);
    QFETCH(QString, path);
    MqttBroker server;
    QString error;
    MqttUrl url = urlOf(server);
    if (broker == QLatin1String("refuses")) {
        QVERIFY2(server.requirePassword(QStringLiteral("lab"), QStringLiteral("s3cret"), &error), qPrintable(error));
        url.user = QStringLiteral("lab");
    }
    if (broker != QLatin1String("absent"))
        QVERIFY2(server.start(&error), qPrintable(error));
    LogCapture log;
    MqttPublisher publisher(url, QStringLiteral("N3"));
    publisher.setPassword(QStringLiteral("guess"));
    QVERIFY2(publisher.start(&error), qPrintable(error));
    publisher.publishReading(readingTime(0), 1.5);
    const auto logged = [&log](const QString &text) { return log.messages().filter(text).size(); };
    if (broker == QLatin1String("runs") || broker == QLatin1String("restarts"))
        QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(1), deliveryTimeoutMs);
    if (broker == QLatin1String("restarts")) {
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!publisher.isConnected(), deliveryTimeoutMs);
        publisher.publishReading(readingTime(1), 2.5);
        QVERIFY(QTest::qWaitFor([&] { return logged(QStringLiteral("waiting to retry -> connecting")) > 0; },
                                deliveryTimeoutMs));
        QVERIFY2(server.start(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.deliveredReadings(), qint64(2), deliveryTimeoutMs);
    } else if (broker != QLatin1String("runs")) {
        QVERIFY(QTest::qWaitFor([&] { return logged(QStringLiteral("waiting to retry -> connecting")) >= 2; },
                                4 * deliveryTimeoutMs));
    }
    QSignalSpy finished(&publisher, &MqttPublisher::finished);
    publisher.finish(broker == QLatin1String("runs") || broker == QLatin1String("restarts") ? deliveryTimeoutMs : 0);
    QVERIFY(finished.wait(deliveryTimeoutMs));

    static const QRegularExpression publisherLine(QStringLiteral("^MQTT publisher thermavik-N3: (.+) -> (.+)$"));
    static const QRegularExpression linkLine(QStringLiteral("^MQTT link (\\d+) of thermavik-N3: (.+) -> (.+)$"));
    QStringList publisherPath;
    QMap<int, QStringList> linkPaths;
    for (const QString &message : log.messages()) {
        QVERIFY2(!message.contains(QStringLiteral("no way from")), qPrintable(message));
        const QRegularExpressionMatch publisherChange = publisherLine.match(message);
        if (publisherChange.hasMatch()) {
            if (publisherPath.isEmpty())
                publisherPath << publisherChange.captured(1);
            QCOMPARE(publisherChange.captured(1), publisherPath.last());
            publisherPath << publisherChange.captured(2);
        }
        const QRegularExpressionMatch linkChange = linkLine.match(message);
        if (linkChange.hasMatch()) {
            QStringList &linkPath = linkPaths[linkChange.captured(1).toInt()];
            if (linkPath.isEmpty())
                linkPath << linkChange.captured(2);
            QCOMPARE(linkChange.captured(2), linkPath.last());
            linkPath << linkChange.captured(3);
        }
    }
    const QString walked = publisherPath.join(QStringLiteral(" > "));
    QVERIFY2(QRegularExpression(QStringLiteral("^%1$").arg(path)).match(walked).hasMatch(), qPrintable(walked));
    // One link per attempt, each from the start of a connection to its end.
    QCOMPARE(linkPaths.size(), publisherPath.count(QStringLiteral("connecting")));
    for (const QStringList &linkPath : qAsConst(linkPaths)) {
        QCOMPARE(linkPath.first(), QStringLiteral("resolving"));
        QCOMPARE(linkPath.last(), QStringLiteral("ended"));
    }
}

QTEST_MAIN(TestMqttPublisher)
#include "tst_mqtt_publisher.moc"
