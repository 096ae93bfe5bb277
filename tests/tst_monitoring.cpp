// The live temperature on the status page: the number, the plot of the last readings and the
// recording of readings to CSV, tab-separated text and XLSX files, read back independently.
#include "mainwindow.h"
#include "modaldialog.h"
#include "ptyinstrument.h"
#include "recording.h"
#include "settings-keys.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot_curve.h>

namespace {

// Matches a time stamp laid out as a four-digit year, two-digit month and day, then hours,
// minutes, seconds and three-digit milliseconds. This is the same layout that dataLines parses
// with "yyyy-MM-dd hh:mm:ss.zzz".
const QString stampPattern = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
// Matches a number with exactly three decimals, such as "293.150" or "1234.568". Any leading
// spaces are accepted, and dataLines trims them off the temperature. There is no sign, so a line
// with a negative value does not match.
const QString numberPattern = QStringLiteral(" *\\d+\\.\\d{3}");

// Prints the first sheet of a workbook as {sheets, widths of A to C, rows of "type:value" cells}.
const char readWorkbookScript[] = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
widths = {}
for dim in ws.column_dimensions.values():
    for col in range(dim.min, dim.max + 1):
        widths[col] = dim.width
print(json.dumps({'sheets': len(wb.worksheets),
                  'widths': [widths.get(col) for col in (1, 2, 3)],
                  'rows': [[c.data_type + ':' + str(c.value) for c in row] for row in ws.iter_rows()]}))
)";

// libxlsxwriter stores a width the way Excel does, with the cell padding added; Excel shows it as 30 and 16.
const QJsonArray expectedWidths{30.7109375, 16.7109375, 16.7109375};

// Passes the path as the script's only argument and a 60000 limit to runPythonJson. The result has
// keys "sheets", "widths" and "rows", and each cell is openpyxl's data type joined to its value,
// such as "s:Timestamp" or "n:4.2".
QJsonObject readWorkbook(const QString &path)
{
    return runPythonJson(readWorkbookScript, {path}, 60000).object();
}

// The value of a "type:value" cell that must be a number cell; NaN for any other cell.
double numberCell(const QJsonValue &cell)
{
    // For "n:293.15" this returns 293.15. For a string cell such as "s:293.15" it returns NaN, so
    // a comparison with any real expected number fails and a number written as text is caught.
    const QString text = cell.toString();
    return text.startsWith(QLatin1String("n:")) ? text.mid(2).toDouble() : qQNaN();
}

// The whole file must be the optional header and then exactly `lines` data lines.
QRegularExpression recordingPattern(bool csv, bool header, int lines)
{
    // The CSV header quotes every field and separates them with semicolons. The text header uses
    // tabs. Both end in CRLF.
    const QString headerLine = csv ? QStringLiteral("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n")
                                   : QStringLiteral("Timestamp\tSeconds since start\tTemperature, K\r\n");
    // In CSV only the stamp is quoted. The same %2 fills both numeric fields, seconds and
    // temperature, so each has its own capture group.
    const QString dataLine = csv ? QStringLiteral("\"(%1)\";(%2);(%2)\r\n").arg(stampPattern, numberPattern)
                                 : QStringLiteral("(%1)\t(%2)\t(%2)\r\n").arg(stampPattern, numberPattern);
    // \A and \z anchor the whole file, so a second header, a stray line or a missing CRLF fails
    // the match. The first arg fills %1 and %2, and the second fills the remaining %3. For csv,
    // header and 2 lines this gives \A<escaped header>(?:<data line>){2}\z.
    return QRegularExpression(QStringLiteral("\\A%1(?:%2){%3}\\z")
                                  .arg(header ? QRegularExpression::escape(headerLine) : QString(), dataLine)
                                  .arg(lines));
}

// One parsed data line: the local stamp, the seconds since Start and the temperature kept as text.
struct DataLine
{
    QDateTime stamp;
    double seconds = -1;
    // Kept as text so tests compare the exact three-decimal rendering, such as "1234.568" written
    // for the reading 1234.5678.
    QString temperature;
};

// Data lines of a CSV or tab-separated recording, header left out.
QVector<DataLine> dataLines(const QByteArray &bytes)
{
    // MultilineOption lets ^ and $ match at every line. $ matches before the \n, so the pattern
    // ends in \r to consume the CRLF's first byte. The optional quote and the [;\t] separator let
    // one pattern read both formats. The header never matches because its fields are not a stamp
    // and two numbers.
    const QRegularExpression line(QStringLiteral("^\"?(%1)\"?[;\t](%2)[;\t](%2)\r$").arg(stampPattern, numberPattern),
                                  QRegularExpression::MultilineOption);
    QVector<DataLine> result;
    auto it = line.globalMatch(QString::fromUtf8(bytes));
    while (it.hasNext()) {
        const auto match = it.next();
        result.append({QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
                       match.captured(2).toDouble(), match.captured(3).trimmed()});
    }
    return result;
}

// Types the name into the edit and then clicks Start, so the window takes the target from the edit
// as it would from a user.
void startRecording(MainWindow &window, const QString &fileName)
{
    window.ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
}

// The enabled state of the four recording widgets: the name edit, the Select button, Start and
// Stop.
struct Controls
{
    bool edit, select, start, stop;
    // Compares field by field, which lets qWaitFor and QVERIFY test a whole control state in one
    // expression.
    bool operator==(const Controls &other) const
    {
        return edit == other.edit && select == other.select && start == other.start && stop == other.stop;
    }
};

Controls controls(const MainWindow &window)
{
    return {window.ui->outputFileNameEdit->isEnabled(), window.ui->outputFileSelectButton->isEnabled(),
            window.ui->outputFileSaveStartButton->isEnabled(), window.ui->outputFileSaveStopButton->isEnabled()};
}

// Idle: everything but Stop is enabled. Recording: only Stop is enabled. Building a workbook after
// Stop: all four are disabled until the build ends.
const Controls idleControls{true, true, true, false};
const Controls recordingControls{false, false, false, true};
const Controls buildingControls{false, false, false, false};

// The exact status text expected after a workbook build succeeds. Tests compare it with the status
// bar's current message and the last message the spy saw.
QString workbookWrittenMessage(const QString &path)
{
    return QStringLiteral("Recording: workbook %1 written").arg(path);
}

// Presses Stop and waits until the recording controls are back, that is until a workbook is built.
bool stopRecording(MainWindow &window)
{
    // A text recording goes straight back to idle. A workbook returns to idle only once its build
    // is done. A false result (the 60000 limit ran out) makes the caller's QVERIFY fail.
    QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
    return QTest::qWaitFor([&] { return controls(window) == idleControls; }, 60000);
}

} // namespace

// Each private slot is one QtTest test function. A slot named with _data supplies the rows for the
// slot of the same name without the suffix.
class TestMonitoring : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every test function, so each one starts from isolateSettings.
    // selectDialog writes the last-directory setting, and its "nothing remembered" row expects
    // none to be stored.
    void init();

    void readingLabel_data();
    void readingLabel();
    void readingsThroughPortAreShownAndRecorded();
    void plotKeepsLastReadings();
    void clear_data();
    void clear();

    void controlStates();
    void recordsTextFormats_data();
    void recordsTextFormats();
    void appendsSecondRecording();
    void recordsWorkbook();
    void noReadingNoWorkbook();
    void writeFailureIsReportedUntilWritingWorks_data();
    void writeFailureIsReportedUntilWritingWorks();
    void workbookSaveFailureIsReported();
    void movedFileIsToldAndRecordingGoesOn();
    void stopBuildsWorkbookWhileReadingsGoOn();
    void closingFinishesRecording_data();
    void closingFinishesRecording();
    void selectDialog_data();
    void selectDialog();
    void chosenNameTakesFilterEnding_data();
    void chosenNameTakesFilterEnding();

private:
};

void TestMonitoring::init()
{
    isolateSettings();
}

void TestMonitoring::readingLabel_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // A reading is shown with three decimals and " K". The sign is kept, so -1.5 becomes "-1.500
    // K".
    QTest::newRow("room") << 300.0 << "300.000 K";
    QTest::newRow("helium") << 4.2 << "4.200 K";
    QTest::newRow("negative") << -1.5 << "-1.500 K";
}

void TestMonitoring::readingLabel()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    MainWindow window;
    // Before any reading the label says "unknown".
    QCOMPARE(window.ui->temperatureValue->text(), QStringLiteral("unknown"));
    window.temperatureChanged(value);
    QCOMPARE(window.ui->temperatureValue->text(), text);
    QCOMPARE(window.currentTemperature, value);
    // A single reading is its own newest point, so its x, its time relative to the newest reading,
    // is 0.
    QCOMPARE(window.plotX, QVector<double>{0.0});
    QCOMPARE(window.plotY, QVector<double>{value});
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(1));
}

void TestMonitoring::readingsThroughPortAreShownAndRecorded()
{
    QTemporaryDir dir;
    PtyInstrument instrument;
    QVERIFY(dir.isValid() && instrument.isOpen());
    MainWindow window;
    openInstrumentPort(window, instrument);
    // Waiting until the identification query has arrived shows that the window has the port open
    // and is reading it before any reading line is sent.
    QVERIFY(instrument.waitForReceived("*idn?\n"));

    const QString fileName = dir.filePath(QStringLiteral("log.csv"));
    startRecording(window, fileName);
    // The instrument line "*T = 293.150 K" must reach the label. QTRY_COMPARE waits because it
    // arrives through the event loop.
    QVERIFY(instrument.sendLine("*T = 293.150 K"));
    QTRY_COMPARE(window.ui->temperatureValue->text(), QStringLiteral("293.150 K"));
    QVERIFY(instrument.sendLine("*T = 77.350 K"));
    QTRY_COMPARE(window.ui->temperatureValue->text(), QStringLiteral("77.350 K"));
    QVERIFY(stopRecording(window));

    // Both readings are on the plot, and the newest one sits at x 0.
    QCOMPARE(window.plotY, (QVector<double>{293.15, 77.35}));
    QCOMPARE(window.plotX.last(), 0.0);
    const QByteArray bytes = readFile(fileName);
    // The whole file must be a CSV header plus two data lines. On failure the file's bytes are
    // printed.
    QVERIFY2(recordingPattern(true, true, 2).match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
    const auto lines = dataLines(bytes);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).temperature, QStringLiteral("293.150"));
    QCOMPARE(lines.at(1).temperature, QStringLiteral("77.350"));
}

void TestMonitoring::plotKeepsLastReadings()
{
    MainWindow window;
    // 301 readings with values 100 to 400, one more than the plot keeps.
    for (int i = 0; i < 301; ++i)
        window.temperatureChanged(100.0 + i);

    QCOMPARE(window.plotY.size(), 300);
    QCOMPARE(window.plotX.size(), 300);
    QCOMPARE(window.plotTimes.size(), 300);
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(300));
    // The oldest reading, 100, was dropped, so 300 remain: 101 through 400.
    QCOMPARE(window.plotY.first(), 101.0);
    QCOMPARE(window.plotY.last(), 400.0);
    QCOMPARE(window.plotX.last(), 0.0);
    for (int i = 0; i < 300; ++i) {
        QVERIFY(window.plotX.at(i) <= 0.0);
        // Each x is that point's time minus the newest time. Every x is therefore at most 0, and
        // the curve's samples mirror plotX and plotY in order.
        QCOMPARE(window.plotX.at(i), window.plotTimes.at(i) - window.plotTimes.last());
        QCOMPARE(window.temperatureCurve->sample(i), QPointF(window.plotX.at(i), window.plotY.at(i)));
    }
}

void TestMonitoring::clear_data()
{
    QTest::addColumn<int>("readingsBefore");
    // Clearing must work on an empty plot as well as on one with points.
    QTest::newRow("empty plot") << 0;
    QTest::newRow("after readings") << 3;
}

void TestMonitoring::clear()
{
    QFETCH(int, readingsBefore);
    MainWindow window;
    for (int i = 0; i < readingsBefore; ++i)
        window.temperatureChanged(10.0 + i);
    // Let time pass on the plot's clock, so a point after the clear is at 0 only if it is the only one.
    QVERIFY(QTest::qWaitFor([&] { return window.plotTimer.elapsed() > 20; }));
    // Saved so the test can show that Clear leaves the label and the current temperature alone.
    const QString label = window.ui->temperatureValue->text();
    const double current = window.currentTemperature;

    QTest::mouseClick(window.ui->plotClearButton, Qt::LeftButton);
    // Clear empties all three plot vectors and the curve.
    QVERIFY(window.plotTimes.isEmpty() && window.plotX.isEmpty() && window.plotY.isEmpty());
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(0));
    QCOMPARE(window.ui->temperatureValue->text(), label);
    QCOMPARE(window.currentTemperature, current);

    window.temperatureChanged(42.0);
    // The first reading after Clear is the only point, so its x is 0.
    QCOMPARE(window.plotX, QVector<double>{0.0});
    QCOMPARE(window.plotY, QVector<double>{42.0});
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(1));
    // At least 20 ms passed on plotTimer before Clear, and this time is above 0.02. So plotTimes
    // are seconds on plotTimer, and Clear does not restart that clock.
    QVERIFY(window.plotTimes.first() > 0.02);
}

void TestMonitoring::controlStates()
{
    QTemporaryDir dir;
    MainWindow window;
    QVERIFY(!window.recording);
    // A new window is idle: not recording, and only Stop is disabled.
    QVERIFY(controls(window) == idleControls);
    startRecording(window, dir.filePath(QStringLiteral("log.csv")));
    QVERIFY(window.recording);
    // While recording, only Stop is enabled, so neither the name nor the target can change under a
    // running recording.
    QVERIFY(controls(window) == recordingControls);
    // Start creates nothing: the file is first touched by a reading.
    QVERIFY(QDir(dir.path()).isEmpty());
    QVERIFY(stopRecording(window));
    QVERIFY(!window.recording);
    QVERIFY(controls(window) == idleControls);
}

void TestMonitoring::recordsTextFormats_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("csv");
    // Only a ".csv" ending, in any letter case, gives CSV. Every other ending, including none at
    // all and ".xls", gives tab-separated text.
    QTest::newRow("csv") << "log.csv" << true;
    QTest::newRow("upper-case csv") << "LOG.CSV" << true;
    QTest::newRow("mixed-case dat") << "log.Dat" << false;
    QTest::newRow("tsv") << "log.tsv" << false;
    QTest::newRow("txt") << "log.TXT" << false;
    QTest::newRow("no extension") << "log" << false;
    QTest::newRow("unknown extension") << "log.xls" << false;
}

void TestMonitoring::recordsTextFormats()
{
    QFETCH(QString, fileName);
    QFETCH(bool, csv);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MainWindow window;
    const QString path = dir.filePath(fileName);

    // One millisecond of slack on each side, because stamps are written with millisecond
    // precision.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    startRecording(window, path);
    window.temperatureChanged(293.15);
    window.temperatureChanged(1234.5678);
    QVERIFY(stopRecording(window));
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    // Text formats write only the named file, with no ".tmp" beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{fileName});
    const QByteArray bytes = readFile(path);
    QVERIFY2(recordingPattern(csv, true, 2).match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
    const auto lines = dataLines(bytes);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).temperature, QStringLiteral("293.150"));
    // 1234.5678 is rounded to three decimals in the file: "1234.568".
    QCOMPARE(lines.at(1).temperature, QStringLiteral("1234.568"));
    for (const DataLine &line : lines) {
        QVERIFY2(line.stamp >= before && line.stamp <= after, qPrintable(line.stamp.toString(Qt::ISODateWithMs)));
        QVERIFY(line.seconds >= 0.0);
    }
    // Seconds are never negative and do not go backwards between lines.
    QVERIFY(lines.at(0).seconds <= lines.at(1).seconds);
}

void TestMonitoring::appendsSecondRecording()
{
    QTemporaryDir dir;
    MainWindow window;
    const QString path = dir.filePath(QStringLiteral("log.csv"));

    startRecording(window, path);
    window.temperatureChanged(10.0);
    // Waits 300 ms on recordTimer before the second reading, so that line's seconds must be at
    // least 0.3.
    QVERIFY(QTest::qWaitFor([&] { return window.recordTimer.elapsed() >= 300; }));
    window.temperatureChanged(11.0);
    QVERIFY(stopRecording(window));

    QElapsedTimer secondRun;
    // Started just before the second Start, so its elapsed time bounds that run's seconds from
    // above.
    secondRun.start();
    startRecording(window, path);
    window.temperatureChanged(12.0);
    const double secondRunElapsed = secondRun.elapsed() / 1000.0;
    QVERIFY(stopRecording(window));

    const QByteArray bytes = readFile(path);
    // One header and three lines: a second recording into the same file appends without writing
    // the header again.
    QVERIFY2(recordingPattern(true, true, 3).match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
    const auto lines = dataLines(bytes);
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(1).seconds >= 0.3);
    // The third line's seconds stay within this run's elapsed time plus 0.001 of rounding slack.
    // Seconds count from the second Start, not the first.
    QVERIFY(lines.at(2).seconds <= secondRunElapsed + 0.001);
    QCOMPARE(lines.at(2).temperature, QStringLiteral("12.000"));
}

void TestMonitoring::recordsWorkbook()
{
    QTemporaryDir dir;
    MainWindow window;
    // The upper-case ".XLSX" is still taken as a workbook.
    const QString path = dir.filePath(QStringLiteral("Data.XLSX"));
    const QString tmpPath = path + QStringLiteral(".tmp");

    startRecording(window, path);
    window.temperatureChanged(293.15);
    window.temperatureChanged(1234.5678);
    // While recording, only the text file beside the workbook is written. It holds tab-separated
    // lines with no header.
    QVERIFY(!QFile::exists(path));
    const QByteArray tmp = readFile(tmpPath);
    QVERIFY2(recordingPattern(false, false, 2).match(QString::fromUtf8(tmp)).hasMatch(), tmp.constData());
    QVERIFY(stopRecording(window));

    // A second run on the same workbook appends to the same ".tmp" file, so the next build covers
    // both runs.
    startRecording(window, path);
    window.temperatureChanged(4.2);
    QVERIFY(stopRecording(window));
    QCOMPARE(window.ui->statusBar->currentMessage(), workbookWrittenMessage(path));

    // The text file stays beside the workbook and holds both runs.
    const auto lines = dataLines(readFile(tmpPath));
    QCOMPARE(lines.size(), 3);
    const QJsonObject book = readWorkbook(path);
    QCOMPARE(book.value(QStringLiteral("sheets")).toInt(), 1);
    QCOMPARE(book.value(QStringLiteral("widths")).toArray(), expectedWidths);
    const QJsonArray rows = book.value(QStringLiteral("rows")).toArray();
    // One header row plus the three readings from both runs.
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows.at(0).toArray(), (QJsonArray{"s:Timestamp", "s:Seconds since start", "s:Temperature, K"}));
    const QVector<double> temperatures{293.15, 1234.568, 4.2};
    for (int i = 0; i < 3; ++i) {
        const QJsonArray row = rows.at(i + 1).toArray();
        QCOMPARE(row.size(), 3);
        // Each row repeats the text file's line: the stamp as a string cell, the seconds as a
        // number cell equal to the file's seconds, and the temperature as a number cell.
        QCOMPARE(row.at(0).toString(),
                 QStringLiteral("s:") + lines.at(i).stamp.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
        QCOMPARE(numberCell(row.at(1)), lines.at(i).seconds);
        // The second temperature expected is 1234.568, not 1234.5678. The workbook holds the value
        // as rounded in the text file.
        QCOMPARE(numberCell(row.at(2)), temperatures.at(i));
    }
}

void TestMonitoring::noReadingNoWorkbook()
{
    QTemporaryDir dir;
    MainWindow window;
    startRecording(window, dir.filePath(QStringLiteral("data.xlsx")));
    QVERIFY(stopRecording(window));
    // Start and Stop with no reading between them leave no text file and no workbook.
    QVERIFY(QDir(dir.path()).isEmpty());
    // No recording message replaces "Port closed" on the status bar.
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Port closed"));
    QVERIFY(controls(window) == idleControls);
}

void TestMonitoring::writeFailureIsReportedUntilWritingWorks_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("writtenName");
    QTest::addColumn<bool>("blockWithDirectory");
    // writtenName is the file the readings actually go to. For a workbook that is the ".tmp"
    // beside it. blockWithDirectory puts a directory under that name after Start, so no file can
    // be opened there.
    QTest::newRow("missing directory") << "missing/log.csv"
                                       << "missing/log.csv" << false;
    QTest::newRow("missing directory, workbook") << "missing/data.xlsx"
                                                 << "missing/data.xlsx.tmp" << false;
    QTest::newRow("path is a directory") << "log.dat"
                                         << "log.dat" << true;
}

void TestMonitoring::writeFailureIsReportedUntilWritingWorks()
{
    QFETCH(QString, fileName);
    QFETCH(QString, writtenName);
    QFETCH(bool, blockWithDirectory);
    QTemporaryDir dir;
    const QString written = dir.filePath(writtenName);
    // Start refuses a target that cannot be written, so it goes away after Start.
    if (!blockWithDirectory)
        QVERIFY(QDir(dir.path()).mkpath(QFileInfo(written).path()));
    MainWindow window;
    QStatusBar *status = window.ui->statusBar;

    startRecording(window, dir.filePath(fileName));
    QVERIFY(window.recording);
    // Both ways of blocking happen after Start, so Start accepts the target and the failure first
    // shows up with a reading.
    if (blockWithDirectory)
        QVERIFY(QDir(dir.path()).mkdir(writtenName));
    else
        QVERIFY(QDir(QFileInfo(written).path()).removeRecursively());
    window.temperatureChanged(1.0);
    // The failure text is "Recording: ", then anything, then the written path (for the workbook
    // row, the ".tmp" path), then ": " and a non-empty reason.
    const QRegularExpression failure(
        QStringLiteral("\\ARecording: .*%1: .+\\z").arg(QRegularExpression::escape(written)));
    const QString message = status->currentMessage();
    QVERIFY2(failure.match(message).hasMatch(), qPrintable(message));
    // A failed write does not end the recording.
    QVERIFY(window.recording);

    // Still failing: the message comes back after something else took the status bar.
    status->showMessage(QStringLiteral("Ready"));
    // Each further failing reading puts the same message back.
    window.temperatureChanged(2.0);
    QCOMPARE(status->currentMessage(), message);

    if (blockWithDirectory)
        QVERIFY(QDir(dir.path()).rmdir(writtenName));
    else
        QVERIFY(QDir(dir.path()).mkpath(QFileInfo(written).path()));
    // With the target writable again, the next reading is written. The message still names the
    // path but no longer has the failure form.
    window.temperatureChanged(3.0);
    const QString resumed = status->currentMessage();
    QVERIFY2(resumed.startsWith(QStringLiteral("Recording: ")) && resumed.contains(written) &&
                 !failure.match(resumed).hasMatch(),
             qPrintable(resumed));
    window.temperatureChanged(4.0);
    // Once writing works, a further reading leaves the message as it is.
    QCOMPARE(status->currentMessage(), resumed);
    QVERIFY(stopRecording(window));

    const QByteArray bytes = readFile(written);
    const bool tmpOfWorkbook = written.endsWith(QStringLiteral(".tmp"));
    // Only readings 3 and 4 are in the file, so the failed readings 1 and 2 are not kept anywhere.
    // A text target gets its header because the file is new. A workbook's ".tmp" has no header.
    // CSV is decided by fileName's ending.
    QVERIFY2(recordingPattern(fileName.endsWith(QStringLiteral(".csv")), !tmpOfWorkbook, 2)
                 .match(QString::fromUtf8(bytes))
                 .hasMatch(),
             bytes.constData());
    const auto lines = dataLines(bytes);
    QCOMPARE(lines.at(0).temperature, QStringLiteral("3.000"));
    QCOMPARE(lines.at(1).temperature, QStringLiteral("4.000"));
}

void TestMonitoring::workbookSaveFailureIsReported()
{
    QTemporaryDir dir;
    MainWindow window;
    // A non-empty directory under the workbook's name: the text file beside it can be written, the workbook not.
    const QString path = dir.filePath(QStringLiteral("book.xlsx"));
    // The subdirectory keeps the directory non-empty.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("book.xlsx/occupied")));

    startRecording(window, path);
    window.temperatureChanged(5.5);
    QVERIFY(stopRecording(window));
    const QString message = window.ui->statusBar->currentMessage();
    QVERIFY2(message.startsWith(QStringLiteral("Recording: ")) && message.contains(path) &&
                 message.size() > QStringLiteral("Recording: ").size() + path.size() + 2 &&
                 message != workbookWrittenMessage(path),
             qPrintable(message));
    QVERIFY(controls(window) == idleControls);
    // The text file beside the workbook keeps the reading even though the workbook was not saved.
    QCOMPARE(dataLines(readFile(path + QStringLiteral(".tmp"))).size(), 1);

    // Once the name is free, the next recording clears the stale message and its workbook holds both runs.
    QVERIFY(QDir(path).removeRecursively());
    startRecording(window, path);
    // Starting a new recording empties the status bar, so the old failure no longer shows.
    QCOMPARE(window.ui->statusBar->currentMessage(), QString());
    window.temperatureChanged(6.5);
    QVERIFY(stopRecording(window));
    QCOMPARE(window.ui->statusBar->currentMessage(), workbookWrittenMessage(path));
    const QJsonArray rows = readWorkbook(path).value(QStringLiteral("rows")).toArray();
    // Header plus 5.5 and 6.5: the new build reads the whole text file, including the run whose
    // save failed.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(numberCell(rows.at(1).toArray().at(2)), 5.5);
    QCOMPARE(numberCell(rows.at(2).toArray().at(2)), 6.5);
}

// Moving the file away to look at it loses nothing: the status bar says where it went and how many readings it
// holds, and the next reading starts a new file under the name, with its header.
void TestMonitoring::movedFileIsToldAndRecordingGoesOn()
{
    QTemporaryDir dir;
    MainWindow window;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    const QString moved = dir.filePath(QStringLiteral("looked-at.csv"));

    startRecording(window, path);
    window.temperatureChanged(1.0);
    window.temperatureChanged(2.0);
    // The file is renamed during the recording. The window notices only at the next reading.
    QVERIFY(QFile::rename(path, moved));
    window.temperatureChanged(3.0);
    // The message names both paths and counts the readings in the moved file: 1.0 and 2.0 were
    // written before the move, so 2.
    QCOMPARE(window.ui->statusBar->currentMessage(),
             QStringLiteral("Recording: %1 was moved away to %2 (2 readings are in the moved file); continuing in "
                            "a new %1")
                 .arg(path, moved));
    window.temperatureChanged(4.0);
    QVERIFY(stopRecording(window));

    const QByteArray movedBytes = readFile(moved);
    const QByteArray newBytes = readFile(path);
    // Each file has its own header and two lines, so nothing from before the move is duplicated in
    // the new file.
    QVERIFY2(recordingPattern(true, true, 2).match(QString::fromUtf8(movedBytes)).hasMatch(), movedBytes.constData());
    QVERIFY2(recordingPattern(true, true, 2).match(QString::fromUtf8(newBytes)).hasMatch(), newBytes.constData());
    const auto before = dataLines(movedBytes);
    const auto after = dataLines(newBytes);
    QCOMPARE(before.at(0).temperature, QStringLiteral("1.000"));
    QCOMPARE(before.at(1).temperature, QStringLiteral("2.000"));
    QCOMPARE(after.at(0).temperature, QStringLiteral("3.000"));
    QCOMPARE(after.at(1).temperature, QStringLiteral("4.000"));
}

void TestMonitoring::stopBuildsWorkbookWhileReadingsGoOn()
{
    // Enough lines that building takes a good part of a second even on a fast machine.
    const int earlierLines = 200000;
    QTemporaryDir dir;
    PtyInstrument instrument;
    QVERIFY(dir.isValid() && instrument.isOpen());
    const QString path = dir.filePath(QStringLiteral("long.xlsx"));
    const QString tmpPath = path + QStringLiteral(".tmp");
    // Pre-fills the text file beside the workbook. The recording appends to it, so the workbook
    // should have 200000 + 2 rows: a header, these lines and the one reading.
    QVERIFY(writeNumberedLines(tmpPath, earlierLines));
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // Identified, so that no "No instrument answered" three seconds after opening can land on the build's end.
    QVERIFY(instrument.sendLine("TALVO,ZQTMV500,PTY1,1.3.9"));
    QTRY_COMPARE(window.ui->modelValue->text(), QStringLiteral("ZQTMV500"));

    startRecording(window, path);
    QVERIFY(instrument.sendLine("*T = 10.000 K"));
    QTRY_COMPARE(window.ui->temperatureValue->text(), QStringLiteral("10.000 K"));
    // Taken after the last reading is recorded. The later size check shows that readings during
    // the build do not reach this file.
    const qint64 tmpSize = QFileInfo(tmpPath).size();
    // The spy starts here, so it sees only the build's progress and result messages.
    QSignalSpy messages(window.ui->statusBar, &QStatusBar::messageChanged);
    const QString building = QStringLiteral("Recording: building workbook %1: ").arg(path);

    QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
    // Right after Stop the build has begun but not finished. No workbook exists yet, all controls
    // are disabled, and the status reads "0 %".
    QVERIFY(!QFile::exists(path));
    QVERIFY(controls(window) == buildingControls);
    QCOMPARE(window.ui->statusBar->currentMessage(), building + QStringLiteral("0 %"));

    // While it is built, readings reach the label and the plot, and a new recording cannot start on its file.
    QVERIFY(instrument.sendLine("*T = 11.000 K"));
    QTRY_COMPARE(window.ui->temperatureValue->text(), QStringLiteral("11.000 K"));
    QCOMPARE(window.plotY.last(), 11.0);
    // The Start button is disabled, so a click would do nothing. Calling the slot directly checks
    // that the window itself refuses to start during a build.
    window.outputFileSaveStartButtonClicked();
    QVERIFY(!window.recording);
    // A reading during the build, after recording ended, must leave the text file's size
    // unchanged.
    window.temperatureChanged(12.0);
    QVERIFY2(!QFile::exists(path), "the build ended before the readings during it were checked");
    QVERIFY(controls(window) == buildingControls);

    // Waits up to 120000 for the controls to return to idle, which marks the build's end.
    QTRY_VERIFY_WITH_TIMEOUT(controls(window) == idleControls, 120000);
    QCOMPARE(window.ui->statusBar->currentMessage(), workbookWrittenMessage(path));
    QCOMPARE(QFileInfo(tmpPath).size(), tmpSize);

    // The status bar counted up to 100 % before it told the result.
    QVector<int> percents;
    for (const QList<QVariant> &message : messages) {
        const QString text = message.at(0).toString();
        if (text.startsWith(building) && text.endsWith(QStringLiteral(" %")))
            percents.append(text.mid(building.size()).chopped(2).toInt());
    }
    // More than three progress steps, starting at 0, ending at 100 and never going down. Then the
    // success message is the last one sent.
    QVERIFY2(percents.size() > 3, qPrintable(QString::number(percents.size())));
    QCOMPARE(percents.first(), 0);
    QCOMPARE(percents.last(), 100);
    QVERIFY(std::is_sorted(percents.begin(), percents.end()));
    QCOMPARE(messages.last().at(0).toString(), workbookWrittenMessage(path));

    // Complete: a header, every earlier line and the reading recorded before Stop, last.
    const QJsonArray sheets = runPythonJson(inspectLargeWorkbookScript, {path}, 120000).array();
    QCOMPARE(sheets.size(), 1);
    const QJsonObject sheet = sheets.at(0).toObject();
    // Both row counts must be 200002: the header, every earlier line and the one reading.
    QCOMPARE(sheet.value(QStringLiteral("maxRow")).toInt(), earlierLines + 2);
    QCOMPARE(sheet.value(QStringLiteral("xmlRows")).toInt(), earlierLines + 2);
    const QJsonArray lastRow = sheet.value(QStringLiteral("lastRow")).toArray();
    QCOMPARE(lastRow.size(), 3);
    QVERIFY(
        QRegularExpression(QStringLiteral("\\A%1\\z").arg(stampPattern)).match(lastRow.at(0).toString()).hasMatch());
    // The last row holds the reading sent before Stop, 10.000 K. The 11.000 and 12.000 readings
    // taken during the build are absent.
    QCOMPARE(lastRow.at(2).toString(), QStringLiteral("10"));
}

void TestMonitoring::closingFinishesRecording_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("quit");
    QTest::addColumn<bool>("saveFails");

    // Quit and closing the window both end a running recording. A CSV needs no build, and the last
    // row covers a workbook that cannot be saved.
    QTest::newRow("Quit, workbook") << "run.xlsx" << true << false;
    QTest::newRow("closing the window, workbook") << "run.xlsx" << false << false;
    QTest::newRow("Quit, CSV") << "run.csv" << true << false;
    QTest::newRow("Quit, workbook cannot be saved") << "run.xlsx" << true << true;
}

void TestMonitoring::closingFinishesRecording()
{
    QFETCH(QString, fileName);
    QFETCH(bool, quit);
    QFETCH(bool, saveFails);
    const bool workbook = fileName.endsWith(QLatin1String(".xlsx"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(fileName);
    if (saveFails)
        QVERIFY(QDir(dir.path()).mkpath(fileName + QStringLiteral("/occupied")));
    const QString tmpPath = recordingFilePath(path);
    // A workbook gets three earlier lines, so a good build has a header, those three lines and the
    // reading 42. For CSV the call's result does not decide the check.
    QVERIFY(writeNumberedLines(tmpPath, workbook ? 3 : 0) || !workbook);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    startRecording(window, path);
    window.temperatureChanged(42.0);

    QString warning;
    if (saveFails) {
        // Records the title and text of the message box that reports the failed save, then closes
        // it so closing can go on.
        answerNextModal([&warning](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                warning = box->windowTitle() + QLatin1Char('|') + box->text();
            modal->close();
        });
    }
    if (quit)
        window.ui->actionQuit->trigger();
    else
        window.close();
    // Recording ends as soon as Quit or close is asked for, even while a workbook is still being
    // built.
    QVERIFY(!window.recording);

    if (!workbook) {
        // A CSV needs nothing more, so the window hides at once and the file holds the one
        // reading.
        QVERIFY(!window.isVisible());
        QCOMPARE(dataLines(readFile(path)).size(), 1);
        return;
    }
    // The window waits for its workbook, showing how far it got if that takes more than a moment.
    QVERIFY(window.isVisible());
    // The progress dialog is window-modal and names the workbook, so only this window is blocked
    // while it waits.
    auto *progress = window.findChild<QProgressDialog *>();
    QVERIFY(progress);
    QVERIFY(progress->labelText().contains(path));
    QCOMPARE(progress->windowModality(), Qt::WindowModal);
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 30000);
    QVERIFY(!window.findChild<QProgressDialog *>());

    if (saveFails) {
        // The warning's title is "Recording", and its text names both the workbook and the text
        // file beside it.
        QVERIFY2(warning.startsWith(QStringLiteral("Recording|Recording: ")) && warning.contains(path) &&
                     warning.contains(tmpPath),
                 qPrintable(warning));
        // The text file keeps the three earlier lines plus 42, four in all, even though the
        // workbook could not be saved.
        QCOMPARE(dataLines(readFile(tmpPath)).size(), 4);
        return;
    }
    const QJsonArray rows = readWorkbook(path).value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 5);
    // Row 3 is the third earlier line, whose seconds cell must be 3. Row 4 holds the reading 42.
    QCOMPARE(numberCell(rows.at(3).toArray().at(1)), 3.0);
    QCOMPARE(numberCell(rows.at(4).toArray().at(2)), 42.0);
}

void TestMonitoring::selectDialog_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("remembered");
    // The third row has no stored directory and an empty name edit, so the dialog must fall back
    // to defaults.
    QTest::newRow("accept") << true << true;
    QTest::newRow("cancel") << false << true;
    QTest::newRow("nothing remembered, no name") << false << false;
}

void TestMonitoring::selectDialog()
{
    QFETCH(bool, accept);
    // Remembered: a stored directory and a name in the edit; otherwise neither.
    QFETCH(bool, remembered);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("start")) && QDir(dir.path()).mkdir(QStringLiteral("chosen")));
    const QString startDir = dir.filePath(QStringLiteral("start"));
    const QString chosen = dir.filePath(QStringLiteral("chosen/new.xlsx"));
    // The directory the dialog should open in.
    if (remembered)
        QSettings().setValue(SettingsKeys::sensorFileLastPath, startDir);
    MainWindow window;
    window.show();
    // The name already in the edit, which the dialog should show as its selection.
    const QString previous = remembered ? startDir + QStringLiteral("/old.csv") : QString();
    window.ui->outputFileNameEdit->setText(previous);

    QString shownDirectory;
    QStringList shownSelection;
    QStringList shownFilters;
    bool saveMode = false;
    bool answered = false;
    // Answers the dialog once it is shown. It records what the dialog offers, then accepts the
    // chosen file or rejects.
    answerNextModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (dialog) {
            shownDirectory = dialog->directory().path();
            shownSelection = dialog->selectedFiles();
            shownFilters = dialog->nameFilters();
            saveMode = dialog->acceptMode() == QFileDialog::AcceptSave && dialog->fileMode() == QFileDialog::AnyFile;
            if (accept) {
                acceptFile(dialog, chosen);
            } else {
                dialog->reject();
            }
        }
        answered = true;
    });
    // Opens the dialog through the slot. The checks below show that the slot returns before the
    // dialog is answered.
    window.outputFileSelectButtonClicked();

    // The slot has returned while the dialog is still open, and only the window is blocked.
    auto *dialog = window.findChild<QFileDialog *>();
    QVERIFY(dialog && dialog->isVisible() && !answered);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QTRY_VERIFY(answered);
    QTRY_VERIFY(!window.findChild<QFileDialog *>());

    // With nothing stored, the dialog opens in the home directory.
    QCOMPARE(shownDirectory, remembered ? startDir : QDir::homePath());
    if (remembered)
        QCOMPARE(shownSelection, QStringList{previous});
    // The filters are offered in this order, XLSX first, and the dialog is a save dialog that
    // accepts any new name.
    QCOMPARE(shownFilters, (QStringList{"XLSX files (*.xlsx)", "CSV files (*.csv)", "Data files (*.dat *.tsv *.txt)"}));
    QVERIFY(saveMode);
    // Accepting puts the chosen path into the edit. Cancelling leaves the previous text.
    QCOMPARE(window.ui->outputFileNameEdit->text(), accept ? chosen : previous);
    const QVariant stored = QSettings().value(SettingsKeys::sensorFileLastPath);
    // Only an accepted choice stores its directory. A cancel leaves the setting as it was, so an
    // absent setting stays absent.
    if (accept)
        QCOMPARE(stored.toString(), QFileInfo(chosen).path());
    else
        QCOMPARE(stored, remembered ? QVariant(startDir) : QVariant());
}

void TestMonitoring::chosenNameTakesFilterEnding_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("recorded");

    // A name without an ending takes the first ending of the selected filter. "run" under the data
    // filter becomes "run.dat".
    QTest::newRow("XLSX, no ending") << "XLSX files (*.xlsx)"
                                     << "run"
                                     << "run.xlsx";
    QTest::newRow("CSV, no ending") << "CSV files (*.csv)"
                                    << "run"
                                    << "run.csv";
    QTest::newRow("data files, no ending") << "Data files (*.dat *.tsv *.txt)"
                                           << "run"
                                           << "run.dat";
    // A trailing dot does not double up: "run." becomes "run.csv", not "run..csv".
    QTest::newRow("name ending in a dot") << "CSV files (*.csv)"
                                          << "run."
                                          << "run.csv";
    // A name that already has an ending keeps it, whether that ending belongs to another filter
    // (".csv" under XLSX) or to none (".log").
    QTest::newRow("another filter's ending kept") << "XLSX files (*.xlsx)"
                                                  << "run.csv"
                                                  << "run.csv";
    QTest::newRow("unknown ending kept") << "CSV files (*.csv)"
                                         << "run.log"
                                         << "run.log";
}

void TestMonitoring::chosenNameTakesFilterEnding()
{
    QFETCH(QString, filter);
    QFETCH(QString, chosen);
    QFETCH(QString, recorded);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MainWindow window;
    window.show();

    bool answered = false;
    answerNextModal([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            // The filter is selected before accepting, so the dialog reports it as the filter the
            // name was chosen under.
            dialog->selectNameFilter(filter);
            acceptFile(dialog, dir.filePath(chosen));
        } else {
            modal->close();
        }
        answered = true;
    });
    window.outputFileSelectButtonClicked();
    QTRY_VERIFY(answered);
    // QTRY because the edit is updated only after the dialog has closed.
    QTRY_COMPARE(window.ui->outputFileNameEdit->text(), dir.filePath(recorded));

    // The name decides the format, so the recording lands in a file of the chosen kind.
    startRecording(window, window.ui->outputFileNameEdit->text());
    window.temperatureChanged(4.2);
    QVERIFY(stopRecording(window));
    // A workbook leaves its ".tmp" text file beside it. QDir's default name sort puts "run.xlsx"
    // before "run.xlsx.tmp".
    QStringList expectedFiles{recorded};
    if (recorded.endsWith(QLatin1String(".xlsx")))
        expectedFiles << recorded + QStringLiteral(".tmp");
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), expectedFiles);
    if (recorded.endsWith(QLatin1String(".xlsx")))
        QCOMPARE(readWorkbook(dir.filePath(recorded)).value(QStringLiteral("rows")).toArray().size(), 2);
    else
        QCOMPARE(dataLines(readFile(dir.filePath(recorded))).size(), 1);
}

// QTEST_MAIN supplies main, which creates the application and runs each test slot. The moc include
// is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestMonitoring)
#include "tst_monitoring.moc"
