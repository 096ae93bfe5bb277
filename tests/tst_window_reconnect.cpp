// The window reconnects to a lost port, through the real window and a real simulator whose adapter is
// unplugged and comes back behind its --link path: the same instrument carries on with the running recording
// (the file against the simulator's trace), another instrument is kept but never recorded, Close, Open and
// unchecking the action end the wait, and the action's setting is remembered. A terminal that takes the lost
// number is never touched.
#include "foreignterminal.h"
#include "mainwindow.h"
#include "port-reconnector.h"
#include "segmented-curve.h"
#include "settings-keys.h"
#include "simulatorprocess.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QAction>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Every wait ends as soon as its state comes; the bound only ends a failing run on a loaded machine.
constexpr int stepTimeoutMs = 60000;

} // namespace

class TestWindowReconnect : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameInstrumentCarriesOn();
    void otherInstrumentIsNotRecorded();
    void waitEnds_data();
    void waitEnds();
    void settingIsRemembered();
    void terminalThatTookTheNumberIsLeftAlone_data();
    void terminalThatTookTheNumberIsLeftAlone();

private:
    // A simulator behind the link path, with the unplug fault given, opened by the window through the link
    // while a CSV recording runs; true once the instrument is identified and readings are recorded.
    bool connectThroughLink(const QString &unplug);
    bool waitsForLostPort() const;
    QString path(const QString &name) const { return workDir->filePath(name); }
    QString status() const { return window->ui->statusBar->currentMessage(); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SimulatorProcess> simulator;
    std::unique_ptr<MainWindow> window;
    QString link;
    QString recordingFile;
};

void TestWindowReconnect::init()
{
    isolateSettings();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    link = path(QStringLiteral("usb-TALVO_ZQTMV500-if00-port0"));
    recordingFile = path(QStringLiteral("readings.csv"));
}

void TestWindowReconnect::cleanup()
{
    // The window first, so that the port is closed before the instrument disappears.
    window.reset();
    simulator.reset();
    workDir.reset();
}

bool TestWindowReconnect::connectThroughLink(const QString &unplug)
{
    // The window first: the unplug is timed from the simulator's start.
    window = std::make_unique<MainWindow>();
    window->show();
    window->ui->outputFileNameEdit->setText(recordingFile);
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    simulator = std::make_unique<SimulatorProcess>();
    QString error;
    if (!simulator->start(path(QStringLiteral("trace.txt")),
                          {QStringLiteral("--period"), QStringLiteral("50"), QStringLiteral("--serial"),
                           QStringLiteral("A1"), QStringLiteral("--link"), link, QStringLiteral("--fault"),
                           QStringLiteral("unplug-after=") + unplug},
                          &error)) {
        qWarning("simulator: %s", qPrintable(error));
        return false;
    }
    selectPort(*window, link);
    QTest::mouseClick(window->ui->serialPortOpenButton, Qt::LeftButton);
    return window->recording && window->device &&
           QTest::qWaitFor(
               [this] {
                   return window->ui->serialNumberValue->text() == QLatin1String("A1") &&
                          !recordingRows(recordingFile).isEmpty();
               },
               stepTimeoutMs);
}

bool TestWindowReconnect::waitsForLostPort() const
{
    const QList<PortReconnector *> reconnectors = window->findChildren<PortReconnector *>();
    return std::any_of(reconnectors.begin(), reconnectors.end(),
                       [](const PortReconnector *reconnector) { return reconnector->isWaiting(); });
}

// The adapter goes and the same instrument comes back behind the link: the window opens it again and the
// recording goes on in the same file, every reading the instrument sent in it, its clock running on.
void TestWindowReconnect::sameInstrumentCarriesOn()
{
    QVERIFY(connectThroughLink(QStringLiteral("3:1")));
    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Port lost: %1 (").arg(link)), stepTimeoutMs);
    QVERIFY2(status().endsWith(QStringLiteral("); waiting for it to come back")), qPrintable(status()));
    QVERIFY(waitsForLostPort());
    QVERIFY(window->recording);
    QVERIFY(!window->ui->temperatureValue->isEnabled());
    QVERIFY(window->ui->serialPortCloseButton->isEnabled());
    QVERIFY(!window->ui->upgradeButton->isEnabled());
    const int plottedBefore = window->plotY.size();

    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Reconnected to ")), stepTimeoutMs);
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^Reconnected to %1 after \\d+(\\.\\d)? s$").arg(QRegularExpression::escape(link)))
                 .match(status())
                 .hasMatch(),
             qPrintable(status()));
    QVERIFY(!waitsForLostPort());
    QVERIFY(window->ui->upgradeButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window->plotY.size() > plottedBefore + 3, stepTimeoutMs);
    QVERIFY(window->ui->temperatureValue->isEnabled());
    // The curve breaks where the link was away.
    QVERIFY(window->temperatureCurve->breaks().contains(plottedBefore));

    QTest::mouseClick(window->ui->outputFileSaveStopButton, Qt::LeftButton);
    const QVector<RecordingRow> rows = recordingRows(recordingFile);
    const QStringList sent = simulator->sentReadings();
    QVERIFY(rows.size() > plottedBefore);
    QCOMPARE(kelvinsOf(rows), sent.mid(0, rows.size()));
    // "Seconds since start" runs on across the gap, which shows in it.
    double longest = 0.0;
    for (int i = 1; i < rows.size(); ++i) {
        QVERIFY(rows.at(i).seconds >= rows.at(i - 1).seconds);
        longest = qMax(longest, rows.at(i).seconds - rows.at(i - 1).seconds);
    }
    QVERIFY2(longest >= 1.0, qPrintable(QString::number(longest)));
    QCOMPARE(rows.at(plottedBefore).seconds - rows.at(plottedBefore - 1).seconds, longest);
}

// Another instrument answers behind the link: the window keeps it, says so and stops the recording, which holds
// only the lost instrument's readings.
void TestWindowReconnect::otherInstrumentIsNotRecorded()
{
    QVERIFY(connectThroughLink(QStringLiteral("3:1:B2")));
    QTRY_VERIFY_WITH_TIMEOUT(status().endsWith(QStringLiteral("; waiting for it to come back")), stepTimeoutMs);
    const int recordedBefore = recordingRows(recordingFile).size();

    QTRY_VERIFY_WITH_TIMEOUT(!window->recording, stepTimeoutMs);
    QCOMPARE(status(), QStringLiteral("Another instrument (B2) answered on %1: connected to it; recording %2 stopped")
                           .arg(link, recordingFile));
    QVERIFY(window->device);
    QVERIFY(!waitsForLostPort());
    QCOMPARE(window->ui->serialNumberValue->text(), QStringLiteral("B2"));
    const int plotted = window->plotY.size();
    QTRY_VERIFY_WITH_TIMEOUT(window->plotY.size() > plotted + 2, stepTimeoutMs);

    // Every reading of A1 is in the file, none of B2's.
    const QStringList recorded = kelvinsOf(recordingRows(recordingFile));
    QCOMPARE(recorded.size(), recordedBefore);
    const QList<QByteArray> trace = readFile(simulator->tracePath()).split('\n');
    QStringList sentByFirst;
    for (const QByteArray &line : trace) {
        if (line.startsWith("# plugged in again"))
            break;
        if (line.startsWith("> *T = "))
            sentByFirst << QString::fromLatin1(line.mid(7).split(' ').first());
    }
    QCOMPARE(recorded, sentByFirst);
}

void TestWindowReconnect::waitEnds_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Close") << "close";
    QTest::newRow("Reconnect automatically unchecked") << "uncheck";
    QTest::newRow("Open on another port") << "open";
}

void TestWindowReconnect::waitEnds()
{
    QFETCH(QString, action);
    // Back after a minute: the wait is ended long before.
    QVERIFY(connectThroughLink(QStringLiteral("3:60")));
    QTRY_VERIFY_WITH_TIMEOUT(status().endsWith(QStringLiteral("; waiting for it to come back")), stepTimeoutMs);
    QVERIFY(waitsForLostPort());

    SimulatorProcess other;
    if (action == QLatin1String("close")) {
        QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
    } else if (action == QLatin1String("uncheck")) {
        auto *reconnect = window->findChild<QAction *>(QStringLiteral("actionReconnect"));
        QVERIFY(reconnect);
        reconnect->trigger();
        QVERIFY(!reconnect->isChecked());
    } else {
        QString error;
        QVERIFY2(other.start(path(QStringLiteral("trace-other.txt")),
                             {QStringLiteral("--period"), QStringLiteral("50")}, &error),
                 qPrintable(error));
        QVERIFY(openListedPort(*window, other.portPath()));
    }
    QVERIFY(!waitsForLostPort());
    if (action == QLatin1String("open")) {
        QTRY_VERIFY_WITH_TIMEOUT(window->ui->serialNumberValue->text() != QLatin1String("A1"), stepTimeoutMs);
        QVERIFY(window->ui->serialPortCloseButton->isEnabled());
        return;
    }
    QVERIFY(!window->device);
    QCOMPARE(status(), QStringLiteral("Port closed"));
    QVERIFY(window->ui->serialPortOpenButton->isEnabled());
    QVERIFY(!window->ui->serialPortCloseButton->isEnabled());
    // The lost link's reconnector went with its Device.
    QTRY_VERIFY(window->findChildren<PortReconnector *>().isEmpty());
}

void TestWindowReconnect::settingIsRemembered()
{
    window = std::make_unique<MainWindow>();
    auto *reconnect = window->findChild<QAction *>(QStringLiteral("actionReconnect"));
    QVERIFY(reconnect);
    QCOMPARE(reconnect->text(), QStringLiteral("Reconnect automatically"));
    QVERIFY(reconnect->isCheckable());
    QVERIFY(reconnect->isChecked());
    QVERIFY(window->ui->menuTools->actions().contains(reconnect));

    reconnect->trigger();
    QCOMPARE(QSettings().value(SettingsKeys::reconnectAutomatically), QVariant(false));
    window = std::make_unique<MainWindow>();
    reconnect = window->findChild<QAction *>(QStringLiteral("actionReconnect"));
    QVERIFY(!reconnect->isChecked());

    reconnect->trigger();
    QCOMPARE(QSettings().value(SettingsKeys::reconnectAutomatically), QVariant(true));
    window = std::make_unique<MainWindow>();
    QVERIFY(window->findChild<QAction *>(QStringLiteral("actionReconnect"))->isChecked());
}

void TestWindowReconnect::terminalThatTookTheNumberIsLeftAlone_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("an announced simulator comes back elsewhere") << true;
    QTest::newRow("a terminal nobody announced") << false;
}

// The window records a simulator opened by its terminal's name; the simulator is unplugged and a terminal of the
// test's own takes the number. That terminal gets no byte and keeps its settings. An announced simulator is found
// again on its new terminal and recorded on; an unannounced one is not looked for, and the status says why.
void TestWindowReconnect::terminalThatTookTheNumberIsLeftAlone()
{
    QFETCH(bool, announced);
    window = std::make_unique<MainWindow>();
    window->show();
    window->ui->outputFileNameEdit->setText(recordingFile);
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    simulator = std::make_unique<SimulatorProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!announced)
        environment.insert(QStringLiteral("THERMAVIK_SIMULATOR_DIR"), path(QStringLiteral("elsewhere")));
    simulator->process().setProcessEnvironment(environment);
    QString error;
    QVERIFY2(simulator->start(path(QStringLiteral("trace.txt")),
                              {QStringLiteral("--period"), QStringLiteral("50"), QStringLiteral("--serial"),
                               QStringLiteral("A1"), QStringLiteral("--fault"), QStringLiteral("unplug-after=3:1")},
                              &error),
             qPrintable(error));
    const QString lostNumber = simulator->portPath();
    selectPort(*window, lostNumber);
    QTest::mouseClick(window->ui->serialPortOpenButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!recordingRows(recordingFile).isEmpty(), stepTimeoutMs);
    const QString lost = QStringLiteral("Port lost: %1 (device disconnected); ").arg(lostNumber);
    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(lost), stepTimeoutMs);
    ForeignTerminal foreign;
    if (!foreign.takeName(lostNumber))
        QSKIP("another program took the lost terminal's number first");

    if (announced) {
        QCOMPARE(status(), lost + QStringLiteral("waiting for it to come back (a simulator announcing instrument A1)"));
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Reconnected to ")), stepTimeoutMs);
        QVERIFY2(status().startsWith(QStringLiteral("Reconnected to %1 after ").arg(simulator->replugPort())),
                 qPrintable(status()));
        const int rowsBack = recordingRows(recordingFile).size();
        QTRY_VERIFY_WITH_TIMEOUT(recordingRows(recordingFile).size() > rowsBack + 3, stepTimeoutMs);
        QTest::mouseClick(window->ui->outputFileSaveStopButton, Qt::LeftButton);
        const QStringList recorded = kelvinsOf(recordingRows(recordingFile));
        QCOMPARE(recorded, simulator->sentReadings().mid(0, recorded.size()));
    } else {
        const QString notReopened = lost + QStringLiteral("%1 is not reopened, as another device may be given that "
                                                          "name; name a /dev/serial/by-id link to have it reopened")
                                               .arg(lostNumber);
        QCOMPARE(status(), notReopened);
        // The simulator comes back on another terminal and stays three seconds, three looks of the wait, before
        // it is unplugged again: nothing of it is asked for.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(simulator->tracePath()).count("# unplugged") == 2, stepTimeoutMs);
        QCOMPARE(status(), notReopened);
        QVERIFY(waitsForLostPort());
        QVERIFY(window->recording);
        QCOMPARE(simulator->received().count(QStringLiteral("*idn?")), 1);
    }
    QCOMPARE(foreign.received(), QByteArray());
    QVERIFY(foreign.settingsUnchanged());
}

QTEST_MAIN(TestWindowReconnect)
#include "tst_window_reconnect.moc"
