// thermavik-cli record --mqtt end to end: the tool as a separate process against a real thermavik-sim, a real
// mosquitto broker (restarted with readings in flight, unreachable, refusing the login) and a real subscriber.
// What the subscriber received is compared with the file, and the file with what the instrument sent (its trace).
#include "cliprocess.h"
#include "mqttbroker.h"
#include "recordinglines.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int stepTimeoutMs = 15000;
constexpr int restartCount = 3;
// Readings the instrument sends while the broker is frozen: the tool has them in flight when the broker goes.
constexpr int frozenReadings = 15;
// Readings the instrument sends while no broker runs: the tool queues them.
constexpr int brokerlessReadings = 5;
const QString temperatureTopic = QStringLiteral("lab/SIM00001/temperature");

// The readings the tool holds unacknowledged by its latest health line (--quiet), read from what it wrote to
// standard error so far (collected in *err); -1 before the first.
int lastQueued(QProcess &tool, QByteArray *err)
{
    static const QRegularExpression queued(QStringLiteral(", (\\d+) queued for the broker, 0 dropped"));
    *err += tool.readAllStandardError();
    int count = -1;
    for (auto it = queued.globalMatch(QString::fromUtf8(*err)); it.hasNext();)
        count = it.next().captured(1).toInt();
    return count;
}

} // namespace

class TestCliMqtt : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readingsStayInOrderAcrossBrokerRestarts();
    void readingsInFlightAtTheEndAreUndelivered();
    void brokerFailureIsLoggedAndRetried_data();
    void brokerFailureIsLoggedAndRetried();
    void passwordNeedsAUser_data();
    void passwordNeedsAUser();

private:
    QString path(const QString &name) const { return workDir->filePath(name); }
    // A simulator sending a reading every 100 ms, each with its own value.
    bool startSimulator();
    int rowsOf(const QString &file) const { return recordedLines(file, true).size(); }
    // Starts the broker, a subscriber to the readings, a simulator and the tool recording to file and
    // publishing, with a health line (readings held unacknowledged) every 0.3 s; true once readings arrive.
    bool startPublishing(MqttBroker &broker, MqttSubscriber &subscriber, const QString &file,
                         std::unique_ptr<QProcess> *tool);

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SimulatorProcess> unit;
};

void TestCliMqtt::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
}

void TestCliMqtt::cleanup()
{
    unit.reset();
    workDir.reset();
}

bool TestCliMqtt::startSimulator()
{
    unit = std::make_unique<SimulatorProcess>();
    QString error;
    const bool started = unit->start(path(QStringLiteral("trace.txt")),
                                     {QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--noise"),
                                      QStringLiteral("0.5"), QStringLiteral("--seed"), QStringLiteral("1"),
                                      QStringLiteral("--time-constant"), QStringLiteral("0")},
                                     &error);
    if (!started)
        qWarning() << "the simulator did not start:" << error;
    return started;
}

bool TestCliMqtt::startPublishing(MqttBroker &broker, MqttSubscriber &subscriber, const QString &file,
                                  std::unique_ptr<QProcess> *tool)
{
    QString error;
    if (!broker.start(&error) || !subscriber.start(broker, temperatureTopic, &error)) {
        qWarning() << error;
        return false;
    }
    if (!startSimulator())
        return false;
    *tool = startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                      QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("--health-interval"),
                      QStringLiteral("0.3"), QStringLiteral("--mqtt"), broker.url(QStringLiteral("lab"))});
    return subscriber.waitFor(temperatureTopic, 5, stepTimeoutMs);
}

// The broker freezes while the tool publishes, so that readings are in flight, then ends (a clean SIGTERM) and
// starts again on its port, three times. It keeps the subscriber's session across its restarts (persistence on),
// so that the subscriber misses nothing that reaches a broker while it reconnects; the tool's session is a clean
// one, so that a reading in flight when the broker ended reaches the subscriber only if the tool sends it again.
void TestCliMqtt::readingsStayInOrderAcrossBrokerRestarts()
{
    MqttBroker broker;
    MqttSubscriber subscriber;
    const QString file = path(QStringLiteral("restarts.csv"));
    std::unique_ptr<QProcess> tool;
    QVERIFY(startPublishing(broker, subscriber, file, &tool));
    QString error;
    const auto received = [&subscriber] { return firstArrivals(subscriber.payloads(temperatureTopic)).size(); };
    QByteArray err;

    QStringList heldAtStops;
    QElapsedTimer clock;
    clock.start();
    for (int restart = 1; restart <= restartCount; ++restart) {
        QVERIFY(broker.freeze());
        // The tool goes on recording; what it sent since waits for an acknowledgement that cannot come.
        QTRY_VERIFY2_WITH_TIMEOUT(lastQueued(*tool, &err) >= frozenReadings, err.right(2000).constData(),
                                  stepTimeoutMs);
        heldAtStops << QString::number(lastQueued(*tool, &err));
        broker.stop();
        const int rowsAtStop = rowsOf(file);
        QTRY_VERIFY_WITH_TIMEOUT(rowsOf(file) >= rowsAtStop + brokerlessReadings, stepTimeoutMs);
        QVERIFY2(broker.start(&error), qPrintable(error));
        const int rowsAtStart = rowsOf(file);
        QTRY_VERIFY_WITH_TIMEOUT(received() >= rowsAtStart, stepTimeoutMs);
    }
    const qint64 restartsMs = clock.elapsed();

    QCOMPARE(::kill(pid_t(tool->processId()), SIGINT), 0);
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    err += result.err;
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(err.count("reachable again"), restartCount);
    const QList<QStringList> rows = recordedLines(file, true);
    const QJsonObject summary = jsonLine(result.lines().last());
    QCOMPARE(summary.value(QStringLiteral("readings")).toInt(), rows.size());
    QCOMPARE(summary.value(QStringLiteral("published")).toInt(), rows.size());
    QCOMPARE(summary.value(QStringLiteral("undelivered")).toInt(), 0);
    QCOMPARE(summary.value(QStringLiteral("dropped")).toInt(), 0);

    // The file holds what the instrument sent, one after another, nothing left out.
    QStringList recorded;
    QStringList kelvins;
    for (const QStringList &row : rows) {
        recorded << readingKey(row.at(0), row.at(2).toDouble());
        kelvins << row.at(2);
    }
    QVERIFY2(runIn(kelvins, unit->sentReadings()) >= 0, qPrintable(readFile(unit->tracePath())));

    // Every reading reached the subscriber, first in the file's order; repeats (QoS 1 sends a reading again
    // when its acknowledgement was lost) are counted, not hidden.
    QTRY_VERIFY_WITH_TIMEOUT(received() >= rows.size(), stepTimeoutMs);
    int repeats = 0;
    QCOMPARE(firstArrivals(subscriber.payloads(temperatureTopic), &repeats), recorded);
    qInfo("%d readings, %d repeats, %d broker restarts in %lld ms, unacknowledged readings at each: %s",
          int(rows.size()), repeats, restartCount, restartsMs, qPrintable(heldAtStops.join(QStringLiteral(", "))));
}

// The broker freezes while the tool publishes, and the tool is ended: what the broker acknowledged is
// published, the rest undelivered, and together they are every reading of the file.
void TestCliMqtt::readingsInFlightAtTheEndAreUndelivered()
{
    MqttBroker broker;
    MqttSubscriber subscriber;
    const QString file = path(QStringLiteral("frozen.csv"));
    std::unique_ptr<QProcess> tool;
    QVERIFY(startPublishing(broker, subscriber, file, &tool));
    QVERIFY(broker.freeze());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(lastQueued(*tool, &err) >= frozenReadings, stepTimeoutMs);

    QCOMPARE(::kill(pid_t(tool->processId()), SIGINT), 0);
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    err += result.err;
    QCOMPARE(result.exitCode, 1);
    const QJsonObject summary = jsonLine(result.lines().last());
    QCOMPARE(summary.value(QStringLiteral("ok")).toBool(true), false);
    const QList<QStringList> rows = recordedLines(file, true);
    QStringList kelvins;
    for (const QStringList &row : rows)
        kelvins << row.value(2);
    QVERIFY2(runIn(kelvins, unit->sentReadings()) >= 0, qPrintable(kelvins.join(QLatin1Char(' '))));
    const int published = summary.value(QStringLiteral("published")).toInt();
    const int undelivered = summary.value(QStringLiteral("undelivered")).toInt();
    QCOMPARE(summary.value(QStringLiteral("readings")).toInt(), rows.size());
    QVERIFY2(undelivered >= frozenReadings, qPrintable(QString::number(undelivered)));
    QVERIFY(published >= 5);
    QCOMPARE(published + undelivered, rows.size());
    QVERIFY2(err.contains(QStringLiteral("MQTT: %1 readings could not be delivered").arg(undelivered).toUtf8()),
             err.constData());
}

void TestCliMqtt::brokerFailureIsLoggedAndRetried_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("saidAgain");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown host") << "unknown host"
                                  << "cannot reach"
                                  << "still cannot reach"
                                  << "(host not found: ";
    QTest::newRow("nothing listens") << "nothing listens"
                                     << "cannot reach"
                                     << "still cannot reach"
                                     << "(Connection refused)";
    // The broker was reached: it refused.
    QTest::newRow("login refused") << "login refused"
                                   << "127.0.0.1:PORT refused the login of lab"
                                   << "still refuses the login"
                                   << "(not authorised, reason code 5)";
    QTest::newRow("untrusted certificate") << "untrusted certificate"
                                           << "cannot reach"
                                           << "still cannot reach"
                                           << "(TLS failure: ";
}

// The failure is logged at once with its reason and retried; its log does not repeat within a minute, and the
// readings stay pending.
void TestCliMqtt::brokerFailureIsLoggedAndRetried()
{
    QFETCH(QString, failure);
    QFETCH(QString, said);
    QFETCH(QString, saidAgain);
    QFETCH(QString, reason);
    MqttBroker broker;
    QString error;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("thermavik.mqtt.debug=true"));
    QString url = broker.url();
    if (failure == QLatin1String("unknown host")) {
        url = QStringLiteral("mqtt://broker.invalid");
    } else if (failure == QLatin1String("login refused")) {
        QVERIFY2(broker.requirePassword(QStringLiteral("lab"), QStringLiteral("s3cret"), &error), qPrintable(error));
        url = QStringLiteral("mqtt://lab@127.0.0.1:%1").arg(broker.port());
        environment.insert(QLatin1String("THERMAVIK_MQTT_PASSWORD"), QStringLiteral("guess"));
    } else if (failure == QLatin1String("untrusted certificate")) {
        // The throw-away authority of the broker's certificate is none of the system's.
        QVERIFY2(broker.addTlsListener(&error), qPrintable(error));
        url = QStringLiteral("mqtts://127.0.0.1:%1").arg(broker.tlsPort());
    }
    if (failure != QLatin1String("nothing listens") && failure != QLatin1String("unknown host"))
        QVERIFY2(broker.start(&error), qPrintable(error));
    QVERIFY(startSimulator());
    const QString file = path(QStringLiteral("unpublished.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("--mqtt"), url},
                 environment);
    // The diagnostics name every attempt.
    QByteArray err;
    const auto attempts = [&] {
        err += tool->readAllStandardError();
        return err.count("connecting to ");
    };
    QVERIFY2(QTest::qWaitFor([&] { return attempts() >= 3 || tool->state() == QProcess::NotRunning; }, stepTimeoutMs) &&
                 attempts() >= 3,
             err.constData());
    QVERIFY(rowsOf(file) > 0);

    QCOMPARE(::kill(pid_t(tool->processId()), SIGINT), 0);
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    err += result.err;
    // Said once, with its reason, before the second attempt.
    const QByteArray first =
        ": MQTT: " + said.replace(QLatin1String("PORT"), QString::number(broker.port())).toUtf8() + ' ';
    const int logged = err.indexOf(first);
    QVERIFY2(logged >= 0 && err.count(first) == 1 && !err.contains(saidAgain.toUtf8()), err.constData());
    QVERIFY2(err.indexOf('\n', logged) > logged &&
                 err.mid(logged, err.indexOf('\n', logged) - logged).contains(reason.toUtf8()),
             err.constData());
    QVERIFY2(logged < err.indexOf("connecting to ", err.indexOf("connecting to ") + 1), err.constData());

    // Not delivered is a failure; the file is complete all the same.
    QCOMPARE(result.exitCode, 1);
    const QJsonObject summary = jsonLine(result.lines().last());
    QCOMPARE(summary.value(QStringLiteral("ok")).toBool(true), false);
    const QList<QStringList> lines = recordedLines(file, true);
    const int rows = lines.size();
    QStringList kelvins;
    for (const QStringList &row : lines)
        kelvins << row.value(2);
    QVERIFY2(runIn(kelvins, unit->sentReadings()) >= 0, qPrintable(kelvins.join(QLatin1Char(' '))));
    QCOMPARE(summary.value(QStringLiteral("readings")).toInt(), rows);
    QCOMPARE(summary.value(QStringLiteral("published")).toInt(), 0);
    QCOMPARE(summary.value(QStringLiteral("undelivered")).toInt(), rows);
    QCOMPARE(summary.value(QStringLiteral("dropped")).toInt(), 0);
    QVERIFY2(err.contains(QStringLiteral("MQTT: %1 readings could not be delivered").arg(rows).toUtf8()),
             err.constData());
}

void TestCliMqtt::passwordNeedsAUser_data()
{
    QTest::addColumn<QStringList>("mqtt");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("with --mqtt and no user") << QStringList{"--mqtt", "mqtt://127.0.0.1:1883"} << 2;
    // Without a broker the variable means nothing.
    QTest::newRow("without --mqtt") << QStringList() << 0;
}

void TestCliMqtt::passwordNeedsAUser()
{
    QFETCH(QStringList, mqtt);
    QFETCH(int, exitCode);
    QVERIFY(startSimulator());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("THERMAVIK_MQTT_PASSWORD"), QStringLiteral("s3cret"));
    const QString file = path(QStringLiteral("x.csv"));
    const CliResult result = runCli(QStringList{QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"),
                                                file, QStringLiteral("--count"), QStringLiteral("2")} +
                                        mqtt,
                                    stepTimeoutMs, QByteArray(), environment);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 2) {
        QVERIFY2(result.err.contains("THERMAVIK_MQTT_PASSWORD holds a password, but the MQTT URL names no user"),
                 result.err.constData());
        // Refused before any port was opened.
        QVERIFY(!readFile(unit->tracePath()).contains("peer opened"));
        QVERIFY(!QFile::exists(file));
    } else {
        QCOMPARE(result.lines().last(), unit->portPath().toUtf8() + ": 2 readings in " + file.toUtf8());
    }
}

QTEST_MAIN(TestCliMqtt)
#include "tst_cli_mqtt.moc"
