// One recorder per file, across programs: the tool and the window each refuse a file that another one records
// to, naming the program and process that holds it, and the file keeps the first instrument's readings only;
// one tool given two ports whose files are one file refuses the second. Real tool processes, real simulators and
// the window on the offscreen platform; recordings are compared with what the simulators sent (their traces).
#include "cliprocess.h"
#include "mainwindow.h"
#include "recordedrows.h"
#include "recording-lock.h"
#include "recording.h"
#include "simulatorprocess.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int stepTimeoutMs = 15000;
constexpr int runTimeoutMs = 60000;

// How a process is named as the holder of a file.
QString holder(const QString &programPath, qint64 pid)
{
    return QStringLiteral("%1, process %2").arg(QFileInfo(programPath).fileName()).arg(pid);
}

QString toolHolder(const QProcess &tool)
{
    return holder(QStringLiteral(THERMAVIK_CLI_PATH), tool.processId());
}

QString windowHolder()
{
    return holder(QCoreApplication::applicationFilePath(), QCoreApplication::applicationPid());
}

void startWindowRecording(MainWindow &window, const QString &fileName)
{
    window.ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
}

// The summary of the port given, from a --json run.
QJsonObject summaryOf(const CliResult &result, const QString &port)
{
    for (const QByteArray &line : result.lines()) {
        const QJsonObject object = jsonLine(line);
        if (object.contains(QStringLiteral("ok")) && object.value(QStringLiteral("port")).toString() == port)
            return object;
    }
    return QJsonObject();
}

} // namespace

class TestRecorders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondRecorderIsRefused_data();
    void secondRecorderIsRefused();
    void windowStopsWhenTheToolMadeItsFile();
    void twoPortsOfOneToolIntoOneFile();

private:
    SimulatorProcess *startSimulator(const QString &serial, const QString &startKelvin);
    QString path(const QString &name) const { return workDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestRecorders::init()
{
    isolateSettings();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void TestRecorders::cleanup()
{
    simulators.clear();
    workDir.reset();
}

// A noiseless cooling from startKelvin, a reading every 100 ms: every reading differs from the one before, and
// two simulators started apart never send the same temperature.
SimulatorProcess *TestRecorders::startSimulator(const QString &serial, const QString &startKelvin)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    QString error;
    const QStringList options = {
        "--serial",        serial, "--noise",  "0",  "--start-temperature", startKelvin, "--base-temperature", "0",
        "--time-constant", "300",  "--period", "100"};
    if (!simulator->start(path(QStringLiteral("trace-%1.txt").arg(serial)), options, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

void TestRecorders::secondRecorderIsRefused_data()
{
    QTest::addColumn<bool>("windowFirst");
    QTest::addColumn<bool>("windowSecond");
    QTest::addColumn<QString>("name");
    QTest::newRow("tool, then tool") << false << false << "log.csv";
    QTest::newRow("tool, then tool, workbook") << false << false << "book.xlsx";
    QTest::newRow("window, then tool") << true << false << "log.dat";
    QTest::newRow("tool, then window") << false << true << "log.csv";
}

// The first recorder writes; the second, on another instrument, is refused at its start with the first named,
// and records nothing. The file holds the first instrument's readings only, one after the other.
void TestRecorders::secondRecorderIsRefused()
{
    QFETCH(bool, windowFirst);
    QFETCH(bool, windowSecond);
    QFETCH(QString, name);
    SimulatorProcess *first = startSimulator(QStringLiteral("SIM00001"), QStringLiteral("300"));
    SimulatorProcess *second = startSimulator(QStringLiteral("SIM00002"), QStringLiteral("200"));
    QVERIFY(first && second);
    const QString file = path(name);
    const QString written = recordingFilePath(file);

    MainWindow window;
    std::unique_ptr<QProcess> tool;
    if (windowFirst) {
        selectPort(window, first->portPath());
        window.serialPortOpenButtonClicked();
        startWindowRecording(window, file);
        QVERIFY(window.recording);
    } else {
        tool = startCli({QStringLiteral("record"), first->portPath(), QStringLiteral("--output"), file,
                         QStringLiteral("--json"), QStringLiteral("--quiet")});
    }
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(written).size() >= 3, stepTimeoutMs);
    const QString inUse = RecordingLock::inUseText(written, windowFirst ? windowHolder() : toolHolder(*tool));

    if (windowSecond) {
        MainWindow other;
        selectPort(other, second->portPath());
        other.serialPortOpenButtonClicked();
        startWindowRecording(other, file);
        QVERIFY(!other.recording);
        QCOMPARE(other.ui->statusBar->currentMessage(), QStringLiteral("Recording: not started: %1").arg(inUse));
        QVERIFY(other.ui->outputFileSaveStartButton->isEnabled());
    } else {
        const CliResult refused =
            runCli({QStringLiteral("record"), second->portPath(), QStringLiteral("--output"), file,
                    QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--json")},
                   runTimeoutMs);
        QCOMPARE(refused.exitCode, 1);
        const QJsonObject object = summary(refused);
        QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
        QCOMPARE(object.value(QStringLiteral("error")).toString(), inUse);
    }

    // The first goes on undisturbed to its end.
    const int rowsAtRefusal = recordingRows(written).size();
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(written).size() >= rowsAtRefusal + 2, stepTimeoutMs);
    if (windowFirst) {
        QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
        QVERIFY(!window.recording);
    } else {
        const CliResult result = interrupt(*tool, QByteArray(), runTimeoutMs);
        QCOMPARE(result.exitCode, 0);
    }
    const QStringList recorded = kelvinsOf(recordingRows(written));
    QVERIFY(recorded.size() >= rowsAtRefusal + 2);
    QVERIFY2(runIn(recorded, first->sentReadings()) >= 0, qPrintable(recorded.join(QLatin1Char(' '))));
}

// The window was started on a new file before any reading came; the tool made that file meanwhile. The window's
// first reading finds it held: it stops, says by whom, and writes nothing into the tool's file.
void TestRecorders::windowStopsWhenTheToolMadeItsFile()
{
    SimulatorProcess *unit = startSimulator(QStringLiteral("SIM00001"), QStringLiteral("300"));
    QVERIFY(unit);
    const QString file = path(QStringLiteral("log.csv"));
    MainWindow window;
    startWindowRecording(window, file);
    QVERIFY(window.recording);
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--json"), QStringLiteral("--quiet")});
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);

    window.temperatureChanged(4.2);
    QTRY_VERIFY(!window.recording);
    const QString message =
        QStringLiteral("Recording: stopped: %1").arg(RecordingLock::inUseText(file, toolHolder(*tool)));
    QCOMPARE(window.ui->statusBar->currentMessage(), message);
    QVERIFY(window.ui->outputFileSaveStartButton->isEnabled());
    QVERIFY(!window.ui->outputFileSaveStopButton->isEnabled());
    // Later readings go nowhere.
    window.temperatureChanged(4.3);
    QCOMPARE(window.ui->statusBar->currentMessage(), message);

    const CliResult result = interrupt(*tool, QByteArray(), runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QVERIFY(recorded.size() >= 3);
    QVERIFY2(runIn(recorded, unit->sentReadings()) >= 0, qPrintable(recorded.join(QLatin1Char(' '))));
}

// Two instruments of one run whose files in the folder are one file (a link): the port that comes second is
// refused with the tool itself named, and the file holds the other instrument's readings only.
void TestRecorders::twoPortsOfOneToolIntoOneFile()
{
    SimulatorProcess *first = startSimulator(QStringLiteral("SIM00001"), QStringLiteral("300"));
    SimulatorProcess *second = startSimulator(QStringLiteral("SIM00002"), QStringLiteral("200"));
    QVERIFY(first && second);
    const QString folder = path(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(folder));
    const QString shared = QDir(folder).filePath(QStringLiteral("SIM00001.csv"));
    QVERIFY(QFile::link(shared, QDir(folder).filePath(QStringLiteral("SIM00002.csv"))));

    const std::unique_ptr<QProcess> tool = startCli(
        {QStringLiteral("record"), first->portPath(), second->portPath(), QStringLiteral("--output"), folder,
         QStringLiteral("--duration"), QStringLiteral("3"), QStringLiteral("--json"), QStringLiteral("--quiet")});
    const qint64 toolPid = tool->processId();
    const CliResult result = finishCli(*tool, runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QJsonObject one = summaryOf(result, first->portPath());
    const QJsonObject other = summaryOf(result, second->portPath());
    QVERIFY(!one.isEmpty() && !other.isEmpty());
    QCOMPARE(int(one.value(QStringLiteral("ok")).toBool()) + int(other.value(QStringLiteral("ok")).toBool()), 1);
    const QJsonObject &refused = one.value(QStringLiteral("ok")).toBool() ? other : one;
    const QString error = refused.value(QStringLiteral("error")).toString();
    QVERIFY2(error.contains(RecordingLock::inUseText(refused.value(QStringLiteral("file")).toString(),
                                                     holder(QStringLiteral(THERMAVIK_CLI_PATH), toolPid))),
             qPrintable(error));

    const QStringList recorded = kelvinsOf(recordingRows(shared));
    QVERIFY(recorded.size() >= 3);
    const bool fromFirst = runIn(recorded, first->sentReadings()) >= 0;
    const bool fromSecond = runIn(recorded, second->sentReadings()) >= 0;
    QVERIFY2(fromFirst != fromSecond, qPrintable(recorded.join(QLatin1Char(' '))));
    QCOMPARE(refused.value(QStringLiteral("serial")).toString(),
             fromFirst ? QStringLiteral("SIM00002") : QStringLiteral("SIM00001"));
}

QTEST_MAIN(TestRecorders)
#include "tst_recorders.moc"
