// The window's construction, restored settings and connection workflow, with the
// instrument on a pseudo-terminal.
#include "device-serial.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "ptyinstrument.h"
#include "settings-keys.h"
#include "simulated-ports.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QSerialPort>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Qt Test cases that build MainWindow and drive it through its ui pointer and its public slots and
// members, with a PtyInstrument on a pseudo-terminal playing the instrument. The first cases check
// construction alone: title, tabs, the meta-object's own slots, default widget values and how
// stored settings come back. The rest open a port and follow the conversation: the window's
// request bytes, the replies that fill the identity labels, and failed opens, resets, closing, a
// lost or silent port, and upgrade confirmations. Most cases wait for the window's "*idn?" request
// before the fake instrument answers, so the window is always the first to speak. QSettings is the
// state shared across cases, and init prepares it before each one.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before every test function, so isolateSettings runs first each time;
    // stateAfterConstruction expects an empty store at this point.
    void init() { isolateSettings(); }

    void titleAndPages();
    void slotsInDeclaredOrder();
    void stateAfterConstruction();
    // Each _data function adds rows, and QtTest runs the test of the same name once per row,
    // reading the row with QFETCH.
    void restoresStoredSettings_data();
    void restoresStoredSettings();
    void restoringWritesNothingBack();

    void openSendsIdentificationRequest();
    void refreshListsAnnouncedPortsAndSelectsRemembered();
    void identification_data();
    void identification();
    void failedOpenLeavesWindowClosed_data();
    void failedOpenLeavesWindowClosed();
    void resetShowsStatusForTwoSeconds();
    void closeAndQuit();
    void refreshWhileOpenKeepsConnection();

    void lostPortTakesClosePathAndKeepsReadings();
    void silentPortSaysSoUntilInstrumentAnswers();
    void closingDuringUpgradeAsksFirst_data();
    void closingDuringUpgradeAsksFirst();
    void statusMessageSurvivesMenus();
    void refreshWithoutRuntimeFolderIsQuiet();
};

// Tab texts are collected in index order, so the comparison checks both the page names and their
// order.
void TestMainWindow::titleAndPages()
{
    MainWindow window;
    // The version number is part of the literal title, so this line must change whenever the
    // title's version does.
    QCOMPARE(window.windowTitle(), QStringLiteral("Temperature monitor configuration tool (1.8)"));
    const QStringList expected = {"Status",  "Settings",        "Custom sensor",
                                  "Upgrade", "ADC calibration", "DAC calibration"};
    QStringList titles;
    for (int i = 0; i < window.ui->tabWidget->count(); ++i)
        titles << window.ui->tabWidget->tabText(i);
    QCOMPARE(titles, expected);
    // The first page, Status, is the current one right after construction.
    QCOMPARE(window.ui->tabWidget->currentIndex(), 0);
}

// Every method MainWindow adds to its meta-object must be a public slot and must appear in this
// list, in declaration order; adding, removing or moving a slot means editing the list at the same
// place.
void TestMainWindow::slotsInDeclaredOrder()
{
    const QStringList expected = {
        "quitTriggered()",
        "checkForUpdatesTriggered()",
        "sensorChanged(int)",
        "relay1TempSpinChanged(double)",
        "relay2TempSpinChanged(double)",
        "relay1HystSpinChanged(double)",
        "relay2HystSpinChanged(double)",
        "relay1DefaultStateChanged(int)",
        "relay2DefaultStateChanged(int)",
        "rs232AutomaticOutputChanged(int)",
        "rs232OutputPeriodSpinChanged(int)",
        "rs485AutomaticOutputChanged(int)",
        "rs485OutputPeriodSpinChanged(int)",
        "displayRefreshSpinChanged(int)",
        "serialPortsRefreshButtonClicked()",
        "serialPortOpenButtonClicked()",
        "serialPortCloseButtonClicked()",
        "enableSerialOutputButtonClicked()",
        "plotClearButtonClicked()",
        "applyButtonClicked()",
        "saveButtonClicked()",
        "sensorFileChooseButtonClicked()",
        "sensorUploadButtonClicked()",
        "sensorTransposeButtonClicked()",
        "firmwareUpgradeButtonClicked()",
        "adcCalibrationR1MeasureButtonClicked()",
        "adcCalibrationR2MeasureButtonClicked()",
        "adcCalibrationValueChanged(double)",
        "adcCalibrationRealMeasureButtonClicked()",
        "adcCalibrationButtonClicked()",
        "adcCalibrationResetButtonClicked()",
        "dacModeComboIndexChanged(int)",
        "dacPoint1ValueChanged(int)",
        "dacPoint2ValueChanged(int)",
        "dacCalibrateButtonClicked()",
        "deviceIdentified()",
        "deviceReset()",
        "deviceRestarted()",
        "temperatureChanged(double)",
        "deviceProgress(int,int)",
        "deviceParameterReceived(QString,QString)",
        "outputFileSelectButtonClicked()",
        "outputFileSaveStartButtonClicked()",
        "outputFileSaveStopButtonClicked()",
    };
    // staticMetaObject needs no instance, so this case builds no window.
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QStringList own;
    // Starting at methodOffset skips the methods MainWindow inherits, so only the ones it declares
    // itself are checked.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // Any signal or invokable method declared in MainWindow fails this comparison.
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Public);
        // methodSignature is the normalized form, e.g. "deviceProgress(int,int)", without spaces
        // or parameter names.
        own << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(own, expected);
    // Equal counts mean MainWindow adds no properties of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void TestMainWindow::stateAfterConstruction()
{
    MainWindow window;
    const Ui_MainWindow *ui = window.ui;
    QVERIFY(!window.device);
    // The identification case shows that getParametersStage moves to 0 once parameter reading
    // starts and stays at -1 after a boot-loader reply.
    QCOMPARE(window.getParametersStage, -1);
    QCOMPARE(window.adcMeasurePoint, -1);
    QCOMPARE(window.maxPlotPoints, 300);
    QVERIFY(!window.recording);
    QVERIFY(!window.updatingFromDevice);
    // plotTimer is already valid right after construction, while recordTimer is not.
    QVERIFY(window.plotTimer.isValid());
    QVERIFY(!window.recordTimer.isValid());
    QVERIFY(window.plotX.isEmpty() && window.sensorX.isEmpty());
    // With no device, the status bar shows the same text that closing a port leaves.
    QCOMPARE(ui->statusBar->currentMessage(), QStringLiteral("Port closed"));

    // First run with an empty store.
    QCOMPARE(ui->sensorCombo->currentText(), QStringLiteral("ZQT"));
    // The Status page's sensor name follows the sensor combo's current text.
    QCOMPARE(ui->sensorNameValue->text(), QStringLiteral("ZQT"));
    QCOMPARE(ui->relay1TempSpin->value(), 100.0);
    QCOMPARE(ui->relay1HystSpin->value(), 10.0);
    QCOMPARE(ui->relay2TempSpin->value(), 150.0);
    QCOMPARE(ui->relay2HystSpin->value(), 10.0);
    QCOMPARE(ui->relay1DefaultStateCombo->currentText(), QStringLiteral("Off"));
    QCOMPARE(ui->relay2DefaultStateCombo->currentText(), QStringLiteral("Off"));
    QCOMPARE(ui->rs232AutomaticOutputCombo->currentText(), QStringLiteral("Disabled"));
    QCOMPARE(ui->rs485AutomaticOutputCombo->currentText(), QStringLiteral("Disabled"));
    QCOMPARE(ui->rs232OutputPeriodSpin->value(), 500.0);
    QCOMPARE(ui->rs485OutputPeriodSpin->value(), 500.0);
    QCOMPARE(ui->displayRefreshSpin->value(), 100);
    QCOMPARE(ui->sensorNameEdit->text(), QStringLiteral("Custom"));
    QCOMPARE(ui->sensorFileEdit->text(), QString());
    QCOMPARE(ui->dacModeCombo->currentText(), QStringLiteral("Manual output"));

    // Fixed combo entries with their item data.
    auto entries = [](const QComboBox *combo) {
        QStringList list;
        for (int i = 0; i < combo->count(); ++i)
            list << combo->itemText(i) + QLatin1Char('=') + combo->itemData(i).toString();
        return list;
    };
    // The sensor ids jump from 3 to 16; restoresStoredSettings shows that ids without an item,
    // such as 4 or 7, fall back to the first entry.
    QCOMPARE(entries(ui->sensorCombo), QStringList({"ZQT=0", "DT-400=1", "DT-670=2", "ASC=3", "Custom=16"}));
    QCOMPARE(entries(ui->relay1DefaultStateCombo), QStringList({"Off=0", "On=1"}));
    QCOMPARE(entries(ui->relay2DefaultStateCombo), QStringList({"Off=0", "On=1"}));
    QCOMPARE(entries(ui->rs232AutomaticOutputCombo), QStringList({"Disabled=0", "Enabled=1"}));
    QCOMPARE(entries(ui->rs485AutomaticOutputCombo), QStringList({"Disabled=0", "Enabled=1"}));
    QCOMPARE(entries(ui->dacModeCombo), QStringList({"Manual output=0", "Temperature output=1"}));

    // The identity labels show "-" until an instrument identifies itself, and closeAndQuit shows
    // they keep the last identity after a close.
    QCOMPARE(ui->modelValue->text(), QStringLiteral("-"));
    QCOMPARE(ui->versionValue->text(), QStringLiteral("-"));
    QCOMPARE(ui->serialNumberValue->text(), QStringLiteral("-"));
    QVERIFY(ui->enableSerialOutputButton->isHidden());
    // Stop is off and Start is on until a recording starts.
    QVERIFY(!ui->outputFileSaveStopButton->isEnabled());
    QVERIFY(ui->outputFileSaveStartButton->isEnabled());

    // Port-closed availability.
    QVERIFY(ui->serialPortCombo->isEnabled());
    // With the port closed, only choosing, refreshing and opening a port and saving settings are
    // available.
    QVERIFY(ui->serialPortOpenButton->isEnabled());
    QVERIFY(!ui->serialPortCloseButton->isEnabled());
    // Apply, upload and upgrade need an open port; openSendsIdentificationRequest checks that they
    // turn on.
    QVERIFY(!ui->applyButton->isEnabled());
    QVERIFY(!ui->sensorUploadButton->isEnabled());
    QVERIFY(!ui->upgradeButton->isEnabled());
    QVERIFY(ui->serialPortsRefreshButton->isEnabled());
    QVERIFY(ui->saveButton->isEnabled());
}

void TestMainWindow::restoresStoredSettings_data()
{
    QTest::addColumn<int>("sensorId");
    QTest::addColumn<QString>("sensorText");
    QTest::newRow("custom") << 16 << "Custom";
    QTest::newRow("dt-670") << 2 << "DT-670";
    QTest::newRow("asc") << 3 << "ASC";
    // Rows "seven", "four" and "negative" store ids that no combo item carries, and all of them
    // expect the first entry.
    QTest::newRow("seven") << 7 << "ZQT";
    QTest::newRow("four") << 4 << "ZQT";
    QTest::newRow("negative") << -1 << "ZQT";
}

void TestMainWindow::restoresStoredSettings()
{
    QFETCH(int, sensorId);
    QFETCH(QString, sensorText);
    {
        QSettings settings;
        settings.setValue(SettingsKeys::sensorId, sensorId);
        settings.setValue(SettingsKeys::relay1Temperature, 77.25);
        settings.setValue(SettingsKeys::relay1Hysteresis, 2.5);
        settings.setValue(SettingsKeys::relay1DefaultState, 1);
        settings.setValue(SettingsKeys::relay2Temperature, 4.2);
        settings.setValue(SettingsKeys::relay2Hysteresis, 0.5);
        settings.setValue(SettingsKeys::relay2DefaultState, 1);
        settings.setValue(SettingsKeys::rs232AutomaticOutput, 1);
        settings.setValue(SettingsKeys::rs232AutomaticOutputPeriod, 250.0);
        settings.setValue(SettingsKeys::rs485AutomaticOutput, 1);
        settings.setValue(SettingsKeys::rs485AutomaticOutputPeriod, 700.0);
        // A stored display period of 5000 still leaves the spin box at its default of 100.
        settings.setValue(SettingsKeys::displayRefreshPeriod, 5000);
        settings.setValue(SettingsKeys::customSensorName, "PT100");
        // The path does not exist, yet the window shows it unchanged.
        settings.setValue(SettingsKeys::customSensorFile, "/nonexistent/table.cal");
    }
    MainWindow window;
    const Ui_MainWindow *ui = window.ui;
    // For the unknown ids both the combo and the Status page label show the first sensor entry.
    QCOMPARE(ui->sensorCombo->currentText(), sensorText);
    QCOMPARE(ui->sensorNameValue->text(), sensorText);
    QCOMPARE(ui->relay1TempSpin->value(), 77.25);
    QCOMPARE(ui->relay1HystSpin->value(), 2.5);
    QCOMPARE(ui->relay1DefaultStateCombo->currentText(), QStringLiteral("On"));
    QCOMPARE(ui->relay2TempSpin->value(), 4.2);
    QCOMPARE(ui->relay2HystSpin->value(), 0.5);
    QCOMPARE(ui->relay2DefaultStateCombo->currentText(), QStringLiteral("On"));
    QCOMPARE(ui->rs232AutomaticOutputCombo->currentText(), QStringLiteral("Enabled"));
    QCOMPARE(ui->rs232OutputPeriodSpin->value(), 250.0);
    QCOMPARE(ui->rs485AutomaticOutputCombo->currentText(), QStringLiteral("Enabled"));
    QCOMPARE(ui->rs485OutputPeriodSpin->value(), 700.0);
    // The display period is stored but never restored.
    QCOMPARE(ui->displayRefreshSpin->value(), 100);
    QCOMPARE(ui->sensorNameEdit->text(), QStringLiteral("PT100"));
    QCOMPARE(ui->sensorFileEdit->text(), QStringLiteral("/nonexistent/table.cal"));
    QVERIFY(ui->enableSerialOutputButton->isHidden());
}

// Construction sets many widgets from the store, and each of them has a change slot; this case
// checks that building and destroying the window writes nothing, including no defaults for keys
// the store lacks.
void TestMainWindow::restoringWritesNothingBack()
{
    {
        QSettings settings;
        settings.setValue(SettingsKeys::sensorId, 16);
        settings.setValue(SettingsKeys::relay1Temperature, 12.5);
        settings.setValue(SettingsKeys::relay2DefaultState, 1);
        settings.setValue(SettingsKeys::rs485AutomaticOutputPeriod, 300.0);
    }
    // storedSettings takes a snapshot of the store as it is before the window exists.
    const auto before = storedSettings();
    {
        // The window lives only in this scope, so anything written during its destruction also
        // appears in the second snapshot.
        MainWindow window;
        // processEvents delivers any queued work the constructor left, so late writes are caught
        // too.
        QCoreApplication::processEvents();
    }
    QCOMPARE(storedSettings(), before);
}

void TestMainWindow::openSendsIdentificationRequest()
{
    PtyInstrument instrument;
    QVERIFY(instrument.isOpen());
    MainWindow window;
    selectPort(window, instrument.portName());
    // A real click passes through the button's connection to serialPortOpenButtonClicked, not a
    // direct call.
    QTest::mouseClick(window.ui->serialPortOpenButton, Qt::LeftButton);

    QVERIFY(window.device);
    // The window writes a line holding a 0x03 byte and then "*idn?"; the exact comparison shows
    // that nothing else was sent.
    QVERIFY(instrument.waitForReceived("\x03\n*idn?\n"));
    QCOMPARE(instrument.received(), QByteArray("\x03\n*idn?\n"));
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Ready"));
    // The port name is stored after a successful open; failedOpenLeavesWindowClosed checks that a
    // failed open stores nothing.
    QCOMPARE(QSettings().value(SettingsKeys::serialPortName).toString(), instrument.portName());
    // While a port is open the combo and Open are off and Close and the device actions are on.
    QVERIFY(!window.ui->serialPortCombo->isEnabled());
    QVERIFY(!window.ui->serialPortOpenButton->isEnabled());
    QVERIFY(window.ui->serialPortCloseButton->isEnabled());
    QVERIFY(window.ui->applyButton->isEnabled());
    QVERIFY(window.ui->sensorUploadButton->isEnabled());
    QVERIFY(window.ui->upgradeButton->isEnabled());
}

void TestMainWindow::refreshListsAnnouncedPortsAndSelectsRemembered()
{
    QTemporaryDir announcements;
    // ScopedEnvironment points the simulator announcement folder at this temporary directory for
    // the rest of the scope.
    const ScopedEnvironment announcementDir("THERMAVIK_SIMULATOR_DIR", announcements.path().toUtf8());
    PtyInstrument first;
    PtyInstrument second;
    // announceSimulatedPort returns a non-empty value when the announcement was written.
    QVERIFY(!announceSimulatedPort(first.portName()).isEmpty());
    // A second simulator, announced as a process that is alive (init) would announce it.
    QFile other(announcements.filePath(QStringLiteral("1")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("1\n" + second.portName().toUtf8() + "\n");
    other.close();
    // Remembering the second port means a selection of it after construction can come only from
    // the stored name.
    QSettings().setValue(SettingsKeys::serialPortName, second.portName());

    MainWindow window;
    QComboBox *combo = window.ui->serialPortCombo;
    // Items carry the bare port name as data, while their text adds " (Simulated instrument)".
    const int firstIndex = combo->findData(first.portName());
    const int secondIndex = combo->findData(second.portName());
    QVERIFY(firstIndex >= 0 && secondIndex >= 0);
    QCOMPARE(combo->itemText(secondIndex), second.portName() + QStringLiteral(" (Simulated instrument)"));
    QCOMPARE(combo->currentIndex(), secondIndex);

    // Opening the first remembers it, and the next refresh selects it.
    combo->setCurrentIndex(firstIndex);
    window.serialPortOpenButtonClicked();
    // The request arriving shows the open succeeded, which is when the port name is stored.
    QVERIFY(first.waitForReceived("*idn?\n"));
    // Refreshing rebuilds the list and selects the port remembered last, now the first one.
    window.serialPortsRefreshButtonClicked();
    QCOMPARE(combo->currentData().toString(), first.portName());
}

// Each row gives the reply to "*idn?", an optional second line the window waits for, the identity
// expected on show, and the bytes the window sends after identifying and before it answers a "*APP
// " line.
void TestMainWindow::identification_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("compatLine");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("expectedAfter");

    // A 1.3.9 application is asked for ":cal?" straight away.
    QTest::newRow("application 1.3.9") << QByteArray("TALVO,ZQTMV500,1234,1.3.9") << QByteArray() << "ZQTMV500"
                                       << "1.3.9" << QByteArray(":cal?\n");
    // For 1.4 the window first sends "@00" and waits for a "*COMPAT" line before it shows the
    // identity and sends ":cal?".
    QTest::newRow("application 1.4") << QByteArray("TALVO,ZQTMV500,5678,1.4")
                                     << QByteArray("*COMPAT = "
                                                   "3cc3a93f426145ff95bf653df2686cb0")
                                     << "ZQTMV500"
                                     << "1.4" << QByteArray("@00\n:cal?\n");
    // A boot-loader reply makes the window send nothing further.
    QTest::newRow("boot loader") << QByteArray("TALVO,ZQTMV500-BS,9,1.3.0") << QByteArray() << "ZQTMV500-BS"
                                 << "1.3.0" << QByteArray();
}

void TestMainWindow::identification()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, compatLine);
    QFETCH(QString, model);
    QFETCH(QString, version);
    QFETCH(QByteArray, expectedAfter);

    PtyInstrument instrument;
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // Clearing here leaves received() holding only what follows the identification.
    instrument.clearReceived();

    instrument.sendLine(reply);
    if (!compatLine.isEmpty()) {
        QVERIFY(instrument.waitForReceived("@00\n"));
        // The labels still show "-" while the "*COMPAT" answer is awaited, which shows the
        // identity waits for it.
        QCOMPARE(window.ui->modelValue->text(), QStringLiteral("-"));
        instrument.sendLine(compatLine);
    }
    // Replies are handled through the event loop, so QTRY_COMPARE polls until the label changes.
    QTRY_COMPARE(window.ui->modelValue->text(), model);
    QCOMPARE(window.ui->versionValue->text(), version);
    // The serial number is the third comma-separated field, e.g. "1234" in the 1.3.9 row.
    QCOMPARE(window.ui->serialNumberValue->text(), QString::fromLatin1(reply.split(',').at(2)));

    // A line with a known answer shows that nothing else was sent before it.
    instrument.sendLine("*APP ");
    // The window answers "*APP " with "*IDN?", and lines are handled in order, so for the 1.4 row
    // the whole traffic reads "@00\n:cal?\n*IDN?\n".
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    QCOMPARE(instrument.received(), expectedAfter + "*IDN?\n");
    // The stage becomes 0 exactly in the rows where ":cal?" was sent and stays -1 for the boot
    // loader.
    QCOMPARE(window.getParametersStage, expectedAfter.isEmpty() ? -1 : 0);
}

void TestMainWindow::failedOpenLeavesWindowClosed_data()
{
    QTest::addColumn<bool>("inUse");
    QTest::newRow("port that does not exist") << false;
    QTest::newRow("port in use by another program") << true;
}

void TestMainWindow::failedOpenLeavesWindowClosed()
{
    QFETCH(bool, inUse);
    // The pseudo-terminal exists in both rows but is the chosen port only when inUse is true.
    PtyInstrument busy;
    // Another program holding the port opens it exclusively, as QSerialPort does.
    QSerialPort holder(busy.portName());
    // With inUse false the short-circuit skips opening, so the holder stays closed.
    QVERIFY(!inUse || holder.open(QIODevice::ReadWrite));
    const QString port = inUse ? busy.portName() : QStringLiteral("/nonexistent/ttyNothing");
    // The probe shows the port fails for any program and keeps Qt's error to build the expected
    // message.
    QSerialPort probe(port);
    QVERIFY(!probe.open(QIODevice::ReadWrite));

    MainWindow window;
    selectPort(window, port);
    window.serialPortOpenButtonClicked();
    // A failed open keeps no device.
    QVERIFY(!window.device);
    // The reason is Qt's own, the one it gives any program that tries the same port; but for a port whose lock
    // another program holds, which Qt reports as a permission problem, it names that program.
    QCOMPARE(probe.error(), inUse ? QSerialPort::PermissionError : QSerialPort::DeviceNotFoundError);
    // The holder belongs to this same process, so the program named is this test executable with
    // its own process id.
    const QString reason = inUse ? QStringLiteral("it is in use by another program (%1, process %2)")
                                       .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
                                       .arg(QCoreApplication::applicationPid())
                                 : probe.errorString();
    // The status bar shows "Cannot open <port>: <reason>".
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Cannot open %1: %2").arg(port, reason));
    QVERIFY(window.ui->serialPortCombo->isEnabled());
    QVERIFY(window.ui->serialPortOpenButton->isEnabled());
    QVERIFY(!window.ui->serialPortCloseButton->isEnabled());
    // A failed open stores no port name.
    QVERIFY(!QSettings().contains(SettingsKeys::serialPortName));

    // A second attempt on another port works.
    PtyInstrument instrument;
    // The window recovers without being rebuilt.
    openInstrumentPort(window, instrument);
    QVERIFY(window.device);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
}

void TestMainWindow::resetShowsStatusForTwoSeconds()
{
    PtyInstrument instrument;
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));

    // Identified, so that no "no answer" notice comes in between.
    instrument.sendLine("TALVO,ZQTMV500-BS,7,1.3.9");
    // "*RESET" without its blank is no reset notice: the known answer to "*APP " shows it was handled.
    instrument.sendLine("*RESET");
    // The reply to "*APP " is "*IDN?", and lines are handled in order, so once it arrives "*RESET"
    // has already been processed.
    instrument.sendLine("*APP ");
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    // "Ready" is still on show, so the line without a blank changed nothing.
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Ready"));

    // With a blank and more text the line counts as a reset notice.
    instrument.sendLine("*RESET now");
    QTRY_COMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Device reset"));
    // The status bar times the message out with a timer of its own: 2000 ms, running.
    const auto timers = window.ui->statusBar->findChildren<QTimer *>();
    // The timer is found among the status bar's children; only an active one with a 2000 ms
    // interval passes.
    QVERIFY(std::any_of(timers.begin(), timers.end(),
                        [](const QTimer *timer) { return timer->isActive() && timer->interval() == 2000; }));
    // The message clears on its own; 5000 ms leaves room over the 2000 ms timeout.
    QTRY_COMPARE_WITH_TIMEOUT(window.ui->statusBar->currentMessage(), QString(), 5000);
}

void TestMainWindow::closeAndQuit()
{
    PtyInstrument instrument;
    MainWindow window;
    // Showing the window makes the isVisible check after Quit mean something.
    window.show();
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.sendLine("TALVO,ZQTMV500,1234,1.3.9");
    QTRY_COMPARE(window.ui->modelValue->text(), QStringLiteral("ZQTMV500"));

    // The QPointer follows the device object: the window clears its own pointer at once, while the
    // object goes away only later, which QTRY_VERIFY waits for.
    QPointer<Device> device = window.device;
    QTest::mouseClick(window.ui->serialPortCloseButton, Qt::LeftButton);
    QVERIFY(!window.device);
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Port closed"));
    QVERIFY(window.ui->serialPortOpenButton->isEnabled());
    QVERIFY(!window.ui->upgradeButton->isEnabled());
    QTRY_VERIFY(device.isNull());
    // The last identity stays on show.
    QCOMPARE(window.ui->modelValue->text(), QStringLiteral("ZQTMV500"));

    // Close with no port does nothing.
    window.ui->statusBar->showMessage(QStringLiteral("untouched"));
    // With no device, the close slot leaves the status message as it was.
    window.serialPortCloseButtonClicked();
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("untouched"));

    // Quit with a port open closes the port, then the window.
    window.serialPortOpenButtonClicked();
    // Opening again uses the port still selected in the combo.
    QVERIFY(window.device);
    device = window.device;
    // Quit closes the port first and then hides the window.
    window.ui->actionQuit->trigger();
    QVERIFY(!window.device);
    QVERIFY(!window.isVisible());
    QTRY_VERIFY(device.isNull());
}

void TestMainWindow::refreshWhileOpenKeepsConnection()
{
    PtyInstrument instrument;
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // The spy watches the device that existed before the refresh, so a count of 1 shows that this
    // same object still gets replies.
    QSignalSpy identified(window.device, &Device::identified);

    window.ui->serialPortsRefreshButton->click();
    // The combo stays disabled after the refresh because the port is still open.
    QVERIFY(!window.ui->serialPortCombo->isEnabled());
    QVERIFY(window.device);
    instrument.sendLine("TALVO,ZQTMV500,1,1.0");
    QTRY_COMPARE(identified.count(), 1);
}

void TestMainWindow::lostPortTakesClosePathAndKeepsReadings()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath(QStringLiteral("readings.csv"));
    auto instrument = std::make_unique<PtyInstrument>();
    const QString port = instrument->portName();
    MainWindow window;
    // The close path is the one taken while a lost port is not awaited.
    auto *reconnect = window.findChild<QAction *>(QStringLiteral("actionReconnect"));
    // The action is found by object name; unchecking it makes the window take the close path when
    // the port goes.
    QVERIFY(reconnect);
    reconnect->setChecked(false);
    // The recording starts before the port opens, so every reading goes to the file.
    window.ui->outputFileNameEdit->setText(recording);
    window.outputFileSaveStartButtonClicked();
    openInstrumentPort(window, *instrument);
    QVERIFY(instrument->waitForReceived("*idn?\n"));
    const QPointer<Device> lostDevice = window.device;
    // Each "*T = ..." line adds one plot point, so three lines give three values.
    for (const char *reading : {"*T = 4.100 K", "*T = 4.200 K", "*T = 4.300 K"})
        instrument->sendLine(reading);
    QTRY_COMPARE(window.plotY.size(), 3);

    // hangUp drops the pseudo-terminal under the open port, as an unplugged device would.
    instrument->hangUp();
    QTRY_VERIFY(!window.device);
    // The message names the lost port, unlike the plain "Port closed" of a user close.
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Port lost: %1 (device disconnected)").arg(port));
    QTRY_VERIFY(lostDevice.isNull());
    QVERIFY(window.ui->serialPortOpenButton->isEnabled());
    QVERIFY(window.ui->serialPortCombo->isEnabled());
    QVERIFY(!window.ui->serialPortCloseButton->isEnabled());
    QVERIFY(!window.ui->upgradeButton->isEnabled());
    // The last value, the plot and the running recording stay; every reading is in the file.
    QCOMPARE(window.ui->temperatureValue->text(), QStringLiteral("4.300 K"));
    // The plot keeps the values 4.1, 4.2 and 4.3 from the three readings.
    QCOMPARE(window.plotY, (QVector<double>{4.1, 4.2, 4.3}));
    QVERIFY(window.recording);
    // Splitting on '\n' gives five parts: index 0 before the readings, 1 to 3 for the readings,
    // and the empty part after the last newline.
    const QList<QByteArray> lines = readFile(recording).split('\n');
    QCOMPARE(lines.size(), 5);
    for (int i = 0; i < 3; ++i)
        QVERIFY(lines.at(i + 1).endsWith(";4." + QByteArray::number(i + 1) + "00\r"));

    // Open works again at once, on the instrument that came back.
    PtyInstrument again;
    // A fresh pseudo-terminal may have a new name; openInstrumentPort selects it and opens at
    // once.
    openInstrumentPort(window, again);
    QVERIFY(window.device);
    QVERIFY(again.waitForReceived("*idn?\n"));
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Ready"));
}

void TestMainWindow::silentPortSaysSoUntilInstrumentAnswers()
{
    PtyInstrument instrument;
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Ready"));
    const QString message = QStringLiteral("No instrument answered on %1").arg(instrument.portName());
    // After Device::identificationTimeoutMs with no reply the window reports the silent port; the
    // extra 2000 ms gives margin.
    QTRY_COMPARE_WITH_TIMEOUT(window.ui->statusBar->currentMessage(), message, Device::identificationTimeoutMs + 2000);
    // Silence does not close the port.
    QVERIFY(window.device);

    // Switched on now: the instrument announces its application and identifies itself.
    instrument.sendLine("*APP ZQTMV500 1.3.9");
    // An "*APP" line with model and version makes the window ask "*IDN?" again.
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    instrument.sendLine("TALVO,ZQTMV500,1234,1.3.9");
    QTRY_COMPARE(window.ui->modelValue->text(), QStringLiteral("ZQTMV500"));
    // A successful identification puts "Ready" back.
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Ready"));
}

void TestMainWindow::closingDuringUpgradeAsksFirst_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("stop");
    // Three ways to close times two answers gives six rows, named e.g. "Quit, stop".
    for (const char *how : {"Close", "Quit", "window"}) {
        QTest::addRow("%s, keep upgrading", how) << QString::fromLatin1(how) << false;
        QTest::addRow("%s, stop", how) << QString::fromLatin1(how) << true;
    }
}

void TestMainWindow::closingDuringUpgradeAsksFirst()
{
    QFETCH(QString, how);
    QFETCH(bool, stop);

    PtyInstrument instrument;
    MainWindow window;
    window.show();
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.sendLine("TALVO,ZQTMV500-BS,7,1.3.9");
    // The boot-loader reply is handled asynchronously, so the case polls until the device reports
    // it.
    QTRY_VERIFY(window.device->bootloader);
    // Eight 'x' bytes make a one-block image; the device's first command is "flash erase".
    QVERIFY(window.device->upgradeFirmware(QByteArray(8, 'x')));
    QVERIFY(instrument.waitForReceived("flash erase\n"));

    QString question;
    // The handler is set before the close is triggered because the question box opens modally and
    // blocks until answered.
    answerNextModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box);
        question = box->text();
        // Yes stops the upgrade and No keeps it running.
        box->button(stop ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    if (how == QLatin1String("Close"))
        QTest::mouseClick(window.ui->serialPortCloseButton, Qt::LeftButton);
    else if (how == QLatin1String("Quit"))
        window.ui->actionQuit->trigger();
    else
        window.close();

    // startsWith allows more text after the question.
    QVERIFY(question.startsWith(QStringLiteral("A firmware upgrade is running. Stop it?")));
    // The device is dropped only when the user chooses to stop.
    QCOMPARE(!window.device, stop);
    // Close only closes the port, so the window stays visible; Quit and closing the window hide it
    // when stopping.
    QCOMPARE(window.isVisible(), !stop || how == QLatin1String("Close"));
    if (stop) {
        QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Port closed"));
        return;
    }
    // Kept running: the next done reply writes the first block.
    instrument.sendLine("*ERASE_OK");
    // After "*ERASE_OK" the first write is at offset 000000 with the eight bytes in hex; 'x' is
    // 0x78.
    QVERIFY(instrument.waitForReceived("flash write 000000 7878787878787878\n"));
    // The window's question left the transfer running.
    QCOMPARE(window.device->runningTransfer(), Device::Transfer::FirmwareUpgrade);
}

void TestMainWindow::statusMessageSurvivesMenus()
{
    MainWindow window;
    window.show();
    // Waiting for exposure makes the menu bar's geometry valid before the clicks.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.ui->statusBar->showMessage(QStringLiteral("Port lost: /dev/ttyUSB0 (device disconnected)"));

    // Opening each menu and moving over its entries, as a user looking for the Tools menu does.
    for (QMenu *menu : {window.ui->menuMain, window.ui->menuTools}) {
        // The click lands on the centre of the menu's entry in the menu bar, which opens that
        // menu.
        QTest::mouseClick(window.ui->menuBar, Qt::LeftButton, Qt::NoModifier,
                          window.ui->menuBar->actionGeometry(menu->menuAction()).center());
        QTRY_VERIFY(menu->isVisible());
        // Hovering an action sends its status tip toward the status bar, which would replace the
        // message.
        for (QAction *action : menu->actions())
            QTest::mouseMove(menu, menu->actionGeometry(action).center());
        // Escape closes the menu before the next one opens.
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
    }
    // showStatusText sends the action's status tip directly, as hovering does.
    window.ui->actionQuit->showStatusText(window.ui->menuBar);
    // The original message must still be there afterwards.
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Port lost: /dev/ttyUSB0 (device disconnected)"));
}

void TestMainWindow::refreshWithoutRuntimeFolderIsQuiet()
{
    // The fallback folder is made below a temporary folder of the test's own.
    QTemporaryDir temporary;
    // On Unix QDir::tempPath follows TMPDIR, so the fallback folder ends up inside this temporary
    // directory.
    const ScopedEnvironment tmp("TMPDIR", QFile::encodeName(temporary.path()));
    const ScopedEnvironment noOverride("THERMAVIK_SIMULATOR_DIR", QByteArray());
    // The scoped entry only records the old value for restoring; the next line actually removes
    // the variable, as an empty value is not the same as an unset one.
    const ScopedEnvironment noRuntime("XDG_RUNTIME_DIR", QByteArray());
    qunsetenv("XDG_RUNTIME_DIR");
    // With both variables gone, the announcement folder falls back to a prefixed folder below the
    // temporary path.
    QVERIFY(simulatorAnnouncementDir().startsWith(temporary.path() + QStringLiteral("/thermavik-")));

    PtyInstrument simulated;
    // Announcing must work in the fallback folder too.
    QVERIFY(!announceSimulatedPort(simulated.portName()).isEmpty());
    MainWindow window;
    // The capture starts after the window is built, so the check covers the refresh alone.
    LogCapture log;
    window.serialPortsRefreshButtonClicked();
    // On failure QVERIFY2 prints every captured message.
    QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    // The simulated port is still listed from the fallback folder.
    QVERIFY(window.ui->serialPortCombo->findData(simulated.portName()) >= 0);
}

// QTEST_MAIN creates the application object and runs each private slot in declaration order; the
// .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
