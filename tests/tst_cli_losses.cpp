// thermavik-cli record names every loss: readings dropped from the queue for the broker fail the run, a port still
// lost at the end is named in the summary (text and JSON) without failing a stop the user asked for, the text
// summary shows the counts that are not zero, each broker failure is a warning under journald with its true
// cause, and a folder that cannot be made names its cause. Real tool, simulators, broker and file system; recordings
// are compared with the simulators' traces.
#include "childprocess.h"
#include "cliprocess.h"
#include "mqttbroker.h"
#include "readonlyfolder.h"
#include "recordedrows.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr int stepTimeoutMs = 20000;
constexpr int runTimeoutMs = 60000;
// Readings every 100 ms, each telling where it stands in the trace.
const QStringList steadyReadings =
    steadyCoolingOptions() + QStringList{QStringLiteral("--period"), QStringLiteral("100")};

} // namespace

class TestCliLosses : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void droppedReadingsFail_data();
    void droppedReadingsFail();
    void portLostAtTheEndIsNamed_data();
    void portLostAtTheEndIsNamed();
    void brokerFailuresAreWarnings_data();
    void brokerFailuresAreWarnings();
    void folderThatCannotBeMadeFails_data();
    void folderThatCannotBeMadeFails();

private:
    SimulatorProcess *startSimulator(const QStringList &options) { return simulators.start(options); }
    QString path(const QString &name) const { return workDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> workDir;
    SimulatorSet simulators;
};

void TestCliLosses::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
    simulators.setFolder(workDir->path());
}

void TestCliLosses::cleanup()
{
    simulators.clear();
    workDir.reset();
}

void TestCliLosses::droppedReadingsFail_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// The broker comes late and the queue for it holds 5 readings: the oldest are dropped, and although the later
// readings are delivered, the run fails and names what was dropped, in the summary and in the log.
void TestCliLosses::droppedReadingsFail()
{
    QFETCH(bool, json);
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    // The subscriber's session outlives the broker's stop, so it misses nothing published once it is back.
    MqttSubscriber subscriber;
    const QString topic = QStringLiteral("lab/SIM00001/temperature");
    QVERIFY2(subscriber.start(broker, topic, &error), qPrintable(error));
    broker.stop();
    SimulatorProcess *unit = startSimulator(steadyReadings);
    QVERIFY(unit);
    const QString file = path(QStringLiteral("late.csv"));
    QStringList arguments = {QStringLiteral("record"),
                             unit->portPath(),
                             QStringLiteral("--output"),
                             file,
                             QStringLiteral("--quiet"),
                             QStringLiteral("--mqtt-queue"),
                             QStringLiteral("5"),
                             QStringLiteral("--mqtt"),
                             broker.url(QStringLiteral("lab"))};
    if (json)
        arguments << QStringLiteral("--json");
    const std::unique_ptr<QProcess> tool = startCli(arguments);
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "MQTT: 5 readings are waiting; dropping the oldest", stepTimeoutMs),
             err.constData());
    const int rowsAtDropping = recordingRows(file).size();
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= rowsAtDropping + 10, stepTimeoutMs);
    QVERIFY2(broker.start(&error), qPrintable(error));
    QVERIFY2(waitForError(*tool, &err, "is reachable again", stepTimeoutMs), err.constData());
    const int rowsAtReturn = recordingRows(file).size();
    QTRY_VERIFY_WITH_TIMEOUT(firstArrivals(subscriber.payloads(topic)).size() >= 5 &&
                                 recordingRows(file).size() >= rowsAtReturn + 5,
                             stepTimeoutMs);

    const CliResult result = interrupt(*tool, err, runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QVector<RecordingRow> rows = recordingRows(file);
    const QStringList recorded = kelvinsOf(rows);
    QVERIFY2(runIn(recorded, unit->sentReadings()) >= 0, qPrintable(recorded.join(' ')));
    int readings = -1;
    int published = -1;
    int dropped = -1;
    int undelivered = 0;
    QString reason;
    if (json) {
        const QJsonObject object = summary(result);
        QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
        readings = object.value(QStringLiteral("readings")).toInt();
        published = object.value(QStringLiteral("published")).toInt();
        dropped = object.value(QStringLiteral("dropped")).toInt();
        undelivered = object.value(QStringLiteral("undelivered")).toInt();
        reason = object.value(QStringLiteral("error")).toString();
    } else {
        // Only the counts that are not zero.
        const QRegularExpressionMatch counts =
            QRegularExpression(QStringLiteral("^%1: (\\d+) readings in %2, (\\d+) published; dropped (\\d+)(?:, "
                                              "undelivered (\\d+))?$")
                                   .arg(QRegularExpression::escape(unit->portPath()), QRegularExpression::escape(file)))
                .match(QString::fromUtf8(result.out.trimmed()));
        QVERIFY2(counts.hasMatch(), result.out.constData());
        readings = counts.captured(1).toInt();
        published = counts.captured(2).toInt();
        dropped = counts.captured(3).toInt();
        undelivered = counts.captured(4).toInt();
        const QString failure = QStringLiteral("thermavik-cli: %1: ").arg(unit->portPath());
        const QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n')).filter(failure);
        QCOMPARE(lines.size(), 1);
        reason = lines.first().mid(lines.first().indexOf(failure) + failure.size());
    }
    QCOMPARE(readings, rows.size());
    QVERIFY2(dropped >= 10, qPrintable(QString::number(dropped)));
    QCOMPARE(dropped + published + undelivered, rows.size());
    QVERIFY2(reason.startsWith(
                 QStringLiteral("%1 readings were dropped, the oldest beyond the 5 kept for the broker").arg(dropped)),
             qPrintable(reason));

    // The broker has as many of the file's readings as were published, perhaps some it had not acknowledged yet at
    // the end, and not the first one, the oldest of those dropped while it was away. (Which ones were dropped is
    // the queue's business: one that comes while the limit is all in flight is dropped itself.)
    QSet<QString> fileReadings;
    for (const RecordingRow &row : rows)
        fileReadings.insert(readingKey(row.stamp, row.kelvin.toDouble()));
    const auto arrived = [&] {
        const QStringList readings = firstArrivals(subscriber.payloads(topic));
        return QSet<QString>(readings.cbegin(), readings.cend());
    };
    QTRY_VERIFY_WITH_TIMEOUT(arrived().size() >= published, stepTimeoutMs);
    QVERIFY2(fileReadings.contains(arrived()) && arrived().size() <= published + undelivered &&
                 !arrived().contains(readingKey(rows.first().stamp, rows.first().kelvin.toDouble())),
             qPrintable(firstArrivals(subscriber.payloads(topic)).join(QLatin1Char(','))));
}

void TestCliLosses::portLostAtTheEndIsNamed_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// The instrument goes and does not come back; the user stops the recording: exit status 0, as the stop was asked
// for, and the summary says the port was not there at the end and since when. The text names the loss and none
// of the counts that stayed 0.
void TestCliLosses::portLostAtTheEndIsNamed()
{
    QFETCH(bool, json);
    const QString link = path(QStringLiteral("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"));
    SimulatorProcess *unit =
        startSimulator(steadyReadings + QStringList{QStringLiteral("--link"), link, QStringLiteral("--fault"),
                                                    QStringLiteral("vanish-after=1.5")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("gone.csv"));
    QStringList arguments = {QStringLiteral("record"), link, QStringLiteral("--output"), file,
                             QStringLiteral("--quiet")};
    if (json)
        arguments << QStringLiteral("--json");
    const std::unique_ptr<QProcess> tool = startCli(arguments);
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "port lost: ", stepTimeoutMs), err.constData());
    const QDateTime told = QDateTime::currentDateTime();
    const CliResult result = interrupt(*tool, err, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);

    const QVector<RecordingRow> rows = recordingRows(file);
    const QStringList recorded = kelvinsOf(rows);
    QVERIFY(!recorded.isEmpty());
    QVERIFY2(runIn(recorded, unit->sentReadings()) >= 0, qPrintable(recorded.join(' ')));
    QCOMPARE(recorded.last(), unit->sentReadings().last());
    const QDateTime lastReading = QDateTime::fromString(rows.last().stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY(lastReading.isValid());
    QDateTime lostAt;
    if (json) {
        const QJsonObject object = summary(result);
        QCOMPARE(object.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(object.value(QStringLiteral("connected")).toBool(true), false);
        QCOMPARE(object.value(QStringLiteral("lost")).toInt(), 1);
        QCOMPARE(object.value(QStringLiteral("readings")).toInt(), rows.size());
        lostAt = QDateTime::fromString(object.value(QStringLiteral("lostAt")).toString(), Qt::ISODateWithMs);
    } else {
        const QRegularExpression line(
            QStringLiteral("^%1: %2 readings in %3; lost 1; not connected at the end \\(lost at "
                           "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\)$")
                .arg(QRegularExpression::escape(link))
                .arg(rows.size())
                .arg(QRegularExpression::escape(file)));
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(result.out.trimmed()));
        QVERIFY2(match.hasMatch(), result.out.constData());
        lostAt = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        // The text has whole seconds.
        lostAt = lostAt.addMSecs(999);
    }
    // The port went after its last reading and before the tool said so.
    QVERIFY2(lostAt.isValid() && lostAt >= lastReading && lostAt <= told.addMSecs(999),
             qPrintable(lostAt.toString(Qt::ISODateWithMs) + " " + lastReading.toString(Qt::ISODateWithMs)));
}

void TestCliLosses::brokerFailuresAreWarnings_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing listens") << "nothing listens"
                                     << "MQTT: cannot reach 127.0.0.1:PORT (Connection refused); keeping up to 36000 "
                                        "readings until it is back";
    QTest::newRow("wrong password") << "wrong password"
                                    << "MQTT: 127.0.0.1:PORT refused the login of lab (not authorised, reason code 5); "
                                       "keeping up to 36000 readings and trying again";
    QTest::newRow("no password") << "no password"
                                 << "MQTT: 127.0.0.1:PORT refused the login of lab (not authorised, reason code 5; no "
                                    "password given: THERMAVIK_MQTT_PASSWORD is not set); keeping up to 36000 readings "
                                    "and trying again";
    QTest::newRow("frozen broker") << "frozen broker"
                                   << "MQTT: cannot reach 127.0.0.1:PORT (the broker stopped answering); keeping up to "
                                      "36000 readings until it is back";
    QTest::newRow("queue full") << "queue full"
                                << "MQTT: 3 readings are waiting; dropping the oldest";
}

// Under journald each broker failure is a warning (<4>), with its true cause: a refused login never reads as an
// unreachable broker, and a broker that stopped answering says so. Nothing about the broker is a mere notice
// until it is back.
void TestCliLosses::brokerFailuresAreWarnings()
{
    QFETCH(QString, failure);
    QFETCH(QString, message);
    MqttBroker broker;
    QString error;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("THERMAVIK_MQTT_PASSWORD"));
    QString url = broker.url(QStringLiteral("lab"));
    QStringList options;
    if (failure.endsWith(QLatin1String("password"))) {
        QVERIFY2(broker.requirePassword(QStringLiteral("lab"), QStringLiteral("s3cret"), &error), qPrintable(error));
        url = QStringLiteral("mqtt://lab@127.0.0.1:%1/lab").arg(broker.port());
        if (failure == QLatin1String("wrong password"))
            environment.insert(QStringLiteral("THERMAVIK_MQTT_PASSWORD"), QStringLiteral("guess"));
    } else if (failure == QLatin1String("queue full")) {
        options << QStringLiteral("--mqtt-queue") << QStringLiteral("3");
    } else if (failure == QLatin1String("frozen broker")) {
        // The least keep-alive the client takes, so that the wait for its end is short.
        options << QStringLiteral("--mqtt-keep-alive") << QStringLiteral("5");
    }
    const bool brokerRuns = failure != QLatin1String("nothing listens") && failure != QLatin1String("queue full");
    if (brokerRuns)
        QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    const QString topic = QStringLiteral("lab/SIM00001/temperature");
    if (failure == QLatin1String("frozen broker"))
        QVERIFY2(subscriber.start(broker, topic, &error), qPrintable(error));
    SimulatorProcess *unit = startSimulator(steadyReadings);
    QVERIFY(unit);
    const std::unique_ptr<QProcess> tool = startCliUnderJournal(
        QStringList{QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"),
                    path(QStringLiteral("journal.csv")), QStringLiteral("--quiet"), QStringLiteral("--mqtt"), url} +
            options,
        environment);
    if (failure == QLatin1String("frozen broker")) {
        QVERIFY(subscriber.waitFor(topic, 3, stepTimeoutMs));
        QVERIFY(broker.freeze());
    }
    message.replace(QLatin1String("PORT"), QString::number(broker.port()));
    const QByteArray expected = "<4>" + unit->portPath().toUtf8() + ": " + message.toUtf8() + '\n';
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, expected, stepTimeoutMs), err.constData());
    const CliResult result = interrupt(*tool, err, runTimeoutMs);
    broker.stop();

    // Every line has a priority, and nothing about the broker is below a warning but its return.
    for (const QByteArray &line : result.err.split('\n')) {
        if (line.isEmpty())
            continue;
        QVERIFY2(QRegularExpression(QStringLiteral("^<[345]>")).match(QString::fromUtf8(line)).hasMatch(),
                 line.constData());
        if (line.contains(": MQTT: ") && !line.contains("reachable again"))
            QVERIFY2(line.startsWith("<4>"), line.constData());
    }
    if (failure.endsWith(QLatin1String("password")))
        QVERIFY2(!result.err.contains("cannot reach"), result.err.constData());
    QVERIFY2(!result.err.contains("Unknown error"), result.err.constData());
}

void TestCliLosses::folderThatCannotBeMadeFails_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("blocked");
    QTest::newRow("a file in the way") << "DIR/plain/run/x.csv"
                                       << "DIR/plain";
    QTest::newRow("in a read-only folder") << "DIR/locked/run/x.csv"
                                           << "DIR/locked/run";
}

// A folder that cannot be made is no usage error: the cause may pass (a disk mounted later), so the exit status is
// 1, which a service restarts after, and the message gives the cause as the system gave it.
void TestCliLosses::folderThatCannotBeMadeFails()
{
    QFETCH(QString, output);
    QFETCH(QString, blocked);
    output.replace(QLatin1String("DIR"), workDir->path());
    blocked.replace(QLatin1String("DIR"), workDir->path());
    QVERIFY(writeFile(path(QStringLiteral("plain")), "a file, not a folder\n"));
    const ReadOnlyFolder locked(path(QStringLiteral("locked")), QStringLiteral("kept.csv"), "kept\n");
    QVERIFY2(locked.isReadOnly(), qPrintable(locked.errorString()));
    // What the system says when the step is made by hand.
    const int made = ::mkdir(QFile::encodeName(blocked).constData(), 0777);
    const int error = errno;
    QVERIFY(made != 0);
    const QString cause = qt_error_string(error == EEXIST ? ENOTDIR : error);
    SimulatorProcess *unit = startSimulator(steadyReadings);
    QVERIFY(unit);

    const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), output,
                                     QStringLiteral("--count"), QStringLiteral("2")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QString folder = QFileInfo(output).path();
    QVERIFY2(
        result.err.contains(QStringLiteral("cannot make the folder %1 (%2: %3)").arg(folder, blocked, cause).toUtf8()),
        result.err.constData());
    QVERIFY(result.out.isEmpty());
    QVERIFY(unit->received().isEmpty());
    QVERIFY(!QFileInfo::exists(folder));
}

QTEST_GUILESS_MAIN(TestCliLosses)
#include "tst_cli_losses.moc"
