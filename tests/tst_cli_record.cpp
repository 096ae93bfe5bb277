// thermavik-cli record as monitoring trusts it: its exit status and summary against what really reached the file
// and the broker, the stale-instrument watchdog, automatic output that is off, its log, appending, the path
// rules and a real --duration. The tool runs as a process against real simulators, a real broker and the real
// file system; recordings are compared with what the simulators sent (their traces), never with the tool's output.
#include "childprocess.h"
#include "cliprocess.h"
#include "mqttbroker.h"
#include "readonlyfolder.h"
#include "recordedrows.h"
#include "recordinglines.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int stepTimeoutMs = 15000;
constexpr int runTimeoutMs = 60000;

// The simulator cools from 300 K with a time constant of 300 s and no noise: every reading differs from the
// one before, and tells the instant the instrument took it.
constexpr double coolingStart = 300.0;
constexpr double coolingTimeConstant = 300.0;
const QStringList cooling = {"--noise",         "0",  "--start-temperature", "300", "--base-temperature", "0",
                             "--time-constant", "300"};

double simulatorSeconds(const QString &kelvin)
{
    return -coolingTimeConstant * std::log(kelvin.toDouble() / coolingStart);
}

} // namespace

class TestCliRecord : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void unwritableTargetFails_data();
    void unwritableTargetFails();
    void folderRemovedDuringTheRunFails();
    void noReadingFails();
    void silentRunAppendingToReadingsFails();
    void undeliveredReadingsFail();
    void workbookWithoutItsTmpIsKept();
    void staleInstrumentIsToldAndPublished();
    void automaticOutputSwitchedOnByPeriod();
    void quietRecordingSaysItIsAlive_data();
    void quietRecordingSaysItIsAlive();
    void appendingReportsTheFileTotal();
    void badPathsAreUsageErrors_data();
    void badPathsAreUsageErrors();
    void missingFolderIsMade();
    void relativePortPathOpens();
    void durationIsInSeconds();

private:
    SimulatorProcess *startSimulator(const QStringList &options = {});
    QString path(const QString &name) const { return workDir->filePath(name); }
    static bool waitForError(QProcess &tool, QByteArray *err, const QByteArray &text, int timeoutMs = stepTimeoutMs)
    {
        return ::waitForError(tool, err, text, timeoutMs);
    }
    static CliResult interrupt(QProcess &tool, const QByteArray &errSoFar)
    {
        return ::interrupt(tool, errSoFar, runTimeoutMs);
    }

    std::unique_ptr<QTemporaryDir> workDir;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestCliRecord::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
}

void TestCliRecord::cleanup()
{
    simulators.clear();
    workDir.reset();
}

SimulatorProcess *TestCliRecord::startSimulator(const QStringList &options)
{
    const int number = int(simulators.size()) + 1;
    auto simulator = std::make_unique<SimulatorProcess>();
    QString error;
    const QStringList serial = {QStringLiteral("--serial"), QStringLiteral("SIM%1").arg(number, 5, 10, QChar('0'))};
    if (!simulator->start(path(QStringLiteral("trace-%1.txt").arg(number)), serial + options, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

void TestCliRecord::unwritableTargetFails_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason");
    // Root may write past permission bits but not into /proc: the start asks the file system, for everyone.
    QTest::newRow("a file under /proc") << "/proc/thermavik-record-test.csv"
                                        << "the folder /proc cannot be written: ";
    QTest::newRow("a read-only folder") << "LOCKED/run.csv"
                                        << "the folder LOCKED cannot be written";
    QTest::newRow("a read-only file") << "LOCKED/kept.csv"
                                      << "LOCKED/kept.csv cannot be written";
}

// Nothing that could not be written ends "ok".
void TestCliRecord::unwritableTargetFails()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    std::unique_ptr<ReadOnlyFolder> locked;
    if (target.startsWith(QLatin1String("LOCKED"))) {
        locked = std::make_unique<ReadOnlyFolder>(path(QStringLiteral("locked")), QStringLiteral("kept.csv"),
                                                  QByteArrayLiteral("kept\r\n"));
        if (!locked->isReadOnly())
            QSKIP(qPrintable(QStringLiteral("no read-only folder here: ") + locked->errorString()));
        target.replace(QLatin1String("LOCKED"), locked->path());
        reason.replace(QLatin1String("LOCKED"), locked->path());
    }
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), target,
                                     QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--json")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QCOMPARE(object.value(QStringLiteral("serial")).toString(), QStringLiteral("SIM00001"));
    QVERIFY2(object.value(QStringLiteral("error")).toString().startsWith(reason),
             qPrintable(object.value(QStringLiteral("error")).toString()));
    QVERIFY(!QFileInfo::exists(target) || locked);
    if (locked)
        QCOMPARE(readFile(locked->filePath()), QByteArray("kept\r\n"));
    if (object.contains(QStringLiteral("unwritten"))) {
        QCOMPARE(object.value(QStringLiteral("readings")).toInt(-1), 0);
        QCOMPARE(object.value(QStringLiteral("unwritten")).toInt(), 3);
        // Told at once, not once per reading.
        QCOMPARE(result.err.count("Cannot open"), 1);
    }
}

// The folder goes away while the tool records: the loss is logged at once and once only, counted, and the run
// ends in failure. What reached the file before is what the instrument sent.
void TestCliRecord::folderRemovedDuringTheRunFails()
{
    SimulatorProcess *unit = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString folder = path(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(folder));
    const QString file = QDir(folder).filePath(QStringLiteral("log.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--json"), QStringLiteral("--quiet")});
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);
    const QStringList before = kelvinsOf(recordingRows(file));
    QVERIFY(QDir(folder).removeRecursively());
    QByteArray err;
    // The tool keeps its file open: the removal is found by the file's name, within a second.
    const QByteArray removed = file.toUtf8() + " was removed while it was recorded to";
    QVERIFY2(waitForError(*tool, &err, removed), err.constData());
    const int sentAtFailure = unit->sentReadings().size();
    QTRY_VERIFY_WITH_TIMEOUT(unit->sentReadings().size() >= sentAtFailure + 3, stepTimeoutMs);
    const CliResult result = interrupt(*tool, err);

    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err.count(removed), 1);
    QCOMPARE(result.err.count("Cannot open"), 0);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QVERIFY(object.value(QStringLiteral("unwritten")).toInt() >= 3);
    QVERIFY2(object.value(QStringLiteral("error")).toString().contains(QStringLiteral("could not be written")),
             qPrintable(object.value(QStringLiteral("error")).toString()));
    QVERIFY(runIn(before, unit->sentReadings()) >= 0);
    // Readings written to the file after its last check went with it: they count as lost, not as written.
    QVERIFY(object.value(QStringLiteral("readings")).toInt() + object.value(QStringLiteral("unwritten")).toInt() >=
            before.size() + 3);
}

// An instrument whose automatic output is off is named at once with the command that turns it on, and a run
// without a single reading fails.
void TestCliRecord::noReadingFails()
{
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString file = path(QStringLiteral("none.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--duration"), QStringLiteral("60"), QStringLiteral("--json")});
    QByteArray err;
    const QByteArray hint = "turn it on with: thermavik-cli set " + unit->portPath().toUtf8() + " rs232:period=500";
    QVERIFY2(waitForError(*tool, &err, hint), err.constData());
    // Told while the recording runs, on the instrument's own answer.
    QCOMPARE(tool->state(), QProcess::Running);
    QVERIFY(err.contains("automatic output is off (rs232:period = 0)"));
    QVERIFY(unit->received().contains(QStringLiteral(":rs232:period?")));
    const CliResult result = interrupt(*tool, err);
    QCOMPARE(result.exitCode, 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QCOMPARE(object.value(QStringLiteral("readings")).toInt(-1), 0);
    QCOMPARE(object.value(QStringLiteral("error")).toString(), QStringLiteral("no reading arrived"));
    QVERIFY(!QFileInfo::exists(file));
}

// A service appends to yesterday's file: its readings there are no reading of this run. A run that got none
// fails, and the file is left as it was.
void TestCliRecord::silentRunAppendingToReadingsFails()
{
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString file = path(QStringLiteral("yesterday.csv"));
    const QByteArray yesterday = "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n"
                                 "\"2026-12-13 09:00:00.000\";0.000;293.150\r\n"
                                 "\"2026-12-13 09:00:00.500\";0.500;293.140\r\n"
                                 "\"2026-12-13 09:00:01.000\";1.000;293.130\r\n";
    QVERIFY(writeFile(file, yesterday));
    const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                                     QStringLiteral("--duration"), QStringLiteral("2"), QStringLiteral("--json")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QCOMPARE(object.value(QStringLiteral("readings")).toInt(-1), 0);
    QCOMPARE(object.value(QStringLiteral("total")).toInt(-1), 3);
    QCOMPARE(object.value(QStringLiteral("error")).toString(), QStringLiteral("no reading arrived"));
    QCOMPARE(readFile(file), yesterday);
}

// Readings the broker never took fail the run: nothing listens at the broker's address.
void TestCliRecord::undeliveredReadingsFail()
{
    PortReservation nobody;
    QVERIFY(nobody.reserveFreePort());
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("kept.csv"));
    const CliResult result =
        runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file, QStringLiteral("--count"),
                QStringLiteral("3"), QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("--mqtt"),
                QStringLiteral("mqtt://127.0.0.1:%1").arg(nobody.port())},
               runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QCOMPARE(object.value(QStringLiteral("readings")).toInt(), 3);
    QCOMPARE(object.value(QStringLiteral("published")).toInt(-1), 0);
    QCOMPARE(object.value(QStringLiteral("undelivered")).toInt(), 3);
    QCOMPARE(object.value(QStringLiteral("error")).toString(),
             QStringLiteral("3 readings were not delivered to the broker"));
    // The file never waits for the broker.
    QCOMPARE(recordingRows(file).size(), 3);
}

// A workbook whose ".tmp" went away is never rebuilt smaller: the next run is refused unless --force.
void TestCliRecord::workbookWithoutItsTmpIsKept()
{
    SimulatorProcess *unit = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString workbook = path(QStringLiteral("a.xlsx"));
    const QStringList record = {
        QStringLiteral("record"), unit->portPath(),          QStringLiteral("--output"), workbook,
        QStringLiteral("--json"), QStringLiteral("--quiet"), QStringLiteral("--count")};
    CliResult result = runCli(record + QStringList{QStringLiteral("5")}, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    const QJsonArray fiveRows = runPythonJson(workbookRowsScript, {workbook}, runTimeoutMs).array();
    QCOMPARE(fiveRows.size(), 6);

    QVERIFY(QFile::remove(workbook + QStringLiteral(".tmp")));
    result = runCli(record + QStringList{QStringLiteral("3")}, runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(
        summary(result)
            .value(QStringLiteral("error"))
            .toString()
            .contains(QStringLiteral("exists without its a.xlsx.tmp, which holds its rows") +
                      QStringLiteral(": a recording would build it anew with this run's readings only (--force records "
                                     "all the same)")),
        result.out.constData());
    QVERIFY(!QFileInfo::exists(workbook + QStringLiteral(".tmp")));
    QCOMPARE(runPythonJson(workbookRowsScript, {workbook}, runTimeoutMs).array(), fiveRows);

    result = runCli(record + QStringList{QStringLiteral("3"), QStringLiteral("--force")}, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    const QJsonArray rows = runPythonJson(workbookRowsScript, {workbook}, runTimeoutMs).array();
    QCOMPARE(rows.size(), 4);
    QStringList cells;
    for (int i = 1; i < rows.size(); ++i)
        cells << rows.at(i).toArray().at(2).toString().mid(2);
    QStringList sent;
    for (const QString &kelvin : unit->sentReadings())
        sent << QString::number(kelvin.toDouble(), 'g', 10);
    QVERIFY2(runIn(cells, sent) >= 0, qPrintable(cells.join(QLatin1Char(' '))));
}

// An instrument frozen past the stale time: logged once, "stale" at the broker, then "online" again when it
// goes on; counted in the summary. The file holds what the instrument sent, in one run.
void TestCliRecord::staleInstrumentIsToldAndPublished()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("lab/#"), &error), qPrintable(error));
    SimulatorProcess *unit = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("stale.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--stale-after"), QStringLiteral("1"), QStringLiteral("--quiet"),
                  QStringLiteral("--json"), QStringLiteral("--mqtt"), broker.url(QStringLiteral("lab"))});
    const QString statusTopic = QStringLiteral("lab/SIM00001/status");
    QVERIFY(subscriber.waitFor(QStringLiteral("lab/SIM00001/temperature"), 5, stepTimeoutMs));

    const pid_t simulator = pid_t(unit->process().processId());
    QCOMPARE(::kill(simulator, SIGSTOP), 0);
    QByteArray err;
    const bool told = waitForError(*tool, &err, "no reading for 1 s; the instrument is connected but silent");
    const bool published = subscriber.waitFor(statusTopic, 2, stepTimeoutMs);
    QCOMPARE(::kill(simulator, SIGCONT), 0);
    QVERIFY2(told, err.constData());
    QVERIFY(published);
    QCOMPARE(subscriber.payloads(statusTopic), (QList<QByteArray>{"online", "stale"}));
    QVERIFY2(waitForError(*tool, &err, "readings arrive again after"), err.constData());
    QVERIFY(subscriber.waitFor(statusTopic, 3, stepTimeoutMs));
    QCOMPARE(subscriber.payloads(statusTopic).last(), QByteArray("online"));

    const CliResult result = interrupt(*tool, err);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err.count("connected but silent"), 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(object.value(QStringLiteral("stale")).toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.payloads(statusTopic),
                              (QList<QByteArray>{"online", "stale", "online", "offline"}), stepTimeoutMs);
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QCOMPARE(recorded.size(), object.value(QStringLiteral("readings")).toInt());
    QVERIFY2(runIn(recorded, unit->sentReadings()) >= 0, qPrintable(recorded.join(QLatin1Char(' '))));
}

// --period switches the automatic output on, says so, and the readings it brings are recorded.
void TestCliRecord::automaticOutputSwitchedOnByPeriod()
{
    SimulatorProcess *unit = startSimulator(cooling);
    QVERIFY(unit);
    const QString file = path(QStringLiteral("switched.csv"));
    const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                                     QStringLiteral("--period"), QStringLiteral("200"), QStringLiteral("--count"),
                                     QStringLiteral("3"), QStringLiteral("--quiet")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("automatic output switched to a reading every 200 ms (rs232:period = 0 before; not "
                                 "saved in the instrument)"),
             result.err.constData());
    QVERIFY(!result.err.contains("automatic output is off"));
    QVERIFY(unit->received().contains(QStringLiteral(":rs232:period 200")));
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QCOMPARE(recorded, unit->sentReadings().mid(0, 3));
}

void TestCliRecord::quietRecordingSaysItIsAlive_data()
{
    QTest::addColumn<bool>("journal");
    QTest::newRow("time stamps on a pipe") << false;
    QTest::newRow("priorities for the journal") << true;
}

// --quiet: the summary on standard output, and on standard error a health line at every interval, time-stamped
// (or with its priority when standard error is the journal's stream).
void TestCliRecord::quietRecordingSaysItIsAlive()
{
    QFETCH(bool, journal);
    SimulatorProcess *unit = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("quiet.csv"));
    QStringList command = {QStringLiteral(THERMAVIK_CLI_PATH),
                           QStringLiteral("record"),
                           unit->portPath(),
                           QStringLiteral("--output"),
                           file,
                           QStringLiteral("--quiet"),
                           QStringLiteral("--health-interval"),
                           QStringLiteral("0.4")};
    const auto tool = std::make_unique<ChildProcess>();
    if (journal) {
        // journald names its stream by device and inode; the shell gives the tool the pipe's own.
        tool->start(QStringLiteral("/bin/sh"),
                    QStringList{QStringLiteral("-c"),
                                QStringLiteral("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\""),
                                QStringLiteral("sh")} +
                        command);
    } else {
        tool->start(command.first(), command.mid(1));
    }
    QVERIFY(tool->waitForStarted());
    QByteArray err;
    const QString healthPattern =
        QStringLiteral("%1: (\\d+) readings written to %2, 0 stale periods")
            .arg(QRegularExpression::escape(unit->portPath()), QRegularExpression::escape(file));
    const QRegularExpression health(
        QStringLiteral("^%1%2$").arg(journal ? QStringLiteral("<5>")
                                             : QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "),
                                     healthPattern),
        QRegularExpression::MultilineOption);
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     err += tool->readAllStandardError();
                     int lines = 0;
                     for (auto it = health.globalMatch(QString::fromUtf8(err)); it.hasNext(); it.next())
                         ++lines;
                     return lines >= 2;
                 },
                 stepTimeoutMs),
             err.constData());
    const CliResult result = interrupt(*tool, err);
    QCOMPARE(result.exitCode, 0);
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QVERIFY(runIn(recorded, unit->sentReadings()) >= 0);
    QCOMPARE(result.out, unit->portPath().toUtf8() + ": " + QByteArray::number(recorded.size()) + " readings in " +
                             file.toUtf8() + '\n');
    // The counts rise and never pass what the file holds at the end.
    qint64 previous = -1;
    for (auto it = health.globalMatch(QString::fromUtf8(result.err)); it.hasNext();) {
        const qint64 written = it.next().captured(1).toLongLong();
        QVERIFY(written >= previous && written <= recorded.size());
        previous = written;
    }
    // Every line on standard error is a log line of its kind.
    for (const QByteArray &line : result.err.split('\n')) {
        if (!line.isEmpty())
            QVERIFY2(journal ? QRegularExpression(QStringLiteral("^<[3-6]>")).match(QString::fromUtf8(line)).hasMatch()
                             : QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d "))
                                   .match(QString::fromUtf8(line))
                                   .hasMatch(),
                     line.constData());
    }
}

// Recording again to the same file appends: the summary counts this run and the file's total, and the file
// holds both runs as the instrument sent them, "Seconds since start" starting again from 0.
void TestCliRecord::appendingReportsTheFileTotal()
{
    SimulatorProcess *unit = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("both.csv"));
    const QStringList record = {QStringLiteral("record"),  unit->portPath(),         QStringLiteral("--output"), file,
                                QStringLiteral("--quiet"), QStringLiteral("--count")};
    const CliResult first = runCli(record + QStringList{QStringLiteral("4"), QStringLiteral("--json")}, runTimeoutMs);
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(summary(first).value(QStringLiteral("total")).toInt(), 4);
    const QStringList firstRun = kelvinsOf(recordingRows(file));
    QCOMPARE(firstRun.size(), 4);

    const CliResult second = runCli(record + QStringList{QStringLiteral("3"), QStringLiteral("--json")}, runTimeoutMs);
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(summary(second).value(QStringLiteral("readings")).toInt(), 3);
    QCOMPARE(summary(second).value(QStringLiteral("total")).toInt(), 7);
    const CliResult third = runCli(record + QStringList{QStringLiteral("2")}, runTimeoutMs);
    QCOMPARE(third.exitCode, 0);
    QCOMPARE(third.out,
             unit->portPath().toUtf8() + ": 2 readings in " + file.toUtf8() + " (appended: 9 in the file)\n");

    const QVector<RecordingRow> rows = recordingRows(file);
    QCOMPARE(rows.size(), 9);
    const QStringList sent = unit->sentReadings();
    for (const auto &run : {qMakePair(0, 4), qMakePair(4, 3), qMakePair(7, 2)}) {
        const QVector<RecordingRow> part = rows.mid(run.first, run.second);
        QVERIFY(runIn(kelvinsOf(part), sent) >= 0);
        QVERIFY2(part.first().seconds < 1.0, qPrintable(QString::number(part.first().seconds)));
        if (run.first > 0)
            QVERIFY(part.first().seconds < rows.at(run.first - 1).seconds);
    }
}

void TestCliRecord::badPathsAreUsageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("several ports to a file name")
        << QStringList{"PORT1", "PORT2", "--output", "DIR/run.xlsx"}
        << "with several ports --output names a folder, not the file DIR/run.xlsx";
    QTest::newRow("several ports to a missing name without a slash")
        << QStringList{"PORT1", "PORT2", "--output", "DIR/run"}
        << "with several ports --output names a folder: DIR/run is none; end it in \"/\" to have it made";
    QTest::newRow("a format against the ending") << QStringList{"PORT1", "--output", "DIR/one.xlsx", "--format", "csv"}
                                                 << "--format csv disagrees with the ending of DIR/one.xlsx";
    QTest::newRow("a period with decimals")
        << QStringList{"PORT1", "--output", "DIR/x.csv", "--period", "150.0"} << "--period takes 100 to 1000 ms";
    QTest::newRow("a period of 0") << QStringList{"PORT1", "--output", "DIR/x.csv", "--period", "0"}
                                   << "--period takes 100 to 1000 ms";
    QTest::newRow("a stale time of 0") << QStringList{"PORT1", "--output", "DIR/x.csv", "--stale-after", "0"}
                                       << "--stale-after takes a number of seconds";
}

void TestCliRecord::badPathsAreUsageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    SimulatorProcess *first = startSimulator();
    SimulatorProcess *second = startSimulator();
    QVERIFY(first && second);
    QVERIFY(writeFile(path(QStringLiteral("plain")), "a file, not a folder\n"));
    const QStringList before = QDir(workDir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("PORT1"), first->portPath());
        argument.replace(QLatin1String("PORT2"), second->portPath());
        argument.replace(QLatin1String("DIR"), workDir->path());
    }
    message.replace(QLatin1String("DIR"), workDir->path());
    const CliResult result = runCli(QStringList{QStringLiteral("record")} + arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY(result.out.isEmpty());
    QVERIFY(first->received().isEmpty() && second->received().isEmpty());
    QCOMPARE(QDir(workDir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// A missing folder is made, and the tool says so; with a name ending in "/", one file per serial number in it.
void TestCliRecord::missingFolderIsMade()
{
    SimulatorProcess *first = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    SimulatorProcess *second = startSimulator(cooling + QStringList{QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(first && second);
    const QString file = path(QStringLiteral("new/run/one.csv"));
    CliResult result = runCli({QStringLiteral("record"), first->portPath(), QStringLiteral("--output"), file,
                               QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--quiet")},
                              runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("made the folder " + path(QStringLiteral("new/run")).toUtf8()),
             result.err.constData());
    QCOMPARE(recordingRows(file).size(), 2);

    const QString folder = path(QStringLiteral("several/"));
    result = runCli({QStringLiteral("record"), first->portPath(), second->portPath(), QStringLiteral("--output"),
                     folder, QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--quiet")},
                    runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("made the folder " + folder.toUtf8()), result.err.constData());
    for (const SimulatorProcess *unit : {first, second}) {
        const QString serial = unit == first ? QStringLiteral("SIM00001") : QStringLiteral("SIM00002");
        const QStringList recorded = kelvinsOf(recordingRows(folder + serial + QStringLiteral(".csv")));
        QCOMPARE(recorded.size(), 2);
        QVERIFY(runIn(recorded, unit->sentReadings()) >= 0);
        // One shape for one port and for several: the port before every result line.
        QVERIFY2(result.lines().contains(unit->portPath().toUtf8() + ": 2 readings in " + folder.toUtf8() +
                                         serial.toUtf8() + ".csv"),
                 result.out.constData());
    }
}

// A port named relative to the working folder opens as that path, not as one under /dev.
void TestCliRecord::relativePortPathOpens()
{
    QVERIFY(QDir().mkpath(path(QStringLiteral("sims"))));
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100"),
                                             QStringLiteral("--link"), path(QStringLiteral("sims/port1"))});
    QVERIFY(unit);
    QTRY_VERIFY(QFileInfo::exists(path(QStringLiteral("sims/port1"))));
    const auto tool = std::make_unique<ChildProcess>();
    tool->setWorkingDirectory(workDir->path());
    tool->start(QStringLiteral(THERMAVIK_CLI_PATH),
                {QStringLiteral("record"), QStringLiteral("sims/port1"), QStringLiteral("--output"),
                 QStringLiteral("rel.csv"), QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--quiet")});
    const CliResult result = finishCli(*tool, runTimeoutMs);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QCOMPARE(result.out, QByteArray("sims/port1: 2 readings in rel.csv\n"));
    QVERIFY(runIn(kelvinsOf(recordingRows(path(QStringLiteral("rel.csv")))), unit->sentReadings()) >= 0);
}

// --duration 2 records for two seconds of the instrument's own clock, not two milliseconds or 2000 seconds.
void TestCliRecord::durationIsInSeconds()
{
    const int periodMs = 100;
    SimulatorProcess *unit =
        startSimulator(cooling + QStringList{QStringLiteral("--period"), QString::number(periodMs)});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("two.csv"));
    const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                                     QStringLiteral("--duration"), QStringLiteral("2"), QStringLiteral("--quiet")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    const QVector<RecordingRow> rows = recordingRows(file);
    const QStringList recorded = kelvinsOf(rows);
    QVERIFY(runIn(recorded, unit->sentReadings()) >= 0);
    // By the instrument's clock the readings span the two seconds the tool measured from the first reading's
    // arrival, give or take the difference between the first and the last reading's delay on the way: a busy
    // machine may delay single readings by up to a period here, but never by a second. (A span of exactly two
    // seconds comes back from the temperatures a little over, so the bound is not two seconds sharp.)
    const double period = periodMs / 1000.0;
    const double span = simulatorSeconds(recorded.last()) - simulatorSeconds(recorded.first());
    QVERIFY2(span > 1.0 && span < 2.0 + period, qPrintable(QString::number(span)));
    QVERIFY2(recorded.size() >= 11 && recorded.size() <= 2000 / periodMs + 2,
             qPrintable(QString::number(recorded.size())));
    QVERIFY2(rows.last().seconds <= 2.0 && rows.last().seconds > 1.0, qPrintable(QString::number(rows.last().seconds)));
}

QTEST_GUILESS_MAIN(TestCliRecord)
#include "tst_cli_record.moc"
