// A disk that fills, as the tool and the window meet it: a recording whose disk fills while it runs names the
// system's reason in every message, and a workbook build that runs out of room says why in the program's own
// words while the workbook library's raw lines never reach standard error. A small tmpfs is the disk (mounting
// needs root, as CI runs; skipped elsewhere); the tool runs as a process against a real simulator.
#include "cliprocess.h"
#include "mainwindow.h"
#include "recordedrows.h"
#include "simulatorprocess.h"
#include "smalldisk.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr int stepTimeoutMs = 20000;
constexpr int runTimeoutMs = 60000;
constexpr int buildTimeoutMs = 60000;

QByteArray noSpace()
{
    return QByteArray(std::strerror(ENOSPC));
}

// This process's standard error goes to a file for as long as the object lives.
class StandardErrorToFile
{
public:
    explicit StandardErrorToFile(const QString &path)
    {
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        active = saved >= 0 && file >= 0 && ::dup2(file, STDERR_FILENO) >= 0;
        if (file >= 0)
            ::close(file);
    }
    ~StandardErrorToFile()
    {
        std::fflush(stderr);
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
    }
    bool isActive() const { return active; }

private:
    int saved = -1;
    bool active = false;
};

// What the workbook library prints when left to itself.
bool hasLibraryLine(const QByteArray &text)
{
    return text.contains("[ERROR]") || text.contains("[WARNING]");
}

} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recordingNamesTheFullDiskInEveryMessage();
    void workbookBuildOnAFullDisk_data();
    void workbookBuildOnAFullDisk();

private:
    // The small disk, or null (and the test skipped) where none can be mounted.
    SmallDisk *mountDisk(qint64 bytes);
    SimulatorProcess *startSimulator();
    QString path(const QString &name) const { return workDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SmallDisk> disk;
    std::unique_ptr<SimulatorProcess> simulator;
};

void TestFullDisk::init()
{
    isolateSettings();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void TestFullDisk::cleanup()
{
    simulator.reset();
    disk.reset();
    workDir.reset();
}

SmallDisk *TestFullDisk::mountDisk(qint64 bytes)
{
    disk = std::make_unique<SmallDisk>(path(QStringLiteral("disk")), bytes);
    return disk->isMounted() ? disk.get() : nullptr;
}

SimulatorProcess *TestFullDisk::startSimulator()
{
    simulator = std::make_unique<SimulatorProcess>();
    QString error;
    const QStringList options = {
        "--noise",  "0",  "--start-temperature", "300", "--base-temperature", "0", "--time-constant", "300",
        "--period", "100"};
    if (!simulator->start(path(QStringLiteral("trace.txt")), options, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    return simulator.get();
}

// The disk fills under the tool's file: the first message, its recovery and the summary name the reason, none
// says "Unknown error", and the file holds whole lines of readings the instrument sent, as many as counted.
void TestFullDisk::recordingNamesTheFullDiskInEveryMessage()
{
    SmallDisk *small = mountDisk(64 * 1024);
    if (!small)
        QSKIP(qPrintable(QStringLiteral("no small disk to fill here: ") + disk->errorString()));
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    const QString file = small->filePath(QStringLiteral("log.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--json"), QStringLiteral("--quiet")});
    QTRY_VERIFY_WITH_TIMEOUT(recordingRows(file).size() >= 3, stepTimeoutMs);
    QVERIFY(small->fill());
    QByteArray err;
    const QByteArray failure = "Cannot write " + file.toUtf8() + ": " + noSpace();
    QVERIFY2(waitForError(*tool, &err, failure, stepTimeoutMs), err.constData());
    const int sentAtFailure = unit->sentReadings().size();
    QTRY_VERIFY_WITH_TIMEOUT(unit->sentReadings().size() >= sentAtFailure + 3, stepTimeoutMs);
    QVERIFY(small->release());
    QVERIFY2(waitForError(*tool, &err, "writing " + file.toUtf8() + " again", stepTimeoutMs), err.constData());
    const CliResult result = interrupt(*tool, err, runTimeoutMs);

    QCOMPARE(result.exitCode, 1);
    QVERIFY2(!result.err.contains("Unknown error"), result.err.constData());
    QCOMPARE(result.err.count(failure), 1);
    const QJsonObject object = summary(result);
    QCOMPARE(object.value(QStringLiteral("ok")).toBool(true), false);
    QVERIFY(object.value(QStringLiteral("unwritten")).toInt() >= 3);
    const QString error = object.value(QStringLiteral("error")).toString();
    QVERIFY2(error.contains(QStringLiteral("(the first: %1)").arg(QString::fromUtf8(failure))), qPrintable(error));
    // Every row is a reading the instrument sent, in its order, with the lost ones left out.
    const QStringList recorded = kelvinsOf(recordingRows(file));
    QCOMPARE(recorded.size(), object.value(QStringLiteral("readings")).toInt());
    const QStringList sent = unit->sentReadings();
    int at = 0;
    for (const QString &reading : recorded) {
        at = int(sent.indexOf(reading, at));
        QVERIFY2(at >= 0, qPrintable(reading));
    }
}

void TestFullDisk::workbookBuildOnAFullDisk_data()
{
    QTest::addColumn<QString>("builder");
    QTest::newRow("build-workbook") << "build-workbook";
    QTest::newRow("the tool's recording") << "record";
    QTest::newRow("the window's recording") << "window";
}

// The disk has room for the readings but not for the workbook built from them: the build fails with the
// system's reason in the program's message, the workbook library's own lines stay off standard error, and the
// ".tmp" keeps every reading.
void TestFullDisk::workbookBuildOnAFullDisk()
{
    QFETCH(QString, builder);
    // A workbook of these rows takes about 40 KiB; the disk keeps 28 KiB free beside them.
    SmallDisk *small = mountDisk(128 * 1024);
    if (!small)
        QSKIP(qPrintable(QStringLiteral("no small disk to fill here: ") + disk->errorString()));
    const QString workbook = small->filePath(QStringLiteral("book.xlsx"));
    const QString tmp = workbook + QStringLiteral(".tmp");
    const int earlierRows = 2400;
    QVERIFY(writeNumberedLines(tmp, earlierRows));
    const QByteArray reason = "Cannot save workbook " + workbook.toUtf8() + ": " + noSpace();

    QByteArray err;
    if (builder == QLatin1String("build-workbook")) {
        const CliResult result = runCli({QStringLiteral("build-workbook"), workbook}, runTimeoutMs);
        QCOMPARE(result.exitCode, 1);
        err = result.err;
        QVERIFY2(err.contains(reason), err.constData());
    } else if (builder == QLatin1String("record")) {
        SimulatorProcess *unit = startSimulator();
        QVERIFY(unit);
        const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"),
                                         workbook, QStringLiteral("--count"), QStringLiteral("3"),
                                         QStringLiteral("--json"), QStringLiteral("--quiet")},
                                        runTimeoutMs);
        QCOMPARE(result.exitCode, 1);
        err = result.err;
        const QJsonObject object = summary(result);
        QCOMPARE(object.value(QStringLiteral("readings")).toInt(), 3);
        QVERIFY2(object.value(QStringLiteral("error")).toString().contains(QString::fromUtf8(reason)),
                 qPrintable(object.value(QStringLiteral("error")).toString()));
        const QStringList last = kelvinsOf(recordingRows(tmp)).mid(earlierRows);
        QVERIFY2(last.size() == 3 && runIn(last, unit->sentReadings()) >= 0, qPrintable(last.join(' ')));
    } else {
        MainWindow window;
        const QString captured = path(QStringLiteral("stderr.txt"));
        {
            StandardErrorToFile redirect(captured);
            QVERIFY(redirect.isActive());
            window.ui->outputFileNameEdit->setText(workbook);
            QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
            QVERIFY(window.recording);
            for (int i = 0; i < 3; ++i)
                window.temperatureChanged(4.2 + i);
            QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(window.ui->outputFileSaveStartButton->isEnabled(), buildTimeoutMs);
        }
        err = readFile(captured);
        const QString message = window.ui->statusBar->currentMessage();
        QVERIFY2(message == QStringLiteral("Recording: ") + QString::fromUtf8(reason), qPrintable(message));
        QCOMPARE(kelvinsOf(recordingRows(tmp)).mid(earlierRows), (QStringList{"4.200", "5.200", "6.200"}));
    }
    QVERIFY2(!hasLibraryLine(err), err.constData());
    QVERIFY(!QFileInfo::exists(workbook));
    QVERIFY(!QFileInfo::exists(workbook + QStringLiteral(".part")));
    const QStringList earlier = kelvinsOf(recordingRows(tmp)).mid(0, earlierRows);
    QCOMPARE(earlier.size(), earlierRows);
    QCOMPARE(earlier.count(QStringLiteral("293.150")), earlierRows);
}

QTEST_MAIN(TestFullDisk)
#include "tst_full_disk.moc"
