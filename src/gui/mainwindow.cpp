// MainWindow construction and destruction: form, plots, fixed lists, restored settings,
// connections. The workflows are in the mainwindow-*.cpp files.
#include "mainwindow.h"

#include "application.h"
#include "recording-session.h"
#include "settings-commands.h"
#include "settings-keys.h"
#include "status-message-elider.h"
#include "ui_mainwindow.h"
#include "wheel-guard.h"
#include "window-shortcuts.h"

#include <QFileInfo>
#include <QSettings>

namespace {

// Builds the main window from the form, the temperature and sensor plots, the recording, combo
// boxes filled from the instrument's settings table, and the values stored in QSettings, and then
// connects every widget to its slot. The order in the constructor matters: restoreSettings sets
// the widgets before connectWidgets attaches the slots, so restored values reach neither the
// settings store nor the instrument. After that the Tools menu gets its entries, and the settings
// page fields get the wheel guard. The window starts with no port open: the status bar says so,
// the port list is refreshed, and updateAvailability is called with false.
void fillCombo(QComboBox *combo, const QVector<SettingChoice> &entries)
{
    combo->clear();
    for (const SettingChoice &entry : entries)
        combo->addItem(QString::fromLatin1(entry.text), entry.data);
}

// The settings combo boxes carry the entries of the instrument's settings, so the tool offers the same.
const QVector<SettingChoice> &choicesOf(const char *key)
{
    return findSetting(QLatin1String(key))->choices;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    // Parented to the window, so it lives exactly as long as the window.
    settings = new QSettings(this);
    ui = new Ui_MainWindow;
    ui->setupUi(this);
    // Application::version goes through %s, so it has to be a NUL-terminated C string.
    setWindowTitle(QString::asprintf("Temperature monitor configuration tool (%s)", Application::version));
    // Long messages meet the readings' and the recording's labels on the right.
    new StatusMessageElider(ui->statusBar);

    setUpTemperaturePlot();
    // The plots come before restoreSettings, because restoring may load the remembered calibration
    // file, and showSensorTable draws into sensorCurve and sensorPlot.
    setUpSensorPlot();
    setUpRecording();
    // Restored before the widgets are connected, so that restoring sends nothing and stores nothing.
    restoreSettings();
    // Filled after restoring but before connecting, so the combo settling on index 0 sends
    // nothing. Its data values 0 and 1 are the only indexes dacModeComboIndexChanged passes on.
    fillCombo(ui->dacModeCombo, {{"Manual output", 0, ""}, {"Temperature output", 1, ""}});
    connectWidgets();
    // Stop has nothing to stop until a recording starts.
    ui->outputFileSaveStopButton->setEnabled(false);
    setUpToolsMenu();
    guardSettingsFields();

    // Hidden by hand: the restored rs232 combo was set before rs232AutomaticOutputChanged was
    // connected, so that slot never set the button's visibility.
    ui->enableSerialOutputButton->hide();
    ui->statusBar->showMessage(tr("Port closed"));
    plotTimer.start();
    // Fills the port list at start just as the Refresh button would.
    serialPortsRefreshButtonClicked();
    updateAvailability(false);
}

void MainWindow::restoreSettings()
{
    using namespace SettingsKeys;
    namespace Defaults = SettingsDefaults;

    fillCombo(ui->sensorCombo, choicesOf("cal"));
    // Stored sensor ids 0 to 3 select the same combo index, and id 16 selects index 4. For
    // example, a stored 16 shows the fifth entry. Any other id leaves the combo on the entry
    // fillCombo left current.
    const int sensorId = settings->value(SettingsKeys::sensorId, Defaults::sensorId).toInt();
    if (sensorId >= 0 && sensorId <= 3)
        ui->sensorCombo->setCurrentIndex(sensorId);
    else if (sensorId == 16)
        ui->sensorCombo->setCurrentIndex(4);
    // Set here because sensorChanged, which normally keeps this label in step, is not connected
    // yet.
    ui->sensorNameValue->setText(ui->sensorCombo->currentText());

    ui->relay1TempSpin->setValue(settings->value(relay1Temperature, Defaults::relay1Temperature).toDouble());
    ui->relay1HystSpin->setValue(settings->value(relay1Hysteresis, Defaults::relay1Hysteresis).toDouble());
    fillCombo(ui->relay1DefaultStateCombo, choicesOf("relay1:default"));
    // The stored value is applied as a combo index, not looked up by the entry's data.
    ui->relay1DefaultStateCombo->setCurrentIndex(
        settings->value(relay1DefaultState, Defaults::relay1DefaultState).toInt());

    ui->relay2TempSpin->setValue(settings->value(relay2Temperature, Defaults::relay2Temperature).toDouble());
    ui->relay2HystSpin->setValue(settings->value(relay2Hysteresis, Defaults::relay2Hysteresis).toDouble());
    fillCombo(ui->relay2DefaultStateCombo, choicesOf("relay2:default"));
    ui->relay2DefaultStateCombo->setCurrentIndex(
        settings->value(relay2DefaultState, Defaults::relay2DefaultState).toInt());

    fillCombo(ui->rs232AutomaticOutputCombo, choicesOf("rs232:period"));
    ui->rs232AutomaticOutputCombo->setCurrentIndex(
        settings->value(rs232AutomaticOutput, Defaults::rs232AutomaticOutput).toInt());
    // Read as a double because the period field is a QDoubleSpinBox. A period is stored even while
    // automatic output is disabled.
    ui->rs232OutputPeriodSpin->setValue(
        settings->value(rs232AutomaticOutputPeriod, Defaults::rs232AutomaticOutputPeriod).toDouble());

    fillCombo(ui->rs485AutomaticOutputCombo, choicesOf("rs485:period"));
    ui->rs485AutomaticOutputCombo->setCurrentIndex(
        settings->value(rs485AutomaticOutput, Defaults::rs485AutomaticOutput).toInt());
    ui->rs485OutputPeriodSpin->setValue(
        settings->value(rs485AutomaticOutputPeriod, Defaults::rs485AutomaticOutputPeriod).toDouble());

    ui->sensorNameEdit->setText(settings->value(customSensorName, Defaults::customSensorName).toString());
    const QString sensorFile = settings->value(customSensorFile, Defaults::customSensorFile).toString();
    ui->sensorFileEdit->setText(sensorFile);
    // The custom sensor page looks as the user left it: the remembered table is read again.
    if (!sensorFile.isEmpty() && QFileInfo(sensorFile).isFile())
        loadSensorFile(sensorFile);

    // The identity fields show a dash while no instrument has identified itself.
    ui->modelValue->setText(QStringLiteral("-"));
    ui->versionValue->setText(QStringLiteral("-"));
    ui->serialNumberValue->setText(QStringLiteral("-"));
}

void MainWindow::connectWidgets()
{
    connect(ui->serialPortsRefreshButton, &QPushButton::clicked, this, &MainWindow::serialPortsRefreshButtonClicked);
    connect(ui->serialPortOpenButton, &QPushButton::clicked, this, &MainWindow::serialPortOpenButtonClicked);
    connect(ui->serialPortCloseButton, &QPushButton::clicked, this, &MainWindow::serialPortCloseButtonClicked);
    connect(ui->enableSerialOutputButton, &QPushButton::clicked, this, &MainWindow::enableSerialOutputButtonClicked);
    connect(ui->plotClearButton, &QPushButton::clicked, this, &MainWindow::plotClearButtonClicked);
    connect(ui->applyButton, &QPushButton::clicked, this, &MainWindow::applyButtonClicked);
    connect(ui->saveButton, &QPushButton::clicked, this, &MainWindow::saveButtonClicked);
    // Both save buttons, like the DAC page's save button further on, share one slot that sends the
    // instrument's save command.
    connect(ui->saveButton2, &QPushButton::clicked, this, &MainWindow::saveButtonClicked);
    connect(ui->sensorFileChooseButton, &QPushButton::clicked, this, &MainWindow::sensorFileChooseButtonClicked);
    connect(ui->sensorUploadButton, &QPushButton::clicked, this, &MainWindow::sensorUploadButtonClicked);
    connect(ui->sensorTransposeButton, &QPushButton::clicked, this, &MainWindow::sensorTransposeButtonClicked);
    connect(ui->upgradeButton, &QPushButton::clicked, this, &MainWindow::firmwareUpgradeButtonClicked);

    // QOverload picks the int or double form of these signals, so each slot receives the value
    // type it declares.
    const auto comboChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    const auto doubleSpinChanged = QOverload<double>::of(&QDoubleSpinBox::valueChanged);
    const auto intSpinChanged = QOverload<int>::of(&QSpinBox::valueChanged);
    connect(ui->sensorCombo, comboChanged, this, &MainWindow::sensorChanged);
    connect(ui->relay1TempSpin, doubleSpinChanged, this, &MainWindow::relay1TempSpinChanged);
    connect(ui->relay2TempSpin, doubleSpinChanged, this, &MainWindow::relay2TempSpinChanged);
    connect(ui->relay1HystSpin, doubleSpinChanged, this, &MainWindow::relay1HystSpinChanged);
    connect(ui->relay2HystSpin, doubleSpinChanged, this, &MainWindow::relay2HystSpinChanged);
    connect(ui->relay1DefaultStateCombo, comboChanged, this, &MainWindow::relay1DefaultStateChanged);
    connect(ui->relay2DefaultStateCombo, comboChanged, this, &MainWindow::relay2DefaultStateChanged);
    connect(ui->rs232AutomaticOutputCombo, comboChanged, this, &MainWindow::rs232AutomaticOutputChanged);
    // The period spin boxes show no decimals; their value reaches the slot truncated toward zero.
    connect(ui->rs232OutputPeriodSpin, doubleSpinChanged, this,
            [this](double value) { rs232OutputPeriodSpinChanged(static_cast<int>(value)); });
    connect(ui->rs485AutomaticOutputCombo, comboChanged, this, &MainWindow::rs485AutomaticOutputChanged);
    connect(ui->rs485OutputPeriodSpin, doubleSpinChanged, this,
            [this](double value) { rs485OutputPeriodSpinChanged(static_cast<int>(value)); });
    connect(ui->displayRefreshSpin, intSpinChanged, this, &MainWindow::displayRefreshSpinChanged);
    connect(ui->adcCalibrationR1MeasureButton, &QPushButton::clicked, this,
            &MainWindow::adcCalibrationR1MeasureButtonClicked);
    connect(ui->adcCalibrationR2MeasureButton, &QPushButton::clicked, this,
            &MainWindow::adcCalibrationR2MeasureButtonClicked);
    connect(ui->adcCalibrationRealMeasureButton, &QPushButton::clicked, this,
            &MainWindow::adcCalibrationRealMeasureButtonClicked);
    connect(ui->adcCalibrationButton, &QPushButton::clicked, this, &MainWindow::adcCalibrationButtonClicked);
    connect(ui->adcCalibrationResetButton, &QPushButton::clicked, this, &MainWindow::adcCalibrationResetButtonClicked);
    // Both voltage fields share one slot, which reads both fields itself, so either edit
    // recomputes the same calibration.
    connect(ui->adcCalibrationV1, doubleSpinChanged, this, &MainWindow::adcCalibrationValueChanged);
    connect(ui->adcCalibrationV2, doubleSpinChanged, this, &MainWindow::adcCalibrationValueChanged);
    connect(ui->dacModeCombo, comboChanged, this, &MainWindow::dacModeComboIndexChanged);
    // Each DAC point's code is sent the moment it changes, so the instrument outputs what the
    // field shows.
    connect(ui->dacPoint1Value, intSpinChanged, this, &MainWindow::dacPoint1ValueChanged);
    connect(ui->dacPoint2Value, intSpinChanged, this, &MainWindow::dacPoint2ValueChanged);
    connect(ui->dacCalibrateButton, &QPushButton::clicked, this, &MainWindow::dacCalibrateButtonClicked);
    connect(ui->dacSaveButton, &QPushButton::clicked, this, &MainWindow::saveButtonClicked);
    connect(ui->outputFileSelectButton, &QPushButton::clicked, this, &MainWindow::outputFileSelectButtonClicked);
    connect(ui->outputFileSaveStartButton, &QPushButton::clicked, this, &MainWindow::outputFileSaveStartButtonClicked);
    connect(ui->outputFileSaveStopButton, &QPushButton::clicked, this, &MainWindow::outputFileSaveStopButtonClicked);
    connect(ui->actionQuit, &QAction::triggered, this, &MainWindow::quitTriggered);
    connect(ui->actionCheckForUpdates, &QAction::triggered, this, &MainWindow::checkForUpdatesTriggered);
}

void MainWindow::setUpToolsMenu()
{
    // The console is a window of its own, reached from the Tools menu.
    actionInstrumentConsole = new QAction(tr("Instrument console"), this);
    actionInstrumentConsole->setObjectName(QStringLiteral("actionInstrumentConsole"));
    ui->menuTools->addAction(actionInstrumentConsole);
    connect(actionInstrumentConsole, &QAction::triggered, this, &MainWindow::instrumentConsoleTriggered);
    actionOpenRecording = ui->menuTools->addAction(tr("Open recording..."));
    actionOpenRecording->setObjectName(QStringLiteral("actionOpenRecording"));
    connect(actionOpenRecording, &QAction::triggered, this, &MainWindow::openRecordingTriggered);
    // The reconnect and alarm entries are added after the console and Open recording entries, so
    // the Tools menu lists them in the order of these calls.
    setUpReconnecting();
    setUpAlarms();
    // The shortcuts are attached here because all three actions exist by now.
    ui->actionQuit->setShortcut(WindowShortcuts::quit());
    actionOpenRecording->setShortcut(WindowShortcuts::openRecording());
    actionInstrumentConsole->setShortcut(WindowShortcuts::instrumentConsole());
}

void MainWindow::guardSettingsFields()
{
    // Every change on the settings page goes to the instrument at once: only a field the user chose takes the
    // wheel.
    auto *wheelGuard = new WheelGuard(this);
    // Only the spin boxes and combo boxes under tab_2 that exist at this point are handed to the
    // guard.
    for (QWidget *field : ui->tab_2->findChildren<QAbstractSpinBox *>())
        wheelGuard->guard(field);
    for (QWidget *field : ui->tab_2->findChildren<QComboBox *>())
        wheelGuard->guard(field);
}

// The settings store and the other children go with the window's object tree; the recording session, a member,
// waits for a workbook still being built before them.
MainWindow::~MainWindow()
{
    // Ui_MainWindow is not part of the object tree, so the window deletes it here.
    delete ui;
}

void MainWindow::checkForUpdatesTriggered() {}

void MainWindow::applyButtonClicked() {}
