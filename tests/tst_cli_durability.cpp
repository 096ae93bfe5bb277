// Recordings that outlive a power cut and a killed process: thermavik-cli record keeps its file open, syncs it
// at most once a second and at the end (seen by strace), fails when the file is removed or replaced under
// it, and build-workbook makes the workbook from the ".tmp" of a recording killed with SIGKILL. The tool runs
// as a process against real simulators; recordings are compared with what the simulators sent.
#include "cliprocess.h"
#include "recordedrows.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

constexpr int stepTimeoutMs = 15000;
constexpr int runTimeoutMs = 60000;
const QByteArray csvHeader = "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n";
// A noiseless cooling: every reading differs from the one before.
const QStringList cooling = {
    "--noise",  "0",  "--start-temperature", "300", "--base-temperature", "0", "--time-constant", "300",
    "--period", "100"};

} // namespace

class TestCliDurability : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keptFileRemovedOrReplacedFails_data();
    void keptFileRemovedOrReplacedFails();
    void movedFileContinuesInANewOne();
    void syncsAtMostOnceASecondAndAtTheEnd();
    void syncsRunBesideTheEventLoop();
    void workbookFromTheTmpOfAKilledRecording();
    void workbookWithoutTmpIsRefused();

private:
    SimulatorProcess *startSimulator(const QStringList &extra = QStringList());
    QString path(const QString &name) const { return workDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestCliDurability::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
}

void TestCliDurability::cleanup()
{
    simulators.clear();
    workDir.reset();
}

SimulatorProcess *TestCliDurability::startSimulator(const QStringList &extra)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    QString error;
    const QString trace = path(QStringLiteral("trace-%1.txt").arg(simulators.size() + 1));
    if (!simulator->start(trace, cooling + extra, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

void TestCliDurability::keptFileRemovedOrReplacedFails_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("told");
    QTest::newRow("removed") << "remove"
                             << "was removed while it was recorded to";
    QTest::newRow("replaced") << "replace"
                              << "was replaced by another file while it was recorded to";
    // A new file under the old name is another file, however alike.
    QTest::newRow("removed and made again") << "recreate"
                                            << "was replaced by another file while it was recorded to";
}

// The tool keeps its file open; a file that is no longer under its name is a write failure, told once, and the
// run ends with exit status 1. Recording goes on into whatever file the name then leads to.
void TestCliDurability::keptFileRemovedOrReplacedFails()
{
    QFETCH(QString, change);
    QFETCH(QString, told);
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString file = path(QStringLiteral("log.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--json"), QStringLiteral("--quiet")});
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);
    const QString other = path(QStringLiteral("other.csv"));
    if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(file));
    } else if (change == QLatin1String("replace")) {
        QVERIFY(writeFile(other, csvHeader));
        QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()) == 0);
    } else {
        QVERIFY(QFile::remove(file));
        QVERIFY(writeFile(file, csvHeader));
    }
    QByteArray err;
    const QByteArray failure = file.toUtf8() + ' ' + told.toUtf8();
    QVERIFY2(waitForError(*tool, &err, failure), err.constData());
    QVERIFY2(waitForError(*tool, &err, "writing " + file.toUtf8() + " again"), err.constData());
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);
    ::kill(pid_t(tool->processId()), SIGINT);
    CliResult result = finishCli(*tool, runTimeoutMs);
    result.err.prepend(err);

    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err.count(failure), 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QVERIFY(object.value(QStringLiteral("unwritten")).toInt() >= 1);
    const QString error = object.value(QStringLiteral("error")).toString();
    QVERIFY2(error.contains(QStringLiteral("could not be written to %1 (the first: %2").arg(file, QString(failure))),
             qPrintable(error));
    // What the name leads to now holds only readings that the instrument sent, one after the other.
    QVERIFY(readFile(file).startsWith(csvHeader));
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QVERIFY(recorded.size() >= 3);
    QVERIFY2(runIn(recorded, unit->sentReadings()) >= 0, qPrintable(recorded.join(QLatin1Char(' '))));
}

// A file moved away while the tool records is no loss: the tool says where it went and how many readings it
// holds, goes on in a new file under the name, and ends ok. The two files hold every reading the instrument
// sent meanwhile, each once, in order.
void TestCliDurability::movedFileContinuesInANewOne()
{
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString file = path(QStringLiteral("run.csv"));
    const QString moved = path(QStringLiteral("moved.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--json"), QStringLiteral("--quiet")});
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);
    QVERIFY(std::rename(QFile::encodeName(file).constData(), QFile::encodeName(moved).constData()) == 0);
    QByteArray err;
    const QByteArray told = file.toUtf8() + " was moved away to " + moved.toUtf8() + " (";
    QVERIFY2(waitForError(*tool, &err, told), err.constData());
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);
    ::kill(pid_t(tool->processId()), SIGINT);
    CliResult result = finishCli(*tool, runTimeoutMs);
    result.err.prepend(err);

    QCOMPARE(result.exitCode, 0);
    const QStringList inMoved = kelvinsOf(recordingRows(moved));
    const QStringList inNew = kelvinsOf(recordingRows(file));
    QVERIFY(readFile(moved).startsWith(csvHeader));
    QVERIFY(readFile(file).startsWith(csvHeader));
    const QByteArray line = told + QByteArray::number(inMoved.size()) +
                            " readings are in the moved file); continuing in a new " + file.toUtf8();
    QVERIFY2(result.err.contains(line), result.err.constData());
    QCOMPARE(result.err.count("moved away"), 1);
    const QStringList both = inMoved + inNew;
    QVERIFY2(runIn(both, unit->sentReadings()) >= 0, qPrintable(both.join(QLatin1Char(' '))));
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(false), true);
    QCOMPARE(object.value(QStringLiteral("unwritten")).toInt(-1), 0);
    QCOMPARE(object.value(QStringLiteral("readings")).toInt(), both.size());
    QCOMPARE(object.value(QStringLiteral("total")).toInt(), both.size());
}

// Seen from outside by strace: the file goes to the disk at most once a second while readings arrive, and once
// more after the last reading.
void TestCliDurability::syncsAtMostOnceASecondAndAtTheEnd()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString file = path(QStringLiteral("synced.csv"));
    const QString log = path(QStringLiteral("strace.txt"));
    const QStringList traced = {QStringLiteral("-f"),
                                QStringLiteral("-qq"),
                                QStringLiteral("-y"),
                                QStringLiteral("-ttt"),
                                QStringLiteral("-e"),
                                QStringLiteral("trace=fdatasync,write"),
                                QStringLiteral("-o"),
                                log,
                                QStringLiteral(THERMAVIK_CLI_PATH),
                                QStringLiteral("record"),
                                unit->portPath(),
                                QStringLiteral("--output"),
                                file,
                                QStringLiteral("--duration"),
                                QStringLiteral("3.5"),
                                QStringLiteral("--json"),
                                QStringLiteral("--quiet")};
    QProcess tool;
    // LeakSanitizer cannot stop a process that strace already traces and would end a sanitized tool with 1;
    // leaks are checked in every other run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    tool.setProcessEnvironment(environment);
    tool.start(strace, traced);
    QVERIFY(tool.waitForFinished(runTimeoutMs));
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
             tool.readAllStandardError().constData());

    // The system calls on the recording, in order: "write" or "fdatasync" with its time in seconds.
    QVector<QPair<QString, double>> calls;
    const QString marker = QLatin1Char('<') + QFileInfo(file).canonicalFilePath() + QLatin1Char('>');
    for (const QString &line : QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'))) {
        if (!line.contains(marker))
            continue;
        // strace pads the process id: "1951  1797212688.817722 write(8</path>, ...".
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QVERIFY2(fields.size() >= 3, qPrintable(line));
        calls.append({fields.at(2).section(QLatin1Char('('), 0, 0), fields.at(1).toDouble()});
    }
    QVector<double> syncs;
    int writes = 0;
    for (const auto &call : qAsConst(calls)) {
        if (call.first == QLatin1String("fdatasync"))
            syncs << call.second;
        else if (call.first == QLatin1String("write"))
            ++writes;
    }
    QCOMPARE(writes, recordingRows(file).size());
    QVERIFY2(writes >= 20, qPrintable(QString::number(writes)));
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls.last().first, QStringLiteral("fdatasync"));
    // 3.5 s of readings: syncs after one, two and three seconds, and the one at the end.
    QVERIFY2(syncs.size() >= 3 && syncs.size() <= 4, qPrintable(QString::number(syncs.size())));
    for (int i = 1; i + 1 < syncs.size(); ++i)
        QVERIFY2(syncs.at(i) - syncs.at(i - 1) >= 0.999, qPrintable(QString::number(syncs.at(i) - syncs.at(i - 1))));
}

// Seen by strace with its threads: every reading is written by one thread, the event loop, while the syncs
// made as readings arrive run on others, so that the loop never waits for the disk; only a file's last sync,
// made at the end, may come from the loop.
void TestCliDurability::syncsRunBesideTheEventLoop()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    constexpr int units = 3;
    QStringList arguments = {QStringLiteral("-f"),
                             QStringLiteral("-qq"),
                             QStringLiteral("-y"),
                             QStringLiteral("-e"),
                             QStringLiteral("trace=fdatasync,write"),
                             QStringLiteral("-o"),
                             path(QStringLiteral("threads.txt")),
                             QStringLiteral(THERMAVIK_CLI_PATH),
                             QStringLiteral("record")};
    for (int i = 0; i < units; ++i) {
        // Each its own serial number, so each its own file.
        SimulatorProcess *unit = startSimulator({QStringLiteral("--serial"), QStringLiteral("UNIT%1").arg(i)});
        QVERIFY(unit);
        arguments << unit->portPath();
    }
    const QString folder = path(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(folder));
    arguments << QStringLiteral("--output") << folder + QLatin1Char('/') << QStringLiteral("--duration")
              << QStringLiteral("3.5") << QStringLiteral("--quiet");
    QProcess tool;
    // As above: LeakSanitizer cannot work under strace.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    tool.setProcessEnvironment(environment);
    tool.start(strace, arguments);
    QVERIFY(tool.waitForFinished(runTimeoutMs));
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
             tool.readAllStandardError().constData());

    // Per recording, the thread of each call: "1951  write(8</path/unit.csv>, ...".
    const QString marker = QLatin1Char('<') + QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    QSet<QString> writers;
    QMap<QString, QStringList> syncers;
    for (const QString &line : QString::fromUtf8(readFile(path(QStringLiteral("threads.txt")))).split('\n')) {
        const int at = line.indexOf(marker);
        if (at < 0)
            continue;
        const QString thread = line.section(QLatin1Char(' '), 0, 0);
        const QString file = line.mid(at + 1, line.indexOf(QLatin1Char('>'), at) - at - 1);
        if (line.contains(QLatin1String(" write(")))
            writers << thread;
        else if (line.contains(QLatin1String(" fdatasync(")))
            syncers[file] << thread;
    }
    QCOMPARE(writers.size(), 1);
    const QString loop = *writers.begin();
    QCOMPARE(syncers.size(), units);
    for (auto file = syncers.cbegin(); file != syncers.cend(); ++file) {
        QVERIFY2(recordingRows(file.key()).size() >= 10, qPrintable(file.key()));
        const QStringList whileRecording = file.value().mid(0, file.value().size() - 1);
        QVERIFY2(!whileRecording.isEmpty() && !whileRecording.contains(loop),
                 qPrintable(file.key() + QLatin1String(": ") + file.value().join(QLatin1Char(' '))));
    }
}

// A recording killed outright leaves its ".tmp"; build-workbook makes the workbook from it, replacing the one
// of an earlier run, and openpyxl reads every row, each a reading that the instrument sent.
void TestCliDurability::workbookFromTheTmpOfAKilledRecording()
{
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString workbook = path(QStringLiteral("run.xlsx"));
    const QString tmp = workbook + QStringLiteral(".tmp");
    const QStringList record = {QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), workbook,
                                QStringLiteral("--quiet")};
    QCOMPARE(runCli(record + QStringList{QStringLiteral("--count"), QStringLiteral("3")}, runTimeoutMs).exitCode, 0);
    QCOMPARE(runPythonJson(workbookRowsScript, {workbook}, runTimeoutMs).array().size(), 4);

    const std::unique_ptr<QProcess> killed = startCli(record);
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(tmp).size() >= 15, stepTimeoutMs);
    ::kill(pid_t(killed->processId()), SIGKILL);
    QVERIFY(killed->waitForFinished(stepTimeoutMs));
    QCOMPARE(killed->exitStatus(), QProcess::CrashExit);
    QCOMPARE(runPythonJson(workbookRowsScript, {workbook}, runTimeoutMs).array().size(), 4);

    const CliResult built = runCli({QStringLiteral("build-workbook"), workbook}, runTimeoutMs);
    QCOMPARE(built.exitCode, 0);
    QVERIFY2(built.err.contains("building the workbook " + workbook.toUtf8() + " from " + tmp.toUtf8()),
             built.err.constData());
    QVERIFY(built.err.contains("100 %"));
    QVERIFY(QFileInfo::exists(tmp));

    const QVector<RecordingRow> lines = recordingRows(tmp);
    const QJsonArray rows = runPythonJson(workbookRowsScript, {workbook}, runTimeoutMs).array();
    QCOMPARE(rows.size(), lines.size() + 1);
    QCOMPARE(rows.at(0).toArray(), (QJsonArray{"s:Timestamp", "s:Seconds since start", "s:Temperature, K"}));
    QStringList cells;
    for (int i = 1; i < rows.size(); ++i) {
        const QJsonArray row = rows.at(i).toArray();
        QCOMPARE(row.at(0).toString(), QStringLiteral("s:") + lines.at(i - 1).stamp);
        cells << QString::number(row.at(2).toString().mid(2).toDouble(), 'f', 3);
    }
    // Both runs, each a stretch of what the instrument sent.
    const QStringList sent = unit->sentReadings();
    QVERIFY2(runIn(cells.mid(0, 3), sent) >= 0, qPrintable(cells.join(QLatin1Char(' '))));
    QVERIFY2(runIn(cells.mid(3), sent) > runIn(cells.mid(0, 3), sent), qPrintable(cells.join(QLatin1Char(' '))));
}

// Without its ".tmp" there is nothing to build: exit status 1, the file named, an existing workbook kept.
void TestCliDurability::workbookWithoutTmpIsRefused()
{
    const QString workbook = path(QStringLiteral("kept.xlsx"));
    QVERIFY(writeFile(workbook, "not rebuilt"));
    const CliResult result = runCli({QStringLiteral("build-workbook"), workbook, QStringLiteral("--json")});
    QCOMPARE(result.exitCode, 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QCOMPARE(object.value(QStringLiteral("error")).toString(),
             QStringLiteral("%1.tmp does not exist: there is nothing to build %1 from").arg(workbook));
    QCOMPARE(readFile(workbook), QByteArray("not rebuilt"));
}

QTEST_GUILESS_MAIN(TestCliDurability)
#include "tst_cli_durability.moc"
