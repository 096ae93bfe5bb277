// How thermavik-cli leaves things at its end: record --period puts the instrument's own period back, whatever ends
// the recording (the simulator's trace shows the commands), and SIGINT or SIGTERM while workbooks are built follow
// one rule in record and build-workbook: the first is acknowledged and the builds finish, a second leaves every
// unfinished workbook's ".tmp" in place, from which build-workbook builds it later. Real tool, simulators and files;
// workbooks read back by openpyxl.
#include "childprocess.h"
#include "cliprocess.h"
#include "recordedrows.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int stepTimeoutMs = 20000;
constexpr int runTimeoutMs = 120000;
// Rows already in each workbook's ".tmp": enough that its build takes a while, so that it is still running when
// the tool is stopped to be sent its signals.
constexpr int earlierRows = 300000;
// The period commands the instrument received, in order (":rs232:period 200"), without the queries.
QStringList periodCommands(const SimulatorProcess &unit)
{
    QStringList commands;
    for (const QString &line : unit.received()) {
        if (line.startsWith(QLatin1String(":rs232:period ")))
            commands << line;
    }
    return commands;
}

} // namespace

class TestCliEndings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void periodIsPutBack_data();
    void periodIsPutBack();
    void signalsDuringBuilds_data();
    void signalsDuringBuilds();

private:
    SimulatorProcess *startSimulator(const QStringList &options) { return simulators.start(options); }
    QString path(const QString &name) const { return workDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> workDir;
    SimulatorSet simulators;
};

void TestCliEndings::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
    simulators.setFolder(workDir->path());
}

void TestCliEndings::cleanup()
{
    simulators.clear();
    workDir.reset();
}

void TestCliEndings::periodIsPutBack_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("ending");
    QTest::newRow("500 ms, the count reached") << 500 << 0;
    QTest::newRow("off, SIGTERM") << 0 << int(SIGTERM);
    QTest::newRow("1000 ms, SIGINT") << 1000 << int(SIGINT);
}

// --period 200 switches the instrument for the recording; its own period comes back at the end and the tool says
// so, after the last reading it recorded.
void TestCliEndings::periodIsPutBack()
{
    QFETCH(int, before);
    QFETCH(int, ending);
    QStringList options = steadyCoolingOptions();
    if (before > 0)
        options << QStringLiteral("--period") << QString::number(before);
    SimulatorProcess *unit = startSimulator(options);
    QVERIFY(unit);
    const QString file = path(QStringLiteral("switched.csv"));
    QStringList arguments = {QStringLiteral("record"),   unit->portPath(),      QStringLiteral("--output"), file,
                             QStringLiteral("--period"), QStringLiteral("200"), QStringLiteral("--quiet")};
    if (ending == 0)
        arguments << QStringLiteral("--count") << QStringLiteral("5");
    const std::unique_ptr<QProcess> tool = startCli(arguments);
    QByteArray err;
    if (ending != 0) {
        QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 5, stepTimeoutMs);
        QCOMPARE(::kill(pid_t(tool->processId()), ending), 0);
    }
    const CliResult result = finishCli(*tool, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(QStringLiteral("%1: automatic output put back to rs232:period = %2, as before the "
                                                "recording")
                                     .arg(unit->portPath())
                                     .arg(before)
                                     .toUtf8()),
             result.err.constData());
    // What the instrument was told, in order, the last thing it was told: the recording's period, then its own
    // again. (The simulator may take the last line a moment after the tool has ended.)
    QTRY_COMPARE_WITH_TIMEOUT(unit->received().last(), QStringLiteral(":rs232:period %1").arg(before), stepTimeoutMs);
    QCOMPARE(periodCommands(*unit),
             (QStringList{QStringLiteral(":rs232:period 200"), QStringLiteral(":rs232:period %1").arg(before)}));
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QVERIFY(recorded.size() >= 5);
    QVERIFY2(runIn(recorded, unit->sentReadings()) >= 0, qPrintable(recorded.join(' ')));
}

void TestCliEndings::signalsDuringBuilds_data()
{
    QTest::addColumn<bool>("record");
    QTest::addColumn<int>("signalCount");
    QTest::newRow("record, one signal") << true << 1;
    QTest::newRow("record, two signals") << true << 2;
    QTest::newRow("build-workbook, one signal") << false << 1;
    QTest::newRow("build-workbook, two signals") << false << 2;
}

// The tool is stopped (SIGSTOP) while it builds, sent its signals, and let go on. One signal: acknowledged, and the
// workbooks are built in full. Two: every workbook is left unbuilt, its ".tmp" as it was (with the run's readings)
// and no partial file beside it, exit status 1, and build-workbook builds it afterwards.
void TestCliEndings::signalsDuringBuilds()
{
    QFETCH(bool, record);
    QFETCH(int, signalCount);
    const QString folder = path(QStringLiteral("run/"));
    QVERIFY(QDir().mkpath(folder));
    QStringList workbooks;
    QVector<SimulatorProcess *> units;
    for (int i = 0; i < (record ? 2 : 1); ++i) {
        workbooks << folder + QStringLiteral("SIM%1.xlsx").arg(i + 1, 5, 10, QChar('0'));
        QVERIFY(writeNumberedLines(workbooks.last() + QStringLiteral(".tmp"), earlierRows));
        if (record) {
            units << startSimulator(steadyCoolingOptions() +
                                    QStringList{QStringLiteral("--period"), QStringLiteral("100")});
            QVERIFY(units.last());
        }
    }
    const QByteArray earlier = readFile(workbooks.first() + QStringLiteral(".tmp"));

    QStringList arguments;
    if (record) {
        arguments << QStringLiteral("record");
        for (const SimulatorProcess *unit : units)
            arguments << unit->portPath();
        arguments << QStringLiteral("--output") << folder << QStringLiteral("--format") << QStringLiteral("xlsx")
                  << QStringLiteral("--count") << QStringLiteral("3") << QStringLiteral("--quiet");
    } else {
        arguments << QStringLiteral("build-workbook") << workbooks.first();
    }
    const std::unique_ptr<QProcess> tool = startCli(arguments + QStringList{QStringLiteral("--json")});
    // Every recording has ended (its three readings are in its ".tmp") and a build has begun.
    const auto added = [&earlier](const QString &workbook) {
        QFile tmp(workbook + QStringLiteral(".tmp"));
        if (!tmp.open(QIODevice::ReadOnly) || !tmp.seek(earlier.size()))
            return -1;
        return int(tmp.readAll().count('\n'));
    };
    for (const QString &workbook : qAsConst(workbooks))
        QTRY_COMPARE_WITH_TIMEOUT(added(workbook), record ? 3 : 0, stepTimeoutMs);
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "building the workbook ", stepTimeoutMs), err.constData());
    const pid_t pid = pid_t(tool->processId());
    QVERIFY(stopProcess(pid, stepTimeoutMs));
    for (const QString &workbook : qAsConst(workbooks))
        QVERIFY2(!QFileInfo::exists(workbook), "a workbook was built before the tool could be signalled");
    QCOMPARE(::kill(pid, SIGINT), 0);
    if (signalCount == 2)
        QCOMPARE(::kill(pid, SIGTERM), 0);
    QCOMPARE(::kill(pid, SIGCONT), 0);
    CliResult result = finishCli(*tool, runTimeoutMs);
    result.err.prepend(err);

    const int count = workbooks.size();
    const QByteArray acknowledged =
        count == 1 ? "thermavik-cli: finishing 1 workbook; signal again to leave it as .tmp for build-workbook"
                   : "thermavik-cli: finishing 2 workbooks; signal again to leave them as .tmp for build-workbook";
    QVERIFY2(result.err.contains(acknowledged + '\n'), result.err.constData());
    // Each workbook's rows: the earlier ones, then this run's readings as the instrument sent them.
    QVector<QStringList> runReadings;
    for (int i = 0; i < count; ++i) {
        const QString tmp = workbooks.at(i) + QStringLiteral(".tmp");
        const QByteArray rows = readFile(tmp);
        QVERIFY(rows.startsWith(earlier));
        const QString added = path(QStringLiteral("added-%1.tsv").arg(i));
        QVERIFY(writeFile(added, rows.mid(earlier.size())));
        runReadings << kelvinsOf(recordingRows(added));
        QCOMPARE(runReadings.last().size(), record ? 3 : 0);
        // A reading that beat the identification reply is not recorded; the rest follow one another.
        if (record)
            QVERIFY2(runIn(runReadings.last(), units.at(i)->sentReadings()) >= 0,
                     qPrintable(runReadings.last().join(' ')));
    }

    if (signalCount == 2) {
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(
                     count == 1 ? "thermavik-cli: leaving 1 workbook unbuilt; its .tmp stays for build-workbook"
                                : "thermavik-cli: leaving 2 workbooks unbuilt; their .tmp files stay for "
                                  "build-workbook"),
                 result.err.constData());
        const QList<QByteArray> lines = result.lines();
        QCOMPARE(lines.size(), count);
        for (int i = 0; i < count; ++i) {
            const QJsonObject object = jsonLine(lines.at(i));
            QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
            QCOMPARE(object.value(QStringLiteral("error")).toString(),
                     QStringLiteral("the workbook %1 was not built (interrupted); its rows are in %1.tmp, from which "
                                    "'thermavik-cli build-workbook %1' builds it")
                         .arg(workbooks.at(i)));
        }
        // Nothing but the ".tmp" files: no workbook, no partial one.
        QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        std::sort(left.begin(), left.end());
        QStringList tmps;
        for (const QString &workbook : qAsConst(workbooks))
            tmps << QFileInfo(workbook).fileName() + QStringLiteral(".tmp");
        QCOMPARE(left, tmps);
        // Built later from the ".tmp" that was left.
        for (const QString &workbook : qAsConst(workbooks)) {
            const CliResult later = runCli({QStringLiteral("build-workbook"), workbook}, runTimeoutMs);
            QVERIFY2(later.exitCode == 0, later.err.constData());
        }
    } else {
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(!result.err.contains("leaving"), result.err.constData());
    }
    for (int i = 0; i < count; ++i) {
        const QJsonArray sheets = runPythonJson(inspectLargeWorkbookScript, {workbooks.at(i)}, runTimeoutMs).array();
        QCOMPARE(sheets.size(), 1);
        const QJsonObject sheet = sheets.first().toObject();
        QCOMPARE(sheet.value(QStringLiteral("xmlRows")).toInt(), 1 + earlierRows + runReadings.at(i).size());
        const QJsonArray last = sheet.value(QStringLiteral("lastRow")).toArray();
        QCOMPARE(last.size(), 3);
        const QString lastKelvin = runReadings.at(i).isEmpty() ? QStringLiteral("293.150") : runReadings.at(i).last();
        QCOMPARE(last.at(2).toString().toDouble(), lastKelvin.toDouble());
    }
}

QTEST_GUILESS_MAIN(TestCliEndings)
#include "tst_cli_endings.moc"
