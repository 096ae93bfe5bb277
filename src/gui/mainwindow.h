// MainWindow: the controller of the program's one window. It reacts to the form's
// widgets and to the Device of the open port; the workflows live in one source file
// per subsystem (connection, settings, monitoring, sensor, firmware, service).
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QVector>

#include <memory>

#include "calibration-table.h"
#include "device-serial.h"
#include "live-breaks.h"
#include "port-list.h"
#include "segmented-curve.h"

class AlarmHistory;
class AlarmLimitLines;
class InstrumentConsole;
class LiveIndicators;
class PlotInteraction;
class PortReconnector;
class QAction;
class QProgressDialog;
class QSettings;
class QVariant;
class QwtPlot;
class RecordingSession;
class RecordingViewer;
class Ui_MainWindow;
class WindowAlarms;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    Ui_MainWindow *ui = nullptr;
    QwtPlot *temperaturePlot = nullptr;
    SegmentedCurve *temperatureCurve = nullptr;
    QwtPlot *sensorPlot = nullptr;
    SegmentedCurve *sensorCurve = nullptr;
    QSettings *settings = nullptr;
    Device *device = nullptr;
    int getParametersStage = -1;
    bool updatingFromDevice = false;
    double currentTemperature = 0.0;
    int adcMeasurePoint = -1;
    double adcVoltage1 = 0.0;
    double adcVoltage2 = 0.0;
    double realVoltage1 = 0.0;
    double realVoltage2 = 0.0;
    double adcOffset = 0.0;
    double adcSlope = 0.0;
    int maxPlotPoints = 300;
    QElapsedTimer plotTimer;
    QVector<double> plotTimes;
    QVector<double> plotX;
    QVector<double> plotY;
    QVector<double> sensorX;
    QVector<double> sensorY;
    QElapsedTimer recordTimer;
    bool recording = false;

    void updateAvailability(bool available);
    void getParameters();
    void pushPoint();
    // Selects the port portName names in the port list (by its name or device path) without opening it; a name
    // the list does not hold is added to it.
    void selectNamedPort(const QString &portName);

public slots:
    void quitTriggered();
    void checkForUpdatesTriggered();
    void sensorChanged(int index);
    void relay1TempSpinChanged(double value);
    void relay2TempSpinChanged(double value);
    void relay1HystSpinChanged(double value);
    void relay2HystSpinChanged(double value);
    void relay1DefaultStateChanged(int index);
    void relay2DefaultStateChanged(int index);
    void rs232AutomaticOutputChanged(int index);
    void rs232OutputPeriodSpinChanged(int value);
    void rs485AutomaticOutputChanged(int index);
    void rs485OutputPeriodSpinChanged(int value);
    void displayRefreshSpinChanged(int value);
    void serialPortsRefreshButtonClicked();
    void serialPortOpenButtonClicked();
    void serialPortCloseButtonClicked();
    void enableSerialOutputButtonClicked();
    void plotClearButtonClicked();
    void applyButtonClicked();
    void saveButtonClicked();
    void sensorFileChooseButtonClicked();
    void sensorUploadButtonClicked();
    void sensorTransposeButtonClicked();
    void firmwareUpgradeButtonClicked();
    void adcCalibrationR1MeasureButtonClicked();
    void adcCalibrationR2MeasureButtonClicked();
    void adcCalibrationValueChanged(double value);
    void adcCalibrationRealMeasureButtonClicked();
    void adcCalibrationButtonClicked();
    void adcCalibrationResetButtonClicked();
    void dacModeComboIndexChanged(int idx);
    void dacPoint1ValueChanged(int value);
    void dacPoint2ValueChanged(int value);
    void dacCalibrateButtonClicked();
    void deviceIdentified();
    void deviceReset();
    void deviceRestarted();
    void temperatureChanged(double value);
    void deviceProgress(int state, int stateMax);
    void deviceParameterReceived(const QString &key, const QString &value);
    void outputFileSelectButtonClicked();
    void outputFileSaveStartButtonClicked();
    void outputFileSaveStopButtonClicked();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;

private:
    // Construction: the last settings into the form, every widget to its slot (in the form's connection order),
    // the Tools menu's actions, and the settings page's fields kept from a passing wheel.
    void restoreSettings();
    void connectWidgets();
    void setUpToolsMenu();
    void guardSettingsFields();
    // Closes the open port's link: the same path for Close, Quit and a lost port.
    void closeDevice();
    // Asks before a running firmware upgrade is ended by closing the port; true when it may go.
    bool mayStopUpgrade();
    // Reactions to the Device beyond the slot list: a lost port, a silent port, a given-up transfer.
    void devicePortLost(const QString &reason);
    void deviceNoAnswer();
    QString noAnswerMessage() const;
    void deviceTransferFailed(Device::Transfer transfer, Device::TransferFailure failure, const QString &position);
    // Construction-time set-up of the two plots (monitoring and sensor files).
    void setUpTemperaturePlot();
    void setUpSensorPlot();
    // Shows the current table in the calibration preview.
    void showSensorTable();
    // Reads a calibration table file into sensorX/sensorY and the preview, and says what is wrong with it.
    void loadSensorFile(const QString &fileName);
    // Asks before a table with problems replaces the instrument's own; true to go on.
    bool confirmSensorUpload(const QStringList &problems);
    CalibrationFileReport sensorFileReport;
    QString sensorFileName;
    // The status message about the loaded file, so that it goes when another file is loaded.
    QString sensorFileMessage;
    // Hands the plot's readings and the breaks of its line to the curve.
    void showPlotPoints();
    // A new link (Open, another instrument on a lost port) shows none of the previous one's readings as its own:
    // no reading in the readout, and a paused plot resumed.
    void startNewLink();
    LiveBreaks plotBreaks;
    // The recording step of one reading; called by pushPoint while recording.
    void recordReading();
    // The "Vunc" and "Vcor" branches of deviceParameterReceived.
    void adcUncalibratedReceived(const QString &value);
    void adcCalibratedReceived(const QString &value);
    void recomputeAdcCalibration();
    // Stores a user's settings edit and sends its command while a port is open.
    void storeAndSend(QLatin1String key, const QVariant &value, const QString &command);
    // The recording controls: file name, Select and Start while idle, Stop while recording, none while a
    // stopped recording's workbook is built.
    void setRecordingControls(bool idle, bool recordingRuns);
    void workbookBuildProgress(int percent);
    void workbookBuildFinished();
    // Ends a running recording before the window closes; false while its workbook is still being built,
    // after which the window closes by itself.
    bool finishRecordingBeforeClosing();
    // A calibration upload's end, and a firmware upgrade's once the instrument identifies itself again.
    void deviceTransferFinished(Device::Transfer transfer);
    void reportUpgradeOutcome();
    void instrumentConsoleTriggered();
    // Lets the console follow the window's device, null included.
    void attachConsole();
    // The recording behind recording and recordTimer: its file, its writes and its workbook build.
    void setUpRecording();
    std::unique_ptr<RecordingSession> recordingSession;
    // The greyed readout, the age of the last reading and the recording's count in the status bar.
    LiveIndicators *liveIndicators = nullptr;
    QProgressDialog *closingProgress = nullptr;
    bool closeWhenBuilt = false;
    // A firmware upgrade has written its last block; the next identification tells how it went.
    bool upgradeAwaitingIdentity = false;
    // The version of the image the running (or last) upgrade writes, which the unit must come back with.
    QString upgradeImageVersion;
    QAction *actionInstrumentConsole = nullptr;
    InstrumentConsole *instrumentConsole = nullptr;
    // The port the current (or last) Device was opened on, for messages about it.
    QString openPortName;
    // A port named by selectNamedPort that was not listed then: it stays in the list.
    QString namedPort;
    // Fills the port list with entries (and namedPort) and selects preferredPort, or else the remembered port.
    void showPortList(QVector<PortListEntry> entries, const QString &preferredPort);
    // Tools → "Reconnect automatically": a lost port is awaited by the link's PortReconnector, and the same
    // instrument carries on where it left off; another one is kept connected but never recorded into the run.
    void setUpReconnecting();
    bool awaitsLostPort() const;
    // Keeps the Device and waits for its port to come back, saying so after lostMessage.
    void awaitLostPort(const QString &lostMessage);
    // Ends the wait for a lost port as Close does; false when none was awaited.
    bool endLostPortWait();
    void lostPortReconnected(const QString &portName, qint64 awayMs);
    void otherInstrumentOnLostPort(const QString &portName, const QString &serialNumber);
    // Takes the readings that the reconnector held while the instrument identified itself.
    void takeHeldReadings();
    QAction *actionReconnect = nullptr;
    PortReconnector *reconnector = nullptr;
    // Tools → "Open recording...": asks for a recording and shows it in a viewer window of its own.
    void openRecordingTriggered();
    RecordingViewer *openRecordingViewer(const QString &fileName);
    QAction *actionOpenRecording = nullptr;
    // Zoom, pan, pause and export of the two plots.
    PlotInteraction *temperatureInteraction = nullptr;
    PlotInteraction *sensorInteraction = nullptr;
    // Alarms of the connected instrument: Tools → "Alarm limits...", "Acknowledge...", "Alarm history".
    void setUpAlarms();
    // The identified instrument's remembered limits are watched; Close ends the watch.
    void watchIdentifiedInstrument();
    void stopWatchingAlarms();
    void alarmLimitsTriggered();
    void alarmHistoryTriggered();
    void showViewerAlarmLimits(RecordingViewer *viewer);
    WindowAlarms *alarms = nullptr;
    AlarmLimitLines *liveLimitLines = nullptr;
    AlarmHistory *alarmHistory = nullptr;
    QAction *actionAlarmLimits = nullptr;
    QAction *actionAcknowledge = nullptr;
    QAction *actionAlarmHistory = nullptr;
};
