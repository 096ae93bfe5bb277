// Workbooks read without their ".tmp": a recording's workbook built by the program and mailed on alone (one
// sheet and continued on further sheets) in the viewer, and a workbook another program wrote.
#include "mainwindow.h"
#include "modaldialog.h"
#include "recording-reader.h"
#include "recording-viewer.h"
#include "recording-workbook.h"
#include "recording.h"
#include "statuscompare.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "viewerread.h"

#include <QAction>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>

namespace {

// Parses the shared-strings script's stamps into milliseconds since the epoch, the unit of the
// reader's times.
const char stampFormat[] = "yyyy-MM-dd hh:mm:ss.zzz";

// A workbook of two sheets as a spreadsheet program saves one: its texts in the shared strings table.
const char writeSharedStringsScript[] = R"(
import json, sys, openpyxl
wb = openpyxl.Workbook()
first = wb.active
first.append(['Timestamp', 'Seconds since start', 'Temperature, K'])
first.append(['2025-01-15 10:00:00.000', 0.0, 293.15])
first.append(['2025-01-15 10:00:00.500', 0.5, 292.5])
second = wb.create_sheet()
second.append(['Timestamp', 'Seconds since start', 'Temperature, K'])
second.append(['2025-01-15 10:00:01.000', 1.0, 291.875])
second.append(['not a reading'])
wb.save(sys.argv[1])
print(json.dumps({'sheets': len(wb.worksheets)}))
)";

// Answers the next file dialog with the path, then triggers the viewer's menu action; returns the
// viewer once it has appeared and finished reading, or nullptr if either wait times out.
RecordingViewer *openThroughMenu(MainWindow &window, const QString &path)
{
    answerFileDialog(path, std::make_shared<SeenFileDialog>());
    window.findChild<QAction *>(QStringLiteral("actionOpenRecording"))->trigger();
    RecordingViewer *viewer = nullptr;
    // The viewer is looked up by type among the window's children, polled until QTest::qWaitFor's
    // default timeout.
    if (!QTest::qWaitFor([&] { return (viewer = window.findChild<RecordingViewer *>()) != nullptr; }))
        return nullptr;
    return waitUntilRead(viewer) ? viewer : nullptr;
}

} // namespace

class TestWorkbookReading : public QObject
{
    Q_OBJECT

private slots:
    // Each test starts from isolated settings, so nothing a window remembers carries from one test
    // into the next.
    void init() { isolateSettings(); }

    void copiedWorkbookShowsEveryReading_data();
    void copiedWorkbookShowsEveryReading();
    void sharedStringsAndSheetsOfAnotherProgram();
    void notAWorkbook();
};

void TestWorkbookReading::copiedWorkbookShowsEveryReading_data()
{
    QTest::addColumn<qint64>("rowsPerSheet");
    QTest::addColumn<int>("sheets");
    // With the program's row limit, ten readings and the header fit one sheet.
    QTest::newRow("one sheet") << worksheetRowLimit << 1;
    // Four readings and the header per sheet: ten readings go on over three sheets.
    QTest::newRow("continued on further sheets") << qint64(5) << 3;
}

void TestWorkbookReading::copiedWorkbookShowsEveryReading()
{
    QFETCH(qint64, rowsPerSheet);
    QFETCH(int, sheets);

    QTemporaryDir recorded;
    QTemporaryDir mailed;
    const QString fileName = recorded.filePath(QStringLiteral("cooldown.xlsx"));
    const QDateTime start = QDateTime::fromString(QStringLiteral("2025-03-01 08:30:00.125"), Qt::ISODateWithMs);
    QVector<QPointF> expected;
    // Ten readings 500 ms apart, the temperature falling by 1.5 K each: the last, i = 9, is
    // 279.625 K at 08:30:04.625.
    for (int i = 0; i < 10; ++i) {
        const QDateTime stamp = start.addMSecs(500 * i);
        const double kelvin = 293.125 - 1.5 * i;
        QVERIFY(appendRecording(fileName, stamp, 0.5 * i, kelvin));
        // Points are the plot's own samples, time as milliseconds since the epoch against kelvins.
        expected << QPointF(double(stamp.toMSecsSinceEpoch()), kelvin);
    }
    QCOMPARE(buildRecordingWorkbook(fileName, rowsPerSheet), WorkbookResult::Written);
    const QString copy = mailed.filePath(QStringLiteral("cooldown.xlsx"));
    // Only the workbook is copied; the missing ".tmp" beside the copy makes the viewer read the
    // workbook itself.
    QVERIFY(QFile::copy(fileName, copy));
    QVERIFY(!QFile::exists(copy + QStringLiteral(".tmp")));
    // The inspection script gives one array entry per sheet written.
    const QJsonArray written = runPythonJson(inspectLargeWorkbookScript, {copy}, 60000).array();
    QCOMPARE(written.size(), sheets);

    MainWindow window;
    RecordingViewer *viewer = openThroughMenu(window, copy);
    QVERIFY(viewer);
    // A single curve is expected, compared sample by sample with what was recorded.
    const QwtPlotItemList curves = viewer->plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    QCOMPARE(curves.size(), 1);
    const auto *curve = static_cast<const QwtPlotCurve *>(curves.first());
    QVector<QPointF> shown;
    for (size_t i = 0; i < curve->dataSize(); ++i)
        shown << curve->sample(int(i));
    QCOMPARE(shown, expected);
    // The status counts the readings and gives the first stamp to the second; with no row skipped,
    // "skipped" must not appear.
    QVERIFY2(viewer->statusText().startsWith(QStringLiteral("10 readings from 2025-03-01 08:30:00 to ")),
             qPrintable(viewer->statusText()));
    QVERIFY2(!viewer->statusText().contains(QStringLiteral("skipped")), qPrintable(viewer->statusText()));
}

void TestWorkbookReading::sharedStringsAndSheetsOfAnotherProgram()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("edited.xlsx"));
    // The script prints the sheet count it saved, which shows both sheets were written.
    QCOMPARE(runPythonJson(writeSharedStringsScript, {fileName}, 60000).object().value("sheets").toInt(), 2);

    RecordingReader reader(fileName);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.path(), fileName);
    QVector<double> times;
    // The three readings come from both sheets in order; the second sheet's header is not counted
    // as skipped, but "not a reading" is, hence one skipped line.
    for (const char *stamp : {"2025-01-15 10:00:00.000", "2025-01-15 10:00:00.500", "2025-01-15 10:00:01.000"})
        times << double(QDateTime::fromString(QLatin1String(stamp), QLatin1String(stampFormat)).toMSecsSinceEpoch());
    QCOMPARE(reader.times(), times);
    QCOMPARE(reader.temperatures(), (QVector<double>{293.15, 292.5, 291.875}));
    QCOMPARE(reader.skippedLines(), qint64(1));
    // Read once; only a workbook written again is read again.
    QVERIFY(!reader.hasChanged());
}

void TestWorkbookReading::notAWorkbook()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("renamed.xlsx"));
    // Tab-separated text under a workbook's name: the reader goes by the content and fails on it
    // rather than reading it as text.
    QVERIFY(writeFile(fileName, "Timestamp\tSeconds since start\tTemperature, K\r\n"));
    RecordingReader reader(fileName);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Failed);
    QCOMPARE(reader.errorString(), QStringLiteral("Cannot read %1: not a workbook").arg(fileName));
    // A failed read leaves no readings behind.
    QVERIFY(reader.times().isEmpty());
}

QTEST_MAIN(TestWorkbookReading)
#include "tst_workbook_reading.moc"
