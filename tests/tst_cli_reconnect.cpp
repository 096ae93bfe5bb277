// thermavik-cli record when its port goes away: it waits, takes the same instrument back wherever its link points
// then, carries on in the same file and tells the broker, refuses another instrument, gives up after
// --reconnect-timeout, and waits for a port that is not there yet. A terminal that takes the lost number is never
// touched. Real simulators that are unplugged and come back, a real broker, and recordings compared with what the
// instrument sent (its trace).
#include "cliprocess.h"
#include "foreignterminal.h"
#include "mqttbroker.h"
#include "recordedrows.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int stepTimeoutMs = 20000;
constexpr int runTimeoutMs = 60000;
const QStringList steadyReadings =
    steadyCoolingOptions() + QStringList{QStringLiteral("--period"), QStringLiteral("100")};

// The readings the instrument sent before the first trace entry "# <event>".
QStringList sentBefore(const SimulatorProcess &simulator, const QByteArray &event)
{
    QStringList readings;
    for (const QByteArray &line : readFile(simulator.tracePath()).split('\n')) {
        if (line == "# " + event)
            break;
        if (line.startsWith("> *T = "))
            readings << QString::fromLatin1(line.mid(7, line.indexOf(" K") - 7));
    }
    return readings;
}

// Gaps between consecutive rows of at least minimumSeconds; -1 when the clock ever went back.
int gapsOfAtLeast(const QVector<RecordingRow> &rows, double minimumSeconds)
{
    int gaps = 0;
    for (int i = 1; i < rows.size(); ++i) {
        const double step = rows.at(i).seconds - rows.at(i - 1).seconds;
        if (step < 0)
            return -1;
        if (step >= minimumSeconds)
            ++gaps;
    }
    return gaps;
}

} // namespace

class TestCliReconnect : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordsThroughTwoUnplugs();
    void anotherInstrumentIsRefused();
    void missingPortIsAwaited();
    void missingPortTimesOut();
    void terminalThatTookTheNumberIsLeftAlone_data();
    void terminalThatTookTheNumberIsLeftAlone();
    void verboseLogsTheRecordingsMoves_data();
    void verboseLogsTheRecordingsMoves();

private:
    // A simulator behind link() (or, withLink false, known by its terminal's name only), announced as the
    // environment says.
    SimulatorProcess *startSimulator(const QStringList &options, bool withLink = true,
                                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    QString path(const QString &name) const { return workDir->filePath(name); }
    QString link() const { return path(QStringLiteral("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0")); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestCliReconnect::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void TestCliReconnect::cleanup()
{
    simulators.clear();
    workDir.reset();
}

SimulatorProcess *TestCliReconnect::startSimulator(const QStringList &options, bool withLink,
                                                   const QProcessEnvironment &environment)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    simulator->process().setProcessEnvironment(environment);
    QString error;
    const QString trace = path(QStringLiteral("trace-%1.txt").arg(simulators.size() + 1));
    const QStringList linked = withLink ? QStringList{QStringLiteral("--link"), link()} : QStringList();
    if (!simulator->start(trace, linked + options, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

// Two unplugs, each time on a new terminal behind the same link: one file holds every reading the instrument sent
// while connected, its clock runs on through both gaps, and the broker hears of each absence.
void TestCliReconnect::recordsThroughTwoUnplugs()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    const QString statusTopic = QStringLiteral("lab/SIM00001/status");
    QVERIFY2(subscriber.start(broker, statusTopic, &error), qPrintable(error));
    SimulatorProcess *unit =
        startSimulator(steadyReadings + QStringList{QStringLiteral("--fault"), QStringLiteral("unplug-after=2:2")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("soak.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), link(), QStringLiteral("--output"), file, QStringLiteral("--json"),
                  QStringLiteral("--quiet"), QStringLiteral("--mqtt"), broker.url(QStringLiteral("lab"))});
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "back after", stepTimeoutMs), err.constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     err += tool->readAllStandardError();
                     return err.count("back after") >= 2 || tool->state() == QProcess::NotRunning;
                 },
                 stepTimeoutMs),
             err.constData());
    QCOMPARE(err.count("back after"), 2);
    // Readings after the second return reach the file too.
    const int rowsBack = recordingRows(file).size();
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= rowsBack + 3, stepTimeoutMs);
    const CliResult result = interrupt(*tool, err, runTimeoutMs);

    QCOMPARE(result.exitCode, 0);
    const QJsonObject object = summary(result);
    QVERIFY2(object.value(QStringLiteral("ok")).toBool(), result.out.constData());
    QCOMPARE(object.value(QStringLiteral("lost")).toInt(), 2);
    QCOMPARE(result.err.count("port lost: device disconnected; waiting for it to come back"), 2);
    QVERIFY(QRegularExpression(
                QStringLiteral("%1: back after \\d+(\\.\\d+)? s away\\n").arg(QRegularExpression::escape(link())))
                .match(QString::fromUtf8(result.err))
                .hasMatch());
    QCOMPARE(readFile(unit->tracePath()).count("# plugged in again on "), 2);

    // One file, one header, every reading sent while connected, in order, and none twice.
    QCOMPARE(readFile(file).count("\"Timestamp\""), 1);
    const QVector<RecordingRow> rows = recordingRows(file);
    const QStringList recorded = kelvinsOf(rows);
    QCOMPARE(recorded.size(), int(object.value(QStringLiteral("readings")).toInt()));
    const QStringList sent = unit->sentReadings();
    const int first = runIn(recorded, sent);
    QVERIFY2(first >= 0, qPrintable(recorded.join(' ') + " | " + sent.join(' ')));
    // At most the reading that beat the first identification reply is missing at the start.
    QVERIFY2(first <= 1, qPrintable(QString::number(first)));
    // The clock runs on from the recording's start: both absences show as gaps, never as a new start.
    QCOMPARE(gapsOfAtLeast(rows, 1.5), 2);

    QTRY_COMPARE_WITH_TIMEOUT(
        subscriber.payloads(statusTopic),
        (QList<QByteArray>{"online", "disconnected", "online", "disconnected", "online", "offline"}), stepTimeoutMs);
}

// Another instrument answers behind the link: said once, nothing of it recorded, and the wait ends with
// --reconnect-timeout in exit status 1.
void TestCliReconnect::anotherInstrumentIsRefused()
{
    SimulatorProcess *unit = startSimulator(
        steadyReadings + QStringList{QStringLiteral("--fault"), QStringLiteral("unplug-after=1.5:1:OTHER77")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("refused.csv"));
    const CliResult result =
        runCli({QStringLiteral("record"), link(), QStringLiteral("--output"), file, QStringLiteral("--json"),
                QStringLiteral("--quiet"), QStringLiteral("--reconnect-timeout"), QStringLiteral("6")},
               runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QVERIFY2(object.value(QStringLiteral("error"))
                 .toString()
                 .contains(QStringLiteral("the port did not come back within 6 s")),
             result.out.constData());
    // The other instrument was there, and asked who it is, more than once: it is told once all the same.
    QVERIFY(readFile(unit->tracePath()).count("# plugged in again on ") >= 2);
    QCOMPARE(result.err.count("another instrument (serial number OTHER77) answered on " + link().toUtf8()), 1);
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QVERIFY(!recorded.isEmpty());
    const QStringList beforeUnplug = sentBefore(*unit, "unplugged");
    QVERIFY2(runIn(recorded, beforeUnplug) >= 0, qPrintable(recorded.join(' ')));
    QVERIFY(recorded.last() == beforeUnplug.last());
}

// An adapter not there yet when the tool starts is waited for, and recorded once it appears.
void TestCliReconnect::missingPortIsAwaited()
{
    const QString file = path(QStringLiteral("late.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), link(), QStringLiteral("--output"), file, QStringLiteral("--json"),
                  QStringLiteral("--count"), QStringLiteral("5")});
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "no such port yet; waiting for it to appear", stepTimeoutMs), err.constData());
    SimulatorProcess *unit = startSimulator(steadyReadings);
    QVERIFY(unit);
    CliResult result = finishCli(*tool, runTimeoutMs);
    result.err.prepend(err);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(link().toUtf8() + ": appeared after "), result.err.constData());
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QCOMPARE(recorded.size(), 5);
    QVERIFY(runIn(recorded, unit->sentReadings()) >= 0);
}

void TestCliReconnect::missingPortTimesOut()
{
    const CliResult result =
        runCli({QStringLiteral("record"), link(), QStringLiteral("--output"), path(QStringLiteral("never.csv")),
                QStringLiteral("--json"), QStringLiteral("--reconnect-timeout"), QStringLiteral("1.5")},
               runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(summary(result).value(QStringLiteral("error")).toString(),
             QStringLiteral("the port did not appear within 1.5 s"));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("never.csv"))));
}

void TestCliReconnect::terminalThatTookTheNumberIsLeftAlone_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("an announced simulator comes back elsewhere") << true;
    QTest::newRow("a terminal nobody announced") << false;
}

// The tool records a simulator by its terminal's name; the simulator is unplugged and a terminal of the test's own
// takes the number. That terminal gets no byte and keeps its settings. An announced simulator is found again on
// its new terminal and recorded on into the same file; an unannounced one is not looked for, and the tool says why.
void TestCliReconnect::terminalThatTookTheNumberIsLeftAlone()
{
    QFETCH(bool, announced);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!announced)
        environment.insert(QStringLiteral("THERMAVIK_SIMULATOR_DIR"), path(QStringLiteral("elsewhere")));
    SimulatorProcess *unit =
        startSimulator(steadyReadings + QStringList{QStringLiteral("--fault"), QStringLiteral("unplug-after=2:2")},
                       false, environment);
    QVERIFY(unit);
    const QString lostNumber = unit->portPath();
    const QString file = path(QStringLiteral("terminal.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), lostNumber, QStringLiteral("--output"), file, QStringLiteral("--json"),
                  QStringLiteral("--quiet"), QStringLiteral("--reconnect-timeout"), QStringLiteral("6")});
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "port lost", stepTimeoutMs), err.constData());
    ForeignTerminal foreign;
    if (!foreign.takeName(lostNumber)) {
        interrupt(*tool, err, runTimeoutMs);
        QSKIP("another program took the lost terminal's number first");
    }

    const QByteArray lostLine = lostNumber.toUtf8() + ": port lost: device disconnected; ";
    if (announced) {
        QVERIFY2(waitForError(*tool, &err, "back after", stepTimeoutMs), err.constData());
        const int rowsBack = recordingRows(file).size();
        QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= rowsBack + 3, stepTimeoutMs);
        const CliResult result = interrupt(*tool, err, runTimeoutMs);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.contains(lostLine + "waiting for it to come back (a simulator announcing instrument "
                                                "SIM00001)\n"),
                 result.err.constData());
        QVERIFY2(result.err.contains(" away (as " + unit->replugPort().toUtf8() + ")\n"), result.err.constData());
        // One file, every reading the instrument sent while connected, in order, none twice.
        const QStringList recorded = kelvinsOf(recordingRows(file));
        QCOMPARE(recorded.size(), summary(result).value(QStringLiteral("readings")).toInt());
        const int first = runIn(recorded, unit->sentReadings());
        QVERIFY2(first >= 0 && first <= 1, qPrintable(recorded.join(' ') + " | " + unit->sentReadings().join(' ')));
    } else {
        CliResult result = finishCli(*tool, runTimeoutMs);
        result.err.prepend(err);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(lostLine + lostNumber.toUtf8() +
                                     " is not reopened, as another device may be given that name; name a "
                                     "/dev/serial/by-id link to have it reopened\n"),
                 result.err.constData());
        // The simulator came back meanwhile, on another terminal that nothing connects with it.
        QVERIFY(!unit->replugPort().isEmpty());
        QCOMPARE(unit->received().count(QStringLiteral("*idn?")), 1);
        QCOMPARE(kelvinsOf(recordingRows(file)), sentBefore(*unit, "unplugged"));
    }
    QCOMPARE(foreign.received(), QByteArray());
    QVERIFY(foreign.settingsUnchanged());
}

void TestCliReconnect::verboseLogsTheRecordingsMoves_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("unplugged, back, stopped") << true;
    QTest::newRow("stopped while its port is missing") << false;
}

// With --verbose a recording logs every move between its states, and the moves agree with what the tool tells its
// user: the start, a departure for every loss, a return for every "back after", and the end from where it was.
void TestCliReconnect::verboseLogsTheRecordingsMoves()
{
    QFETCH(bool, present);
    if (present)
        QVERIFY(startSimulator(steadyReadings +
                               QStringList{QStringLiteral("--fault"), QStringLiteral("unplug-after=2:2")}));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test runner's logging rules would decide over --verbose.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("--verbose"), QStringLiteral("record"), link(), QStringLiteral("--output"),
                  path(QStringLiteral("moves.csv")), QStringLiteral("--json"), QStringLiteral("--quiet")},
                 environment);
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, present ? "back after" : "no such port yet", stepTimeoutMs), err.constData());
    const CliResult result = interrupt(*tool, err, runTimeoutMs);
    QCOMPARE(result.exitCode, present ? 0 : 1);

    static const QRegularExpression logged(QStringLiteral("thermavik\\.recording: (\\S+): (\\w+ -> \\w+)$"));
    QStringList moves;
    QStringList told{present ? QStringLiteral("waiting -> recording") : QStringLiteral("waiting -> ended")};
    for (const QByteArray &bytes : result.err.split('\n')) {
        const QString line = QString::fromUtf8(bytes);
        const QRegularExpressionMatch match = logged.match(line);
        if (match.hasMatch()) {
            QCOMPARE(match.captured(1), link());
            moves << match.captured(2);
        } else if (!line.contains(QStringLiteral(" thermavik."))) {
            if (line.contains(link() + QStringLiteral(": port lost: ")))
                told << QStringLiteral("recording -> away");
            else if (line.contains(link() + QStringLiteral(": back after ")))
                told << QStringLiteral("away -> recording");
        }
    }
    if (present) {
        QVERIFY2(told.contains(QStringLiteral("away -> recording")), result.err.constData());
        told << told.last().section(QStringLiteral(" -> "), 1) + QStringLiteral(" -> ending")
             << QStringLiteral("ending -> ended");
        QCOMPARE(summary(result).value(QStringLiteral("lost")).toInt(),
                 told.count(QStringLiteral("recording -> away")));
    }
    QCOMPARE(moves, told);
}

QTEST_GUILESS_MAIN(TestCliReconnect)
#include "tst_cli_reconnect.moc"
