// The whole program against the real simulator process: the window finds the simulated port in
// its port list, opens it and works with the instrument over a kernel pseudo-terminal. What the
// instrument received is read from the simulator's trace and from the files it writes.
#include "device-serial.h"
#include "firmware-pack.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "simulatorprocess.h"
#include "testbytes.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <qwt_plot_curve.h>

namespace {

// Bound for each wait on the window or the simulator; a wait ends as soon as its state comes, so
// this only limits how long a failing step hangs.
constexpr int stepTimeoutMs = 10000;
// The upgrade wait covers the restart into the boot loader, the erase, all block writes and the
// restart into the new firmware, so it gets a longer bound than a single step.
constexpr int upgradeTimeoutMs = 20000;

// Matches only the text of a timestamp with milliseconds; it is embedded in the recording line
// patterns and captured there as group 1.
const QString timestampPattern = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
// Parses the same captured text back into a QDateTime, so the test can check that the stamp falls
// between the moments around the recording.
const QString timestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");

// The lines of a recording without their CR LF ends; a line without CR fails the caller's check.
QList<QByteArray> crlfLines(const QByteArray &content, bool *allCrlf)
{
    // A trailing newline leaves one empty element at the end; only that one is dropped, so an
    // empty line inside the content still counts as a line.
    QList<QByteArray> lines = content.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    *allCrlf = content.endsWith('\n');
    // Example: "a\r\nb\r\n" splits to "a\r", "b\r" and "", keeps two lines, chops them to "a" and
    // "b" and leaves the flag true; "a\r\nb" gives false.
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        else
            *allCrlf = false;
    }
    return lines;
}

// The workbook as openpyxl sees it: every row's cells as {type, value}.
QJsonArray workbookRows(const QString &path)
{
    // Python reads the active sheet with openpyxl and prints one JSON list per row; the Python
    // type name lets the caller tell text cells from numeric ones.
    static const char script[] = "import json, sys, openpyxl\n"
                                 "sheet = openpyxl.load_workbook(sys.argv[1]).active\n"
                                 "rows = [[{'type': type(c.value).__name__, 'value': c.value} for c in row]\n"
                                 "        for row in sheet.iter_rows()]\n"
                                 "print(json.dumps(rows))\n";
    // The workbook path is passed as the script's first argument, and the printed JSON is taken as
    // an array of rows.
    return runPythonJson(script, {path}, stepTimeoutMs).array();
}

} // namespace

// Each slot runs against a fresh simulator process and a fresh window; the private helpers start
// the simulator, open its port and mark where the read-back ended, and each test reads back what
// the instrument received.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every test function, so each test gets a new folder and a clean
    // environment.
    void init();
    // QtTest calls this after every test function, including failed ones, so nothing started by a
    // test outlives it.
    void cleanup();

    void connectsFromPortListAndReadsSettingsBack();
    void showsReadingsInLabelAndPlot();
    void sendsAndSavesSettingChanges();
    // Supplies the two rows, CSV and XLSX, that recordsReadings runs once each.
    void recordsReadings_data();
    void recordsReadings();
    void uploadsCalibrationTable();
    // Supplies one row per boot loader version, together with the erase and write commands that
    // version is expected to receive.
    void upgradesFirmware_data();
    void upgradesFirmware();
    void calibratesAdc();
    void calibratesDac();

private:
    // Starts the simulator with the given options and opens its port in a new window; false when
    // that failed (the failure is already recorded).
    bool connectSimulator(const QStringList &options);
    // Starts thermavik-sim with a trace and a fixed, noiseless temperature, plus the given options.
    void startSimulator(const QStringList &options);
    // Builds the window, picks the simulated port from the refreshed list, opens it and waits
    // until the instrument identified itself and its ten settings were read back.
    void openSimulatedPort();
    // The lines the instrument received so far, in order ("^C" for the byte 0x03).
    QStringList received() const { return simulator->received(); }
    // True once the given text is a whole entry of the simulator's trace; entries the instrument
    // received start with "< ".
    bool traceHas(const QString &entry) const { return simulator->traceHas(entry); }
    // Every file a test writes or reads lives in the per-test temporary folder.
    QString path(const QString &name) const { return workDir->filePath(name); }

    // Recreated in init, so traces, state files and outputs never carry over from one test to the
    // next.
    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SimulatorProcess> simulator;
    std::unique_ptr<MainWindow> window;
    // Set by startSimulator from the simulator's announced port; openSimulatedPort looks for this
    // path in the port list.
    QString portPath;
    // The serial number the simulator announces with its port: the one given, or its default.
    QString simulatedSerialNumber;
    // How many lines the instrument had received when the read-back ended.
    int receivedAtReadBackEnd = 0;
};

void TestEndToEnd::init()
{
    isolateSettings();
    // A new temporary folder per test; QVERIFY below ends init, and with it the test, when the
    // folder could not be made.
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    // The program finds simulators through this folder; the simulator announces itself there.
    const QString announcementDir = path(QStringLiteral("simulators"));
    // Set before any window is built, so the program sees the folder when it fills its port list.
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(announcementDir)));
    // Cleared so that a test whose simulator fails to start never reuses the previous test's port.
    portPath.clear();
    receivedAtReadBackEnd = 0;
}

void TestEndToEnd::cleanup()
{
    // The window goes first, so that the port is closed before the instrument disappears.
    window.reset();
    // The simulator goes after the window and before the folder, because it writes its trace and
    // output files into that folder.
    simulator.reset();
    workDir.reset();
}

void TestEndToEnd::startSimulator(const QStringList &options)
{
    simulator = std::make_unique<SimulatorProcess>();
    QString error;
    // With a fixed seed, no noise and a zero time constant, the temperature stays exactly at its
    // start value; the label, plot and recording checks compare exact strings such as "4.200".
    const QStringList fixed = {QStringLiteral("--seed"),          QStringLiteral("1"),
                               QStringLiteral("--noise"),         QStringLiteral("0"),
                               QStringLiteral("--time-constant"), QStringLiteral("0")};
    // On failure QVERIFY2 returns only from this helper; the caller finds out through
    // QTest::currentTestFailed.
    QVERIFY2(simulator->start(path(QStringLiteral("trace.txt")), fixed + options, &error), qPrintable(error));
    // The port is announced before its path is printed, so the port list sees it from here on.
    portPath = simulator->portPath();
    // Looks the serial number up in the options themselves. Example: {"--serial", "E2E00042"}
    // gives index 0 and the value "E2E00042"; without the option the value is "SIM00001".
    const int serial = options.indexOf(QStringLiteral("--serial"));
    simulatedSerialNumber = serial >= 0 ? options.value(serial + 1) : QStringLiteral("SIM00001");
}

// Verification macros inside a helper only leave that helper, so each step is followed by a check
// of currentTestFailed, and the test itself returns early on false.
bool TestEndToEnd::connectSimulator(const QStringList &options)
{
    startSimulator(options);
    if (!QTest::currentTestFailed())
        openSimulatedPort();
    return !QTest::currentTestFailed();
}

void TestEndToEnd::openSimulatedPort()
{
    // Each connection builds a new window, so no state from an earlier port reaches the test.
    window = std::make_unique<MainWindow>();
    window->show();
    Ui_MainWindow *ui = window->ui;

    // Fails with the port path in the message when the path was missing from the refreshed list or
    // did not open.
    QVERIFY2(openListedPort(*window, portPath), qPrintable(portPath + QStringLiteral(" did not open from the list")));
    // The list entry names the simulated instrument with the serial number that startSimulator
    // worked out.
    QCOMPARE(ui->serialPortCombo->currentText(),
             portPath + QStringLiteral(" (Simulated instrument, serial number %1)").arg(simulatedSerialNumber));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Ready"));
    // While a port is open its choice is locked and only Close is offered.
    QVERIFY(!ui->serialPortCombo->isEnabled());
    QVERIFY(ui->serialPortCloseButton->isEnabled());

    // The model appears once the identification answer has been parsed.
    QTRY_COMPARE_WITH_TIMEOUT(ui->modelValue->text(), QStringLiteral("ZQTMV500"), stepTimeoutMs);
    // The read-back is over only when the simulator has received its last query and the window's
    // stage counter has returned to -1; either one alone may come first.
    QTRY_VERIFY_WITH_TIMEOUT(traceHas(QStringLiteral("< :display:period?")) && window->getParametersStage == -1,
                             stepTimeoutMs);
    // Later tests compare received().mid(receivedAtReadBackEnd), which holds only the lines their
    // own actions caused.
    receivedAtReadBackEnd = received().size();
}

void TestEndToEnd::connectsFromPortListAndReadsSettingsBack()
{
    // Every saved setting differs from the simulator's defaults and from the window's.
    const QByteArray state = "cal = dt-670\n"
                             "rs232:period = 250\n"
                             "rs485:period = 700\n"
                             "relay1:default = 1\n"
                             "relay1:temp = 77.250\n"
                             "relay1:hyst = 0.750\n"
                             "relay2:default = 1\n"
                             "relay2:temp = 300.500\n"
                             "relay2:hyst = 2.500\n"
                             "display:period = 1500\n";
    // Written before the simulator starts, so that --state loads these values as the instrument's
    // saved settings.
    QVERIFY(writeFile(path(QStringLiteral("state.txt")), state));
    if (!connectSimulator({QStringLiteral("--state"), path(QStringLiteral("state.txt")), QStringLiteral("--serial"),
                           QStringLiteral("E2E00042"), QStringLiteral("--version"), QStringLiteral("1.5.3")}))
        return;

    Ui_MainWindow *ui = window->ui;
    QCOMPARE(ui->modelValue->text(), QStringLiteral("ZQTMV500"));
    QCOMPARE(ui->serialNumberValue->text(), QStringLiteral("E2E00042"));
    QCOMPARE(ui->versionValue->text(), QStringLiteral("1.5.3"));

    // Each of the ten values from the state file has to show in its own widget.
    QCOMPARE(ui->sensorCombo->currentText(), QStringLiteral("DT-670"));
    QCOMPARE(ui->sensorNameValue->text(), QStringLiteral("DT-670"));
    QCOMPARE(ui->rs232AutomaticOutputCombo->currentText(), QStringLiteral("Enabled"));
    QCOMPARE(ui->rs232OutputPeriodSpin->value(), 250.0);
    // With RS-232 automatic output read back as enabled, the button that would enable it stays
    // hidden.
    QVERIFY(ui->enableSerialOutputButton->isHidden());
    QCOMPARE(ui->rs485AutomaticOutputCombo->currentText(), QStringLiteral("Enabled"));
    QCOMPARE(ui->rs485OutputPeriodSpin->value(), 700.0);
    QCOMPARE(ui->relay1DefaultStateCombo->currentText(), QStringLiteral("On"));
    QCOMPARE(ui->relay1TempSpin->value(), 77.25);
    QCOMPARE(ui->relay1HystSpin->value(), 0.75);
    QCOMPARE(ui->relay2DefaultStateCombo->currentText(), QStringLiteral("On"));
    QCOMPARE(ui->relay2TempSpin->value(), 300.5);
    QCOMPARE(ui->relay2HystSpin->value(), 2.5);
    QCOMPARE(ui->displayRefreshSpin->value(), 1500);

    // Showing the read values sent none of them back: after a last query, the instrument has
    // received exactly the identification, the compatibility query and the ten queries.
    window->device->serialSendCommand(QStringLiteral(":cal?\n"));
    // Waits for exactly one more line than at the end of the read-back, which is the marker.
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), receivedAtReadBackEnd + 1, stepTimeoutMs);
    // The break byte, the identification, the compatibility query, the ten queries in the window's
    // order, then the marker.
    const QStringList expected = {"^C",
                                  "*idn?",
                                  "@00",
                                  ":cal?",
                                  ":rs232:period?",
                                  ":rs485:period?",
                                  ":relay1:default?",
                                  ":relay1:temp?",
                                  ":relay1:hyst?",
                                  ":relay2:default?",
                                  ":relay2:temp?",
                                  ":relay2:hyst?",
                                  ":display:period?",
                                  ":cal?"};
    QCOMPARE(received(), expected);
    // The file is byte for byte what the test wrote, so the instrument was never told to save.
    QCOMPARE(readFile(path(QStringLiteral("state.txt"))), state);
}

void TestEndToEnd::showsReadingsInLabelAndPlot()
{
    // A reading every 100 ms at a fixed 77.35 K.
    if (!connectSimulator({QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--start-temperature"),
                           QStringLiteral("77.35")}))
        return;

    // The label shows the reading with three decimals and the unit.
    QTRY_COMPARE_WITH_TIMEOUT(window->ui->temperatureValue->text(), QStringLiteral("77.350 K"), stepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(window->temperatureCurve->dataSize() >= 3, stepTimeoutMs);

    const QwtPlotCurve *curve = window->temperatureCurve;
    const size_t count = curve->dataSize();
    // The newest sample sits at x = 0, so older samples lie at negative x.
    QCOMPARE(curve->sample(count - 1).x(), 0.0);
    // With no noise and no drift every point carries the same value, and x must never go backwards
    // from one sample to the next.
    for (size_t i = 0; i < count; ++i) {
        QCOMPARE(curve->sample(i).y(), 77.35);
        if (i > 0)
            QVERIFY(curve->sample(i - 1).x() <= curve->sample(i).x());
    }
    // Readings every 100 ms are spread over time, not stacked at one instant.
    QVERIFY(curve->sample(0).x() < 0.0);
}

void TestEndToEnd::sendsAndSavesSettingChanges()
{
    // No file exists here yet, so the simulator starts from its defaults; the file appears only
    // when the instrument saves.
    const QString statePath = path(QStringLiteral("state.txt"));
    if (!connectSimulator({QStringLiteral("--state"), statePath}))
        return;
    Ui_MainWindow *ui = window->ui;
    // The simulator's default, which the typed value must replace.
    QCOMPARE(ui->relay1TempSpin->value(), 100.0);

    // Typed as a user would: the spin box reports the value when the edit is finished.
    ui->tabWidget->setCurrentIndex(1);
    ui->relay1TempSpin->setFocus();
    // Ctrl+A selects the current text, so the typed digits replace it rather than being added to
    // it.
    QTest::keyClick(ui->relay1TempSpin, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(ui->relay1TempSpin, QStringLiteral("12.5"));
    // Return finishes the edit, and the spin box reports the value only then.
    QTest::keyClick(ui->relay1TempSpin, Qt::Key_Return);
    // The value goes out with three decimals.
    QTRY_VERIFY_WITH_TIMEOUT(traceHas(QStringLiteral("< :relay1:temp 12.500")), stepTimeoutMs);

    // Each of these changes sends its own command at once, in the order it is made, before Save.
    ui->sensorCombo->setCurrentIndex(ui->sensorCombo->findText(QStringLiteral("ASC")));
    ui->relay2DefaultStateCombo->setCurrentIndex(ui->relay2DefaultStateCombo->findText(QStringLiteral("On")));
    ui->displayRefreshSpin->setValue(2000);
    QTest::mouseClick(ui->saveButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(traceHas(QStringLiteral("< :save")), stepTimeoutMs);

    // The typed edit, the three set values in the order they were set, then the save, and nothing
    // else after the read-back.
    const QStringList expected = {":relay1:temp 12.500", ":cal asc", ":relay2:default 1", ":display:period 2000",
                                  ":save"};
    QCOMPARE(received().mid(receivedAtReadBackEnd), expected);

    // The instrument keeps what it saved.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(statePath), stepTimeoutMs);
    // Split into lines so each expected setting is looked for as a whole line.
    const QList<QByteArray> saved = readFile(statePath).split('\n');
    // relay2:temp = 50.000 was never touched; its presence shows the instrument saves all its
    // settings, not only the changed ones.
    for (const QByteArray &line :
         {QByteArray("relay1:temp = 12.500"), QByteArray("cal = asc"), QByteArray("relay2:default = 1"),
          QByteArray("display:period = 2000"), QByteArray("relay2:temp = 50.000")})
        QVERIFY2(saved.contains(line), line.constData());
}

void TestEndToEnd::recordsReadings_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("CSV") << QStringLiteral("log.csv");
    QTest::newRow("XLSX") << QStringLiteral("log.xlsx");
}

void TestEndToEnd::recordsReadings()
{
    QFETCH(QString, fileName);
    // The row's file extension alone picks the format being tested.
    const bool workbook = fileName.endsWith(QLatin1String(".xlsx"));
    const QString outputPath = path(fileName);
    // A workbook is built at Stop from the lines gathered beside it.
    const QString linesPath = workbook ? outputPath + QStringLiteral(".tmp") : outputPath;

    if (!connectSimulator({QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--start-temperature"),
                           QStringLiteral("4.2")}))
        return;
    Ui_MainWindow *ui = window->ui;

    ui->outputFileNameEdit->setText(outputPath);
    // Taken just before Start; every recorded timestamp must be at or after it.
    const QDateTime before = QDateTime::currentDateTime();
    QElapsedTimer sinceStart;
    sinceStart.start();
    QTest::mouseClick(ui->outputFileSaveStartButton, Qt::LeftButton);
    // Once recording has started, Stop is offered.
    QVERIFY(ui->outputFileSaveStopButton->isEnabled());
    // Four newlines mean the CSV header plus at least three readings, or at least four gathered
    // lines for a workbook.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(linesPath).count('\n') >= 4, stepTimeoutMs);
    QTest::mouseClick(ui->outputFileSaveStopButton, Qt::LeftButton);
    // Measured right after Stop, so it is an upper bound for the seconds column.
    const double elapsedSeconds = sinceStart.elapsed() / 1000.0;
    const QDateTime after = QDateTime::currentDateTime();
    // A workbook is built beside the event loop; the controls come back once it is written.
    QTRY_VERIFY_WITH_TIMEOUT(ui->outputFileSaveStartButton->isEnabled(), stepTimeoutMs);

    bool allCrlf = false;
    QList<QByteArray> lines = crlfLines(readFile(linesPath), &allCrlf);
    QVERIFY(allCrlf);
    // Only the CSV carries its quoted header among its lines; the gathered lines for a workbook
    // have none.
    if (!workbook) {
        QCOMPARE(lines.takeFirst(), QByteArray("\"Timestamp\";\"Seconds since start\";\"Temperature, K\""));
    }
    QVERIFY(lines.size() >= 3);

    // Workbook lines are tab-separated with a bare timestamp, CSV lines semicolon-separated with a
    // quoted one; in both, the seconds may be padded with leading spaces and both numbers have
    // three decimals.
    const QRegularExpression linePattern(
        workbook ? QStringLiteral("^(%1)\\t *(\\d+\\.\\d{3})\\t(\\d+\\.\\d{3})$").arg(timestampPattern)
                 : QStringLiteral("^\"(%1)\"; *(\\d+\\.\\d{3});(\\d+\\.\\d{3})$").arg(timestampPattern));
    QVector<QStringList> fields;
    double previousSeconds = 0.0;
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = linePattern.match(QString::fromUtf8(line));
        QVERIFY2(match.hasMatch(), line.constData());
        const QDateTime stamp = QDateTime::fromString(match.captured(1), timestampFormat);
        // The stamp must lie between the wall-clock times taken around Start and Stop.
        QVERIFY2(stamp.isValid() && stamp >= before && stamp <= after, line.constData());
        const double seconds = match.captured(2).toDouble();
        // Seconds may repeat but never go back; the extra millisecond allows for rounding to three
        // decimals. Example: with 0.512 s elapsed, up to 0.513 is accepted.
        QVERIFY2(seconds >= previousSeconds && seconds <= elapsedSeconds + 0.001, line.constData());
        previousSeconds = seconds;
        // The start temperature, unchanged because the simulator has no noise and no drift.
        QCOMPARE(match.captured(3), QStringLiteral("4.200"));
        // Kept as text so the workbook's cells can be compared with the gathered lines.
        fields.append({match.captured(1), match.captured(2), match.captured(3)});
    }

    if (!workbook)
        return;
    // The workbook holds one header row and one row per gathered line, numbers as numbers.
    const QJsonArray rows = workbookRows(outputPath);
    // One extra row for the header.
    QCOMPARE(rows.size(), fields.size() + 1);
    const QStringList header = {"Timestamp", "Seconds since start", "Temperature, K"};
    for (int column = 0; column < 3; ++column)
        QCOMPARE(rows.at(0).toArray().at(column).toObject().value(QStringLiteral("value")).toString(),
                 header.at(column));
    for (int row = 1; row < rows.size(); ++row) {
        const QJsonArray cells = rows.at(row).toArray();
        QCOMPARE(cells.size(), 3);
        const QStringList &expected = fields.at(row - 1);
        // The timestamp stays text in the workbook, and equal to the gathered line's text.
        QCOMPARE(cells.at(0).toObject().value(QStringLiteral("type")).toString(), QStringLiteral("str"));
        QCOMPARE(cells.at(0).toObject().value(QStringLiteral("value")).toString(), expected.at(0));
        for (int column = 1; column < 3; ++column) {
            const QJsonObject cell = cells.at(column).toObject();
            // A number written as text fails here, and the cell type is shown in the failure
            // message.
            QVERIFY2(cell.value(QStringLiteral("type")).toString() != QLatin1String("str"),
                     qPrintable(cell.value(QStringLiteral("type")).toString()));
            // Compared as doubles, so the workbook's own number formatting does not matter.
            QCOMPARE(cell.value(QStringLiteral("value")).toDouble(), expected.at(column).toDouble());
        }
    }
}

void TestEndToEnd::uploadsCalibrationTable()
{
    const QString calibrationOut = path(QStringLiteral("calibration.bin"));
    // The simulator writes the committed table to this file, so the exact bytes can be checked.
    if (!connectSimulator({QStringLiteral("--calibration-out"), calibrationOut}))
        return;
    Ui_MainWindow *ui = window->ui;

    // Ten points make three write blocks; the header and comment lines are no points.
    const QString tablePath = path(QStringLiteral("diode.cal"));
    // The comment line and the "T V" header are skipped; the points mix spaces, tabs and leading
    // blanks, and every line ends in CR LF.
    QVERIFY(writeFile(tablePath, "# silicon diode\r\n"
                                 "T V\r\n"
                                 "1.4 1.6983\r\n"
                                 "4.2\t1.625\r\n"
                                 "10 1.4621\r\n"
                                 "  20.5   1.2134\r\n"
                                 "40 1.0843\r\n"
                                 "77.3456 2.0000007\r\n"
                                 "120.25 0.9871\r\n"
                                 "200 0.7412\r\n"
                                 "300 0.512\r\n"
                                 "325.125 0.4433\r\n"));
    // Millikelvin and microvolts, cut toward zero.
    const QVector<QPair<quint32, quint32>> points = {
        {1400, 1698300},  {4200, 1625000},  {10000, 1462100}, {20500, 1213400}, {40000, 1084300},
        {77345, 2000000}, {120250, 987100}, {200000, 741200}, {300000, 512000}, {325125, 443300}};
    // Layout: a 4-byte word, the point count, the sensor name padded with NUL to 16 bytes, then a
    // millikelvin and microvolt pair per point; 4 + 4 + 16 + 10 × 8 = 104 bytes.
    QByteArray expected;
    expected += le32(0x05de41d4);
    expected += le32(quint32(points.size()));
    expected.append(QByteArray("E2Ediode").leftJustified(16, '\0'));
    for (const auto &point : points) {
        expected += le32(point.first);
        expected += le32(point.second);
    }
    // Confirms that le32 writes the least significant byte first.
    QCOMPARE(expected.left(4), QByteArray::fromHex("d441de05"));

    bool dialogShown = false;
    // Modals other than a file dialog are closed, so an unexpected message box cannot block the
    // test.
    answerNextModal([&dialogShown, tablePath](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        dialogShown = true;
        acceptFile(dialog, tablePath);
    });
    QTest::mouseClick(ui->sensorFileChooseButton, Qt::LeftButton);
    // The dialog was answered while the click was being handled, so the flag is already set here.
    QVERIFY(dialogShown);
    QCOMPARE(ui->sensorFileEdit->text(), tablePath);
    // All ten points were parsed from the file and plotted.
    QCOMPARE(window->sensorCurve->dataSize(), size_t(points.size()));

    ui->sensorNameEdit->setText(QStringLiteral("E2Ediode"));
    QTest::mouseClick(ui->sensorUploadButton, Qt::LeftButton);
    // The file appears only after the commit.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(calibrationOut), stepTimeoutMs);
    // Comparing hex text gives a readable difference on failure.
    QCOMPARE(readFile(calibrationOut).toHex(), expected.toHex());
    QVERIFY(traceHas(QStringLiteral("# calibration committed: 10 points, sensor \"E2Ediode\"")));
    QCOMPARE(ui->progressBar->value(), 100);

    // The 104 bytes go out in 48-byte blocks at hex offsets: 0 to 47 at 0000, 48 to 95 at 0030,
    // and the last 8 bytes at 0060, framed by erase and commit.
    const QStringList sent = received().mid(receivedAtReadBackEnd);
    QCOMPARE(sent.size(), 5);
    QCOMPARE(sent.at(0), QStringLiteral(":cal:erase"));
    QCOMPARE(sent.at(1), QStringLiteral(":cal:write 0000 ") + QString::fromLatin1(expected.mid(0, 48).toHex()));
    QCOMPARE(sent.at(2), QStringLiteral(":cal:write 0030 ") + QString::fromLatin1(expected.mid(48, 48).toHex()));
    QCOMPARE(sent.at(3), QStringLiteral(":cal:write 0060 ") + QString::fromLatin1(expected.mid(96).toHex()));
    QCOMPARE(sent.at(4), QStringLiteral(":cal:commit"));
}

void TestEndToEnd::upgradesFirmware_data()
{
    QTest::addColumn<QString>("bootloaderVersion");
    QTest::addColumn<QString>("eraseCommand");
    QTest::addColumn<QString>("writeCommand");
    QTest::newRow("word commands, boot loader 1.3.9")
        << QStringLiteral("1.3.9") << QStringLiteral("flash erase") << QStringLiteral("flash write");
    QTest::newRow("numbered commands, boot loader 1.4.0.0")
        << QStringLiteral("1.4.0.0") << QStringLiteral("@02") << QStringLiteral("@03");
}

void TestEndToEnd::upgradesFirmware()
{
    QFETCH(QString, bootloaderVersion);
    QFETCH(QString, eraseCommand);
    QFETCH(QString, writeCommand);

    QString error;
    // Fails the test with the reason when no signing key is available.
    const QByteArray secretKey = testFirmwareSecretKey(&error);
    QVERIFY2(!secretKey.isEmpty(), qPrintable(error));
    // 250 bytes: two full blocks of 112 and a short one, filled to 256 on the way.
    QByteArray blob;
    // Bytes that change from one position to the next, so a block written at the wrong offset
    // shows in the comparison.
    for (int i = 0; i < 250; ++i)
        blob.append(char((i * 37 + 11) & 0xff));
    const QByteArray image =
        packFirmwareImage(QStringLiteral("1.6.2"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                          {FirmwareEntry{uuidBytes(uuid_compat_stm32g071kb_r1), blob}}, secretKey);
    QVERIFY(!image.isEmpty());
    const QString imagePath = path(QStringLiteral("upgrade.crp"));
    QVERIFY(writeFile(imagePath, image));

    const QString firmwareOut = path(QStringLiteral("firmware.bin"));
    if (!connectSimulator({QStringLiteral("--version"), QStringLiteral("1.5.0.0"),
                           QStringLiteral("--bootloader-version"), bootloaderVersion,
                           QStringLiteral("--version-after-upgrade"), QStringLiteral("1.6.2"),
                           QStringLiteral("--firmware-out"), firmwareOut}))
        return;
    Ui_MainWindow *ui = window->ui;
    QCOMPARE(ui->versionValue->text(), QStringLiteral("1.5.0.0"));

    bool fileDialogShown = false;
    QString question;
    answerNextModal([&fileDialogShown, &question, imagePath](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        fileDialogShown = true;
        // The question follows the file dialog once the image is verified.
        answerNextModal([&question](QWidget *next) {
            auto *box = qobject_cast<QMessageBox *>(next);
            // A box without Yes is only closed, which leaves the question empty and fails the
            // comparison below.
            if (!box || !box->button(QMessageBox::Yes)) {
                next->close();
                return;
            }
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        acceptFile(dialog, imagePath);
    });
    QTest::mouseClick(ui->upgradeButton, Qt::LeftButton);
    QVERIFY(fileDialogShown);
    // The question names both the running version and the image's version.
    QCOMPARE(question, QStringLiteral("Upgrade firmware from version 1.5.0.0 to version 1.6.2?"));

    // The instrument restarts into the new firmware and identifies itself with its new version.
    QTRY_COMPARE_WITH_TIMEOUT(ui->versionValue->text(), QStringLiteral("1.6.2"), upgradeTimeoutMs);
    QCOMPARE(ui->modelValue->text(), QStringLiteral("ZQTMV500"));
    QCOMPARE(ui->progressBar->value(), 100);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(firmwareOut), stepTimeoutMs);
    // 250 bytes of image plus six 0xFF bytes fill the last block up to 256.
    QCOMPARE(readFile(firmwareOut).toHex(), (blob + QByteArray(6, '\xff')).toHex());

    const QStringList sent = received();
    // Lines starting with the write command and a space; the erase command is no such line.
    const QStringList writes = sent.filter(QRegularExpression(QStringLiteral("^") + writeCommand + QLatin1Char(' ')));
    const QByteArray padded = blob + QByteArray(6, '\xff');
    // The block offsets 000000, 000070 and 0000e0 in hex are 0, 112 and 224; the last block holds
    // 256 − 224 = 32 bytes.
    const QStringList expectedWrites = {
        writeCommand + QStringLiteral(" 000000 ") + QString::fromLatin1(padded.mid(0, 112).toHex()),
        writeCommand + QStringLiteral(" 000070 ") + QString::fromLatin1(padded.mid(112, 112).toHex()),
        writeCommand + QStringLiteral(" 0000e0 ") + QString::fromLatin1(padded.mid(224).toHex())};
    QCOMPARE(writes, expectedWrites);
    const int erase = sent.indexOf(eraseCommand);
    QVERIFY2(erase >= 0, qPrintable(eraseCommand));
    const int reset = sent.indexOf(QStringLiteral(":system:reset"));
    // The instrument has to be in its boot loader before anything is erased.
    QVERIFY2(reset >= 0 && reset < erase, "the reset into the boot loader comes before the erase");
    QVERIFY(sent.indexOf(writes.first()) > erase);
    // The command that leaves the boot loader comes only after the last block.
    QVERIFY(sent.indexOf(QStringLiteral("boot")) > sent.indexOf(writes.last()));
}

void TestEndToEnd::calibratesAdc()
{
    // At 300 K the simulated diode gives 1.65 V - 3.7 mV/K * 300 K = 0.54 V.
    if (!connectSimulator({QStringLiteral("--start-temperature"), QStringLiteral("300")}))
        return;
    Ui_MainWindow *ui = window->ui;

    // Point 1 should read 0.6 V and point 2 0.05 V.
    ui->adcCalibrationV1->setValue(0.6);
    ui->adcCalibrationV2->setValue(0.05);
    // Point 2 stays unmeasured at 0 V: slope 0.55 / 0.54, offset 0.6 / slope - 0.54.
    QTest::mouseClick(ui->adcCalibrationR1MeasureButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui->adcCalibrationR1->text(), QStringLiteral("0.540000 V"), stepTimeoutMs);
    // (0.6 − 0.05) / (0.54 − 0) = 1.018518519.
    QCOMPARE(ui->adcCalibrationSlope->text(), QStringLiteral("1.018518519"));
    // 0.6 / 1.018518519 = 0.589091, and 0.589091 − 0.54 = 0.049091 V.
    QCOMPARE(ui->adcCalibrationOffset->text(), QStringLiteral("0.049091 V"));

    QTest::mouseClick(ui->adcCalibrationButton, Qt::LeftButton);
    // 0000bfc2 is 49090 µV of offset, and 0104bda1 is 17087905, the slope times 2^24 with the
    // fraction dropped.
    QTRY_VERIFY_WITH_TIMEOUT(traceHas(QStringLiteral("< :volt:cal 0000bfc2 0104bda1")), stepTimeoutMs);
    // The instrument applies it: (540000 + 49090) * 17087905 / 2^24 microvolts.
    QTest::mouseClick(ui->adcCalibrationRealMeasureButton, Qt::LeftButton);
    // 589090 × 17087905 / 16777216 is 599999.9, and dropping the fraction gives 0.599999 V.
    QTRY_COMPARE_WITH_TIMEOUT(ui->adcCalibrationRealValue->text(), QStringLiteral("0.599999 V (calibrated)"),
                              stepTimeoutMs);

    // Reset sends zero offset and zero slope, and the next measurement is uncalibrated again.
    QTest::mouseClick(ui->adcCalibrationResetButton, Qt::LeftButton);
    QTest::mouseClick(ui->adcCalibrationRealMeasureButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui->adcCalibrationRealValue->text(), QStringLiteral("0.540000 V (uncalibrated)"),
                              stepTimeoutMs);

    // The first measurement, the calibration, a corrected reading, the reset and another corrected
    // reading.
    const QStringList expected = {":volt:unc?", ":volt:cal 0000bfc2 0104bda1", ":volt:cor?",
                                  ":volt:cal 00000000 00000000", ":volt:cor?"};
    QCOMPARE(received().mid(receivedAtReadBackEnd), expected);
}

void TestEndToEnd::calibratesDac()
{
    if (!connectSimulator({}))
        return;
    Ui_MainWindow *ui = window->ui;

    // Going to index 1 and back to 0 sends the mode for each, so the instrument ends in raw mode.
    ui->dacModeCombo->setCurrentIndex(1);
    ui->dacModeCombo->setCurrentIndex(0);
    // Setting each point's DAC value sends it as a raw output right away.
    ui->dacPoint1Value->setValue(1000);
    ui->dacPoint1Voltage->setValue(0.1525);
    ui->dacPoint2Value->setValue(60000);
    ui->dacPoint2Voltage->setValue(9.1553);
    QTest::mouseClick(ui->dacCalibrateButton, Qt::LeftButton);
    // The slope is (9.1553 − 0.1525) / (60000 − 1000) = 152.589831 µV per step, and the offset is
    // 0.1525 − 1000 × 152.589831 µV = −0.089831 mV; fffffd0f is −753 as a signed 32-bit word, and
    // 00001ad8 is 6872.
    QTRY_VERIFY_WITH_TIMEOUT(traceHas(QStringLiteral("< :dac:cal fffffd0f 00001ad8")), stepTimeoutMs);

    QCOMPARE(ui->dacResultEdit->toPlainText(), QStringLiteral("DAC offset -0.089831 mV, slope 152.589831 uV/LSB\n"
                                                              "DAC calibration: offset -753, slope 6872\n"
                                                              "Done"));
    // The measured voltages are only read by Calibrate; they send nothing of their own.
    const QStringList expected = {":dac:mode temp", ":dac:mode raw", ":dac:raw 1000", ":dac:raw 60000",
                                  ":dac:cal fffffd0f 00001ad8"};
    QCOMPARE(received().mid(receivedAtReadBackEnd), expected);
}

// Creates the application object the window needs and runs every private slot in its declared
// order.
QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
