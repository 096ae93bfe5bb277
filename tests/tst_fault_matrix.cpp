// The program against a simulator that misbehaves on purpose, through the real window: for every fault,
// what the user sees, that the program is idle afterwards (the link closed or waiting, no busy loop),
// that a running recording holds every reading the window took, and that the user can carry on.
#include "device-serial.h"
#include "firmware-pack.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "simulatorprocess.h"
#include "testbytes.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

// Every wait ends as soon as its state comes; the bound only ends a failing run (the sanitized build on a
// loaded machine took over 15 s for a read-back behind a 3 MB line).
constexpr int stepTimeoutMs = 60000;
// Short stall time-outs, so that a stalled transfer is given up within the test's patience.
constexpr int stallTimeoutMs = 1000;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// A busy loop takes a whole core; waiting for a reading every 50 ms takes a few per cent, and about a third
// under AddressSanitizer, which makes every step of the work several times dearer.
#ifdef __SANITIZE_ADDRESS__
constexpr double idleShareLimit = 0.6;
#else
constexpr double idleShareLimit = 0.3;
#endif

QStringList formatted(const QVector<double> &values)
{
    QStringList texts;
    for (double value : values)
        texts << QString::asprintf("%5.3lf", value);
    return texts;
}

// Answers the upgrade's file dialog with path and its question with Yes.
void answerUpgradeDialogs(const QString &path, const std::shared_ptr<SeenFileDialog> &seen)
{
    answerFileDialog(path, seen, [](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            box->button(QMessageBox::Yes)->click();
        else
            modal->close();
    });
}

} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void vanishingInstrument();
    void stalledTransfer_data();
    void stalledTransfer();
    void missedBootWindow();
    void endlessLine();
    void garbage();

private:
    // Starts a simulator reading every 50 ms with the given options, opens its listed port in a new window
    // with a CSV recording running, and waits for the identification and the read-back.
    bool connect(const QStringList &options);
    // Opens the simulator's port again in the same window and waits for its identification.
    bool reopen(const QString &model);
    void shortenStallTimeouts();
    // Upgrades through the Upgrade button; the dialogs are answered.
    void pressUpgrade();
    // Uploads a ten-point table (three write blocks) through the Custom sensor page.
    void pressUpload();
    // Waits for the next modal message box and returns its text; empty on time-out.
    QString nextMessageBoxText(int timeoutMs);
    // The program takes little of a core while it waits: no busy loop.
    void verifyIdle();
    // Every reading the window took is in the recording, in order.
    void verifyRecordingHoldsPlottedReadings();
    QString path(const QString &name) const { return workDir->filePath(name); }

    QByteArray secretKey;
    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SimulatorProcess> simulator;
    std::unique_ptr<MainWindow> window;
};

void TestFaultMatrix::initTestCase()
{
    QString error;
    secretKey = testFirmwareSecretKey(&error);
    QVERIFY2(!secretKey.isEmpty(), qPrintable(error));
}

void TestFaultMatrix::init()
{
    isolateSettings();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    simulator = std::make_unique<SimulatorProcess>();
}

void TestFaultMatrix::cleanup()
{
    // The window first, so that the port is closed before the instrument disappears.
    window.reset();
    simulator.reset();
    workDir.reset();
}

bool TestFaultMatrix::connect(const QStringList &options)
{
    QString error;
    // A slow cool-down with a little noise, so that every reading differs from the one before.
    const QStringList common = {
        QStringLiteral("--period"), QStringLiteral("50"),      QStringLiteral("--time-constant"),
        QStringLiteral("30"),       QStringLiteral("--noise"), QStringLiteral("0.01"),
        QStringLiteral("--seed"),   QStringLiteral("3"),       QStringLiteral("--version-after-upgrade"),
        QStringLiteral("1.6.2")};
    // The window first: a fault timed from the simulator's start (vanish-after) leaves it the whole time to
    // open the port, however slowly a loaded machine builds the window.
    window = std::make_unique<MainWindow>();
    window->show();
    window->ui->outputFileNameEdit->setText(path(QStringLiteral("readings.csv")));
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    if (!simulator->start(path(QStringLiteral("trace.txt")), common + options, &error)) {
        QTest::qFail(qPrintable(QStringLiteral("simulator: ") + error), __FILE__, __LINE__);
        return false;
    }
    if (!openListedPort(*window, simulator->portPath())) {
        QTest::qFail("the simulated port did not open from the port list", __FILE__, __LINE__);
        return false;
    }
    shortenStallTimeouts();
    const bool readBack = QTest::qWaitFor(
        [this] {
            return window->ui->modelValue->text() == QLatin1String("ZQTMV500") &&
                   simulator->traceHas(QStringLiteral("< :display:period?")) && window->getParametersStage == -1;
        },
        stepTimeoutMs);
    if (!readBack)
        QTest::qFail("the instrument was not identified and read back", __FILE__, __LINE__);
    return readBack;
}

bool TestFaultMatrix::reopen(const QString &model)
{
    QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
    if (window->device || !openListedPort(*window, simulator->portPath()))
        return false;
    shortenStallTimeouts();
    window->ui->modelValue->setText(QStringLiteral("-"));
    return QTest::qWaitFor([&] { return window->ui->modelValue->text() == model; }, stepTimeoutMs);
}

void TestFaultMatrix::shortenStallTimeouts()
{
    window->device->setUploadStallTimeout(stallTimeoutMs);
    window->device->setUpgradeStallTimeout(stallTimeoutMs);
}

void TestFaultMatrix::pressUpgrade()
{
    // 250 bytes: three blocks of the boot loader's 112.
    QByteArray blob;
    for (int i = 0; i < 250; ++i)
        blob.append(char(i * 7 + 1));
    const QString image = path(QStringLiteral("upgrade.crp"));
    QVERIFY(
        writeFile(image, packFirmwareImage(QStringLiteral("1.6.2"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                                           {FirmwareEntry{uuidBytes(uuid_compat_stm32g071kb_r1), blob}}, secretKey)));
    const auto seen = std::make_shared<SeenFileDialog>();
    answerUpgradeDialogs(image, seen);
    QTest::mouseClick(window->ui->upgradeButton, Qt::LeftButton);
    QVERIFY(seen->shown);
}

void TestFaultMatrix::pressUpload()
{
    const QString table = path(QStringLiteral("diode.cal"));
    QByteArray points;
    for (int i = 0; i < 10; ++i)
        points += QByteArray::number(4 + 30 * i) + " " + QByteArray::number(1.6 - i * 0.1) + "\n";
    QVERIFY(writeFile(table, points));
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(table, seen);
    QTest::mouseClick(window->ui->sensorFileChooseButton, Qt::LeftButton);
    QVERIFY(seen->shown);
    QCOMPARE(window->sensorX.size(), 10);
    QTest::mouseClick(window->ui->sensorUploadButton, Qt::LeftButton);
}

QString TestFaultMatrix::nextMessageBoxText(int timeoutMs)
{
    auto text = std::make_shared<QString>();
    answerNextModal(
        [text](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                *text = box->text();
            modal->close();
        },
        timeoutMs);
    return QTest::qWaitFor([text] { return !text->isEmpty(); }, timeoutMs) ? *text : QString();
}

void TestFaultMatrix::verifyIdle()
{
    QElapsedTimer wall;
    const double cpuBefore = processCpuSeconds();
    wall.start();
    QTest::qWait(500);
    const double share = (processCpuSeconds() - cpuBefore) / (wall.elapsed() / 1000.0);
    QVERIFY2(share < idleShareLimit, qPrintable(QStringLiteral("the program used %1 of a core while idle").arg(share)));
}

void TestFaultMatrix::verifyRecordingHoldsPlottedReadings()
{
    QVERIFY(window->plotY.size() < window->maxPlotPoints);
    QStringList recorded;
    const QList<QByteArray> lines = readFile(path(QStringLiteral("readings.csv"))).split('\n');
    for (const QByteArray &line : lines.mid(1)) {
        const QList<QByteArray> fields = line.trimmed().split(';');
        if (fields.size() == 3)
            recorded << QString::fromLatin1(fields.at(2));
    }
    QVERIFY(!recorded.isEmpty());
    QCOMPARE(recorded, formatted(window->plotY));
}

void TestFaultMatrix::vanishingInstrument()
{
    if (!connect({QStringLiteral("--fault"), QStringLiteral("vanish-after=2")}))
        return;
    const QString port = simulator->portPath();
    // "Reconnect automatically" is on: the port is awaited, idly, until another is opened; the simulator's
    // announcement is what would find it again.
    const QString lost = QStringLiteral("Port lost: %1 (device disconnected); waiting for it to come back (a simulator "
                                        "announcing instrument SIM00001)")
                             .arg(port);
    QTRY_COMPARE_WITH_TIMEOUT(window->ui->statusBar->currentMessage(), lost, stepTimeoutMs);
    QVERIFY(window->ui->serialPortOpenButton->isEnabled());
    QVERIFY(window->recording);
    verifyIdle();
    verifyRecordingHoldsPlottedReadings();

    // Another instrument comes as a new port (the same one would be taken back by the wait): Refresh lists it
    // (and no longer the old one), Open works.
    QTRY_COMPARE(simulator->process().state(), QProcess::NotRunning);
    QCOMPARE(simulator->process().exitCode(), 0);
    simulator = std::make_unique<SimulatorProcess>();
    QString error;
    QVERIFY2(simulator->start(path(QStringLiteral("trace-2.txt")),
                              {QStringLiteral("--period"), QStringLiteral("50"), QStringLiteral("--serial"),
                               QStringLiteral("SIM00002")},
                              &error),
             qPrintable(error));
    QVERIFY(openListedPort(*window, simulator->portPath()));
    // The kernel may give the new terminal the old one's number; the list holds one simulated port.
    QStringList simulated;
    for (int i = 0; i < window->ui->serialPortCombo->count(); ++i) {
        if (window->ui->serialPortCombo->itemText(i).contains(QStringLiteral(" (Simulated instrument")))
            simulated << window->ui->serialPortCombo->itemData(i).toString();
    }
    QCOMPARE(simulated, QStringList{simulator->portPath()});
    const int before = window->plotY.size();
    QTRY_VERIFY_WITH_TIMEOUT(window->plotY.size() > before + 2, stepTimeoutMs);
    verifyRecordingHoldsPlottedReadings();
}

void TestFaultMatrix::stalledTransfer_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QString>("message");

    const QString stalledUpgrade =
        QStringLiteral("The firmware upgrade stopped at %1: the instrument stopped answering."
                       "\n\nPress Upgrade again, or close and reopen the port and then "
                       "press Upgrade.");
    QTest::newRow("boot loader silent after its erase")
        << "stall-after-erase" << true << stalledUpgrade.arg(QStringLiteral("block 1 of 3"));
    QTest::newRow("boot loader silent after two blocks")
        << "stall-after-writes=2" << true << stalledUpgrade.arg(QStringLiteral("block 3 of 3"));
    const QString stalledUpload = QStringLiteral(
        "Calibration upload stopped at %1: the instrument stopped answering. Press Upload to try again.");
    QTest::newRow("application silent after one table block")
        << "stall-upload-after=1" << false << stalledUpload.arg(QStringLiteral("block 2 of 3"));
    // Lost lines: the instrument carries on, the application with its readings every 50 ms, which are no answer.
    QTest::newRow("application drops a table write, its readings go on")
        << "drop-write=2" << false << stalledUpload.arg(QStringLiteral("block 2 of 3"));
    QTest::newRow("boot loader drops a block write")
        << "drop-write=3" << true << stalledUpgrade.arg(QStringLiteral("block 3 of 3"));
}

// The transfer is given up where it stopped and the user told; after Close and Open (a frozen instrument comes
// back when its port is closed, one that lost a line never went away) the same transfer succeeds.
void TestFaultMatrix::stalledTransfer()
{
    QFETCH(QString, fault);
    QFETCH(bool, upgrade);
    QFETCH(QString, message);

    if (!connect({QStringLiteral("--fault"), fault}))
        return;
    if (upgrade) {
        pressUpgrade();
        QCOMPARE(nextMessageBoxText(stepTimeoutMs), message);
    } else {
        pressUpload();
        QTRY_COMPARE_WITH_TIMEOUT(window->ui->statusBar->currentMessage(), message, stepTimeoutMs);
    }
    QVERIFY(window->device);
    QCOMPARE(window->device->runningTransfer(), Device::Transfer::None);
    QStringList sentAfter;
    int readings = 0;
    const bool lostWrite = fault.startsWith(QLatin1String("drop-write="));
    QCOMPARE(simulator->afterDroppedWrite(&sentAfter, &readings), lostWrite);
    if (lostWrite) {
        // Nothing of the transfer went out after the lost write, although the application's readings went on.
        QCOMPARE(sentAfter, QStringList());
        if (!upgrade)
            QVERIFY2(readings >= stallTimeoutMs / 50 / 2, qPrintable(QString::number(readings)));
    }
    verifyIdle();
    verifyRecordingHoldsPlottedReadings();

    if (upgrade) {
        // Half its flash written, the unit stays in its boot loader.
        QVERIFY(reopen(QStringLiteral("ZQTMV500-BS")));
        pressUpgrade();
        QTRY_COMPARE_WITH_TIMEOUT(window->ui->versionValue->text(), QStringLiteral("1.6.2"), stepTimeoutMs);
        QCOMPARE(window->ui->modelValue->text(), QStringLiteral("ZQTMV500"));
    } else {
        QVERIFY(reopen(QStringLiteral("ZQTMV500")));
        QTest::mouseClick(window->ui->sensorUploadButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            simulator->traceHas(QStringLiteral("# calibration committed: 10 points, sensor \"Custom\"")),
            stepTimeoutMs);
    }
}

void TestFaultMatrix::missedBootWindow()
{
    if (!connect({QStringLiteral("--fault"), QStringLiteral("miss-boot-window")}))
        return;
    pressUpgrade();
    QCOMPARE(nextMessageBoxText(stepTimeoutMs),
             QStringLiteral("The firmware upgrade did not start: the instrument started its application instead of "
                            "staying in its boot loader (it missed the boot window).\n\nPress Upgrade to try again."));
    // Nothing was erased: the application runs and was read back again.
    QVERIFY(!simulator->traceHas(QStringLiteral("< @02")));
    QCOMPARE(window->device->runningTransfer(), Device::Transfer::None);
    verifyIdle();
    verifyRecordingHoldsPlottedReadings();

    // Upgrade again, on the same open port.
    pressUpgrade();
    QTRY_COMPARE_WITH_TIMEOUT(window->ui->versionValue->text(), QStringLiteral("1.6.2"), stepTimeoutMs);
}

void TestFaultMatrix::endlessLine()
{
    LogCapture log;
    constexpr int lineLength = 3000000;
    if (!connect({QStringLiteral("--fault"), QStringLiteral("endless-line=%1").arg(lineLength)}))
        return;
    // The line went out right after the identification and was dropped; readings follow it.
    QVERIFY(log.messages().contains(QStringLiteral("serial read: dropped a line of %1 bytes").arg(lineLength)));
    const int before = window->plotY.size();
    QTRY_VERIFY_WITH_TIMEOUT(window->plotY.size() > before + 3, stepTimeoutMs);
    QVERIFY(window->device->rxBuffer.size() <= Device::maxLineLength);
    verifyIdle();
    verifyRecordingHoldsPlottedReadings();
}

void TestFaultMatrix::garbage()
{
    if (!connect({QStringLiteral("--period"), QStringLiteral("20"), QStringLiteral("--fault"),
                  QStringLiteral("garbage=30")}))
        return;
    QTRY_VERIFY_WITH_TIMEOUT(window->plotY.size() >= 100, stepTimeoutMs);
    const auto sentReadings = [this] {
        QStringList sent;
        static const QRegularExpression reading(QStringLiteral("^\\*T = (\\S+) K$"));
        for (const QString &line : simulator->sent()) {
            const QRegularExpressionMatch match = reading.match(line);
            if (match.hasMatch())
                sent << match.captured(1);
        }
        return sent;
    };
    // The instrument stops its output and the window takes what is still on its way, so that however slow the
    // machine, Close cuts off no reading.
    window->device->serialSendCommand(QStringLiteral(":rs232:period 0\n"));
    QTRY_VERIFY_WITH_TIMEOUT(simulator->traceHas(QStringLiteral("< :rs232:period 0")), stepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(window->plotY.size(), sentReadings().size(), stepTimeoutMs);
    QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
    verifyIdle();
    verifyRecordingHoldsPlottedReadings();

    // Every reading the instrument sent was taken, in order, none made up from the junk between them.
    const QStringList sent = sentReadings();
    QVERIFY(simulator->traceHas(QStringLiteral("# peer closed the port")));
    // None was left on its way when the port closed (at most a few would be, had the output gone on).
    const QStringList taken = formatted(window->plotY);
    QVERIFY2(sent.size() - taken.size() <= 5,
             qPrintable(QStringLiteral("%1 of %2").arg(taken.size()).arg(sent.size())));
    QCOMPARE(taken, sent.mid(0, taken.size()));
}

QTEST_MAIN(TestFaultMatrix)
#include "tst_fault_matrix.moc"
