/*
 * Checks how recordings are written: the format and written path chosen from a file name, the
 * exact text of header and data lines, appending with a header only for a new file, how failed
 * writes are reported and what they leave on disk, and building a workbook from a recording's
 * temporary file. Workbooks are read back by running a Python openpyxl script through
 * runPythonJson and comparing its JSON with the expected sheets, widths and typed cells. The test
 * binary doubles as a child process: main hands a --write-recording call to
 * writeRecordingInThisLocale, which the locale test starts under an Arabic locale.
 */
#include "recording-workbook.h"
#include "recording.h"
#include "statuscompare.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

// These declarations let both enums be data-table columns for QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(RecordingFormat)
Q_DECLARE_METATYPE(WorkbookResult)

namespace {

// Every expected line is built from this one stamp, so the texts can be compared exactly; its 42
// ms must appear as ".042", padded to three digits.
const QDateTime stamp(QDate(2023, 4, 5), QTime(17, 3, 9, 42));

// Prints every sheet of a workbook as {name, widths of A to C, rows of "type:value" cells}.
const char readWorkbookScript[] = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in wb.worksheets:
    rows = [[c.data_type + ':' + str(c.value) for c in row] for row in ws.iter_rows()]
    widths = {}
    for dim in ws.column_dimensions.values():
        for col in range(dim.min, dim.max + 1):
            widths[col] = dim.width
    widths = [widths.get(col) for col in (1, 2, 3)]
    out.append({'name': ws.title, 'widths': widths, 'rows': rows})
print(json.dumps(out))
)";

// openpyxl takes minutes over the largest workbooks.
constexpr int pythonTimeoutMs = 180000;

// Turns the JSON array of one row into a QStringList so that rows compare with QCOMPARE; an item
// that is not a string becomes an empty string.
QStringList toStringList(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray())
        list << item.toString();
    return list;
}

// The first row expected on every sheet; "s:" and "n:" are openpyxl's data types for text and
// number, prefixed by the script above.
const QStringList headerRow{QStringLiteral("s:Timestamp"), QStringLiteral("s:Seconds since start"),
                            QStringLiteral("s:Temperature, K")};
// libxlsxwriter stores a width the way Excel does, with the cell padding added; Excel shows it as 30 and 16.
const QJsonArray expectedWidths{30.7109375, 16.7109375, 16.7109375};

} // namespace

// Qt Test runs these slots in declaration order, feeding each slot the rows of its _data slot of
// the same name.
class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    void formatByName_data();
    void formatByName();
    void lines_data();
    void lines();
    void appendWritesHeaderOnlyToNewFile_data();
    void appendWritesHeaderOnlyToNewFile();
    void appendToExistingEmptyFileAddsNoHeader();
    void appendFailure_data();
    void appendFailure();
    void writeFailingPartWayLeavesFileAsItWas_data();
    void writeFailingPartWayLeavesFileAsItWas();
    void timeStampsUseAsciiDigitsWhateverTheLocale();
    void workbookFromTemporaryFile();
    void workbookWithOnlyHeader();
    void workbookReplacesEarlierFile();
    void workbookWithoutTemporaryFile();
    void workbookContinuesOnFurtherSheets();
    void workbookFillsFullSheetBeforeContinuing();
    void workbookSaveFailure_data();
    void workbookSaveFailure();
    void workbookProgress_data();
    void workbookProgress();
};

// The format rests only on the last suffix, in any case: .csv gives Csv and .xlsx gives Xlsx,
// whose readings go to the name plus ".tmp"; anything else, including no suffix, .xls and an empty
// name, is TabSeparated.
void TestRecording::formatByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<RecordingFormat>("format");
    QTest::addColumn<QString>("path");

    QTest::newRow("log.csv") << "log.csv" << RecordingFormat::Csv << "log.csv";
    QTest::newRow("LOG.CSV") << "LOG.CSV" << RecordingFormat::Csv << "LOG.CSV";
    QTest::newRow("log.Dat") << "log.Dat" << RecordingFormat::TabSeparated << "log.Dat";
    QTest::newRow("log.tsv") << "log.tsv" << RecordingFormat::TabSeparated << "log.tsv";
    QTest::newRow("log.TXT") << "log.TXT" << RecordingFormat::TabSeparated << "log.TXT";
    QTest::newRow("log") << "log" << RecordingFormat::TabSeparated << "log";
    QTest::newRow("log.xls") << "log.xls" << RecordingFormat::TabSeparated << "log.xls";
    // Here the last suffix decides: "data.tsv.xlsx" is a workbook written through
    // "data.tsv.xlsx.tmp", while "data.xlsx.csv" is plain CSV under its own name.
    QTest::newRow("data.tsv.xlsx") << "data.tsv.xlsx" << RecordingFormat::Xlsx << "data.tsv.xlsx.tmp";
    QTest::newRow("data.xlsx.csv") << "data.xlsx.csv" << RecordingFormat::Csv << "data.xlsx.csv";
    QTest::newRow("Data.XLSX") << "Data.XLSX" << RecordingFormat::Xlsx << "Data.XLSX.tmp";
    // A suffix on a directory does not count; only the file name's own suffix is looked at.
    QTest::newRow("/dir.csv/log") << "/dir.csv/log" << RecordingFormat::TabSeparated << "/dir.csv/log";
    QTest::newRow("empty") << "" << RecordingFormat::TabSeparated << "";
}

void TestRecording::formatByName()
{
    QFETCH(QString, name);
    QFETCH(RecordingFormat, format);
    QFETCH(QString, path);

    QCOMPARE(recordingFormatFor(name), format);
    QCOMPARE(recordingFilePath(name), path);
}

void TestRecording::lines_data()
{
    QTest::addColumn<RecordingFormat>("format");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("temperature");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("line");

    // Both headers end in CR LF; CSV quotes each text field and separates with semicolons, where
    // tab-separated uses bare text and tabs.
    const QByteArray tabHeader("Timestamp\tSeconds since start\tTemperature, K\r\n");
    const QByteArray csvHeader("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n");
    // Numbers get three decimals: 0.5 becomes "0.500" and 1234.5678 rounds to "1234.568".
    QTest::newRow("tab-separated") << RecordingFormat::TabSeparated << 0.5 << 1234.5678 << tabHeader
                                   << QByteArray("2023-04-05 17:03:09.042\t0.500\t1234.568\r\n");
    QTest::newRow("csv") << RecordingFormat::Csv << 0.512 << 293.15 << csvHeader
                         << QByteArray("\"2023-04-05 17:03:09.042\";0.512;293.150\r\n");
    // A workbook's temporary file has no header line at all, and its lines are tab-separated like
    // the plain format.
    QTest::newRow("xlsx temporary file") << RecordingFormat::Xlsx << 0.0 << 4.2 << QByteArray()
                                         << QByteArray("2023-04-05 17:03:09.042\t0.000\t4.200\r\n");
    // Rounding to three decimals: 3600.0005 is expected as "3600.001", and -0.0004 as "-0.000",
    // keeping its sign.
    QTest::newRow("csv rounding and negative") << RecordingFormat::Csv << 3600.0005 << -0.0004 << csvHeader
                                               << QByteArray("\"2023-04-05 17:03:09.042\";3600.001;-0.000\r\n");
}

void TestRecording::lines()
{
    QFETCH(RecordingFormat, format);
    QFETCH(double, seconds);
    QFETCH(double, temperature);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, line);

    QCOMPARE(recordingHeaderLine(format), header);
    QCOMPARE(recordingDataLine(format, stamp, seconds, temperature), line);
}

// The written file may differ from the name given: for a workbook it is the ".tmp" file, which
// gets no header.
void TestRecording::appendWritesHeaderOnlyToNewFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("writtenFile");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("csv") << "log.csv"
                         << "log.csv"
                         << QByteArray("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n"
                                       "\"2023-04-05 17:03:09.042\";0.000;293.150\r\n"
                                       "\"2023-04-05 17:03:09.042\";0.512;1234.568\r\n");
    QTest::newRow("tab-separated") << "log"
                                   << "log"
                                   << QByteArray("Timestamp\tSeconds since start\tTemperature, K\r\n"
                                                 "2023-04-05 17:03:09.042\t0.000\t293.150\r\n"
                                                 "2023-04-05 17:03:09.042\t0.512\t1234.568\r\n");
    QTest::newRow("xlsx") << "Data.XLSX"
                          << "Data.XLSX.tmp"
                          << QByteArray("2023-04-05 17:03:09.042\t0.000\t293.150\r\n"
                                        "2023-04-05 17:03:09.042\t0.512\t1234.568\r\n");
}

void TestRecording::appendWritesHeaderOnlyToNewFile()
{
    QFETCH(QString, name);
    QFETCH(QString, writtenFile);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The text is taken before the checks so that it can be shown empty at the end: a successful
    // append carries no message.
    const Status first = appendRecording(dir.filePath(name), stamp, 0.0, 293.15);
    const QString error = first.text();
    QVERIFY(first);
    QVERIFY(appendRecording(dir.filePath(name), stamp, 0.512, 1234.5678));
    QCOMPARE(readFile(dir.filePath(writtenFile)), expected);
    // Exactly one file exists afterwards, so no helper or side file is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{writtenFile});
    QVERIFY(error.isEmpty());
}

// A file that exists but is empty gets no header, so the header depends on the file being new, not
// on its size.
void TestRecording::appendToExistingEmptyFileAddsNoHeader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    QVERIFY(writeFile(path, QByteArray()));
    QVERIFY(appendRecording(path, stamp, 0.5, 1234.5678));
    QCOMPARE(readFile(path), QByteArray("\"2023-04-05 17:03:09.042\";0.500;1234.568\r\n"));
}

void TestRecording::appendFailure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reported");

    // Each row names the path the error must mention; for a workbook that is the ".tmp" file
    // actually written.
    QTest::newRow("missing directory") << "missing/log.csv"
                                       << "missing/log.csv";
    QTest::newRow("missing directory, xlsx") << "missing/log.xlsx"
                                             << "missing/log.xlsx.tmp";
    QTest::newRow("path is a directory") << "folder.csv"
                                         << "folder.csv";
    // On Linux /dev/full opens, but every write to it fails for lack of space.
    QTest::newRow("device full") << "/dev/full"
                                 << "/dev/full";
}

void TestRecording::appendFailure()
{
    QFETCH(QString, name);
    QFETCH(QString, reported);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Made for the "path is a directory" row only; the other rows do not touch it.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.csv")));
    // Absolute names such as /dev/full are used as given, not inside the temporary folder.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : dir.filePath(name);
    const Status appended = appendRecording(path, stamp, 0.5, 293.15);
    const QString error = appended.text();
    QVERIFY(!appended);
    QVERIFY2(error.contains(reported), qPrintable(error));
    // At least three characters must follow the path, so the message gives a reason and not the
    // name alone.
    QVERIFY2(error.size() > error.indexOf(reported) + reported.size() + 2, qPrintable(error));
    // A second try fails just the same, so the first failure left nothing behind that lets a later
    // append through.
    QVERIFY(!appendRecording(path, stamp, 0.5, 293.15));
}

void TestRecording::workbookFromTemporaryFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("Data.XLSX"));
    // Of these lines only the first, "x", "padded", "not finite" and the last become rows: blank
    // and blank-looking lines and lines without exactly three fields are dropped, and the last
    // line counts though it has no CR LF.
    const QByteArray tmp("2023-04-05 17:03:09.042\t0.512\t293.150\r\n"
                         "\r\n"
                         "   \t  \r\n"
                         "two\tfields\r\n"
                         "four\tfields\tin\tall\r\n"
                         "x\tnot-a-number\t1e3\r\n"
                         "  padded\t\t5  \r\n"
                         "not finite\tnan\tinf\r\n"
                         "2023-04-05 17:03:10.100\t1.600\t-3.250");
    QVERIFY(writeFile(name + QStringLiteral(".tmp"), tmp));

    const StatusOr<WorkbookResult> built = buildRecordingWorkbook(name);
    const QString error = built.text();
    QCOMPARE(built, WorkbookResult::Written);
    QVERIFY(error.isEmpty());
    // The temporary file is left byte for byte as it was; building the workbook only reads it.
    QCOMPARE(readFile(name + QStringLiteral(".tmp")), tmp);
    // No ".part" file stays behind after a successful build.
    QVERIFY(!QFile::exists(name + QStringLiteral(".part")));

    const QJsonArray sheets = runPythonJson(readWorkbookScript, {name}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 1);
    const QJsonObject sheet = sheets.at(0).toObject();
    QCOMPARE(sheet.value(QStringLiteral("name")).toString(), QStringLiteral("Sheet1"));
    // Columns A to C carry the widths set by the writer, compared as libxlsxwriter stores them.
    QCOMPARE(sheet.value(QStringLiteral("widths")).toArray(), expectedWidths);
    const QJsonArray rows = sheet.value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 6);
    QCOMPARE(toStringList(rows.at(0)), headerRow);
    QCOMPARE(toStringList(rows.at(1)), (QStringList{"s:2023-04-05 17:03:09.042", "n:0.512", "n:293.15"}));
    // A number field that does not parse becomes 0, while "1e3" is read as 1000.
    QCOMPARE(toStringList(rows.at(2)), (QStringList{"s:x", "n:0", "n:1000"}));
    // Surrounding spaces are trimmed from the text and number fields, and an empty number field
    // becomes 0.
    QCOMPARE(toStringList(rows.at(3)), (QStringList{"s:padded", "n:0", "n:5"}));
    // When a field is NaN or infinite, the whole row is kept as text, the first field included.
    QCOMPARE(toStringList(rows.at(4)), (QStringList{"s:not finite", "s:nan", "s:inf"}));
    QCOMPARE(toStringList(rows.at(5)), (QStringList{"s:2023-04-05 17:03:10.100", "n:1.6", "n:-3.25"}));
}

// A temporary file with no usable line still gives a workbook, holding only the header row, not
// NoData.
void TestRecording::workbookWithOnlyHeader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("log.xlsx"));
    QVERIFY(writeFile(name + QStringLiteral(".tmp"), QByteArray("\r\nno tabs here\r\n")));

    QCOMPARE(buildRecordingWorkbook(name), WorkbookResult::Written);
    const QJsonArray sheets = runPythonJson(readWorkbookScript, {name}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 1);
    const QJsonArray rows = sheets.at(0).toObject().value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(toStringList(rows.at(0)), headerRow);
}

// An earlier file under the workbook's name, not itself a workbook, neither stops the appends,
// which go to ".tmp", nor the build, which replaces it.
void TestRecording::workbookReplacesEarlierFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("log.xlsx"));
    QVERIFY(writeFile(name, QByteArray("an earlier file, not a workbook")));
    QVERIFY(appendRecording(name, stamp, 0.0, 293.15));
    QVERIFY(appendRecording(name, stamp, 1.0, 294.15));

    QCOMPARE(buildRecordingWorkbook(name), WorkbookResult::Written);
    const QJsonArray sheets = runPythonJson(readWorkbookScript, {name}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 1);
    const QJsonArray rows = sheets.at(0).toObject().value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 3);
    // 1.0 seconds reads back as the number 1.
    QCOMPARE(toStringList(rows.at(2)), (QStringList{"s:2023-04-05 17:03:09.042", "n:1", "n:294.15"}));
}

// With no temporary file the result is NoData and the folder stays empty: no workbook, no ".part"
// file.
void TestRecording::workbookWithoutTemporaryFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("log.xlsx"));
    QCOMPARE(buildRecordingWorkbook(name), WorkbookResult::NoData);
    QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// With at most three rows a sheet, header included, each sheet holds two readings: five lines fill
// Sheet1 and Sheet2 with two each and Sheet3 with the last, every sheet starting with the header.
void TestRecording::workbookContinuesOnFurtherSheets()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("log.xlsx"));
    QByteArray tmp;
    for (int i = 1; i <= 5; ++i)
        tmp +=
            "line " + QByteArray::number(i) + "\t" + QByteArray::number(i) + "\t" + QByteArray::number(i * 10) + "\r\n";
    QVERIFY(writeFile(name + QStringLiteral(".tmp"), tmp));

    QCOMPARE(buildRecordingWorkbook(name, 3), WorkbookResult::Written);
    const QJsonArray sheets = runPythonJson(readWorkbookScript, {name}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 3);
    const QList<QList<QStringList>> expectedRows{
        {headerRow, {"s:line 1", "n:1", "n:10"}, {"s:line 2", "n:2", "n:20"}},
        {headerRow, {"s:line 3", "n:3", "n:30"}, {"s:line 4", "n:4", "n:40"}},
        {headerRow, {"s:line 5", "n:5", "n:50"}},
    };
    for (int s = 0; s < sheets.size(); ++s) {
        const QJsonObject sheet = sheets.at(s).toObject();
        QCOMPARE(sheet.value(QStringLiteral("name")).toString(), QStringLiteral("Sheet%1").arg(s + 1));
        QCOMPARE(sheet.value(QStringLiteral("widths")).toArray(), expectedWidths);
        const QJsonArray rows = sheet.value(QStringLiteral("rows")).toArray();
        QCOMPARE(rows.size(), expectedRows.at(s).size());
        for (int r = 0; r < rows.size(); ++r)
            QCOMPARE(toStringList(rows.at(r)), expectedRows.at(s).at(r));
    }
}

void TestRecording::workbookFillsFullSheetBeforeContinuing()
{
    // 1048576 is the row limit of an Excel worksheet.
    const int sheetRows = 1048576;
    // Five lines past the limit: Sheet1 takes the header and 1048575 lines, Sheet2 the header and
    // the remaining six, seven rows in all.
    const int lines = sheetRows + 5;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("big.xlsx"));
    QVERIFY(writeNumberedLines(name + QStringLiteral(".tmp"), lines));

    QCOMPARE(buildRecordingWorkbook(name), WorkbookResult::Written);

    const QJsonArray sheets =
        runPythonJson(inspectLargeWorkbookScript, {name, QStringLiteral("1")}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 2);
    const QJsonObject first = sheets.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("name")).toString(), QStringLiteral("Sheet1"));
    QCOMPARE(first.value(QStringLiteral("maxRow")).toInt(), sheetRows);
    QCOMPARE(first.value(QStringLiteral("xmlRows")).toInt(), sheetRows);
    QCOMPARE(toStringList(first.value(QStringLiteral("lastRow"))),
             (QStringList{"2023-04-05 17:03:09.042", QString::number(sheetRows - 1), "293.15"}));

    const QJsonObject second = sheets.at(1).toObject();
    QCOMPARE(second.value(QStringLiteral("name")).toString(), QStringLiteral("Sheet2"));
    QCOMPARE(second.value(QStringLiteral("maxRow")).toInt(), 7);
    QCOMPARE(second.value(QStringLiteral("xmlRows")).toInt(), 7);
    const QJsonArray rows = second.value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 7);
    QCOMPARE(toStringList(rows.at(0)), headerRow);
    for (int r = 1; r < rows.size(); ++r)
        QCOMPARE(toStringList(rows.at(r)),
                 (QStringList{"s:2023-04-05 17:03:09.042", QStringLiteral("n:%1").arg(sheetRows - 1 + r), "n:293.15"}));
}

void TestRecording::workbookSaveFailure_data()
{
    QTest::addColumn<bool>("targetIsDirectory");
    QTest::newRow("target is a directory") << true;
    QTest::newRow("workbook cannot be written beside the target") << false;
}

void TestRecording::workbookSaveFailure()
{
    QFETCH(bool, targetIsDirectory);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("log.xlsx"));
    const QByteArray tmp("2023-04-05 17:03:09.042\t0.512\t293.150\r\n");
    QVERIFY(writeFile(name + QStringLiteral(".tmp"), tmp));
    QByteArray earlier;
    if (targetIsDirectory) {
        // A directory under the workbook's name leaves nowhere to put the new workbook.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("log.xlsx")));
    } else {
        // An earlier good workbook, and something in the way of the new one.
        QCOMPARE(buildRecordingWorkbook(name), WorkbookResult::Written);
        earlier = readFile(name);
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("log.xlsx.part")));
        QVERIFY(appendRecording(name, stamp, 1.0, 300.0));
    }

    const StatusOr<WorkbookResult> built = buildRecordingWorkbook(name);
    const QString error = built.text();
    QVERIFY(!built);
    // The error names the workbook and goes on for more than 25 characters with the reason.
    QVERIFY2(error.contains(name) && error.size() > name.size() + 25, qPrintable(error));
    // The temporary file is kept with all its readings, so nothing recorded is lost and a later
    // build can retry.
    QVERIFY(readFile(name + QStringLiteral(".tmp")).startsWith(tmp));
    if (targetIsDirectory) {
        QVERIFY(QFileInfo(name).isDir());
        // No ".part" file is left beside the directory.
        QVERIFY(!QFile::exists(name + QStringLiteral(".part")));
    } else {
        // The earlier workbook is untouched: the same bytes, and still only the header and the one
        // reading from before.
        QCOMPARE(readFile(name), earlier);
        const QJsonArray sheets = runPythonJson(readWorkbookScript, {name}, pythonTimeoutMs).array();
        QCOMPARE(sheets.size(), 1);
        QCOMPARE(sheets.at(0).toObject().value(QStringLiteral("rows")).toArray().size(), 2);
    }
}

void TestRecording::writeFailingPartWayLeavesFileAsItWas_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("before");

    // A complete CSV line, used with the CSV header for an existing file that already holds one
    // reading.
    const QByteArray csvLine = "\"2023-04-05 17:03:09.042\";0.500;293.150\r\n";
    QTest::newRow("existing CSV") << "log.csv" << recordingHeaderLine(RecordingFormat::Csv) + csvLine;
    QTest::newRow("new CSV") << "log.csv" << QByteArray();
    QTest::newRow("existing tmp of a workbook")
        << "log.xlsx" << QByteArray("2023-04-05 17:03:09.042\t0.500\t4.200\r\n");
}

// The file may hold only a few more bytes than it does (a disk that fills up in the middle of a line):
// the reading is reported lost, the file stays as it was, and the next reading starts on a line of its own.
void TestRecording::writeFailingPartWayLeavesFileAsItWas()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, before);

    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const QString written = recordingFilePath(path);
    if (!before.isEmpty())
        QVERIFY(writeFile(written, before));

    // RLIMIT_FSIZE caps the size of any file this process writes; raising the cap back afterwards
    // needs the original limits.
    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &original), 0);
    // Ignoring SIGXFSZ makes a write past the cap fail with an error instead of killing the test
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = original;
    // Ten bytes more than the file already holds, fewer than one data line, so the write stops
    // part-way through the line.
    small.rlim_cur = rlim_t(before.size() + 10);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status appended = appendRecording(path, stamp, 1.5, 77.35);
    const QString error = appended.text();
    // The limit and the handler are put back straight after the append, before any check that
    // could leave the slot early with the cap still set.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!appended);
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write ")), qPrintable(error));
    // A new file that failed is not left behind at all, not even with its header or a partial
    // line.
    QCOMPARE(QFile::exists(written), !before.isEmpty());
    if (!before.isEmpty())
        QCOMPARE(readFile(written), before);

    // The next reading is written in full: after the old content directly for an existing file, or
    // with a fresh header for a new one.
    QVERIFY(appendRecording(path, stamp, 2.0, 77.5));
    const RecordingFormat format = recordingFormatFor(path);
    const QByteArray header = before.isEmpty() ? recordingHeaderLine(format) : QByteArray();
    QCOMPARE(readFile(written), before + header + recordingDataLine(format, stamp, 2.0, 77.5));
}

// A child process under an Arabic locale, whose own date formatting uses Arabic-Indic digits, writes
// a recording line: the time stamp keeps ASCII digits.
void TestRecording::timeStampsUseAsciiDigitsWhateverTheLocale()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("arabic.csv"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both variables are set so that the child's system locale is Arabic (Egypt) whichever of them
    // the platform consults.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("ar_EG.UTF-8"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("ar_EG.UTF-8"));
    child.setProcessEnvironment(environment);
    // The child is this same test binary, which main sends to writeRecordingInThisLocale.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--write-recording"), path});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);

    const QByteArray localeStamp = child.readAllStandardOutput().trimmed();
    // The year printed by the child must start with a character at or above U+0660, showing that
    // its locale really formats with other digits, so that the ASCII check below proves something.
    QVERIFY2(!localeStamp.isEmpty() && QString::fromUtf8(localeStamp).at(0).unicode() >= 0x660,
             "the child's own locale formats dates with other digits");
    const QByteArray content = readFile(path);
    // Every byte of the recording is ASCII.
    for (char byte : content)
        QVERIFY2(uchar(byte) < 0x80, content.constData());
    QCOMPARE(content, recordingHeaderLine(RecordingFormat::Csv) + "\"2023-04-05 17:03:09.042\";0.500;293.150\r\n");
}

void TestRecording::workbookProgress_data()
{
    QTest::addColumn<bool>("saveFails");
    QTest::newRow("written") << false;
    QTest::newRow("save fails") << true;
}

void TestRecording::workbookProgress()
{
    QFETCH(bool, saveFails);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("log.xlsx"));
    // 5000 readings are enough for more than 50 distinct percent values.
    QVERIFY(writeNumberedLines(name + QStringLiteral(".tmp"), 5000));
    // A non-empty directory under the workbook's name makes the save fail after every line has
    // been read.
    if (saveFails)
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("log.xlsx/occupied")));

    QVector<int> percents;
    const StatusOr<WorkbookResult> result =
        buildRecordingWorkbook(name, worksheetRowLimit, [&percents](int percent) { percents.append(percent); });
    if (saveFails)
        QVERIFY(!result);
    else
        QCOMPARE(result, WorkbookResult::Written);
    // Every value once and rising; the lines alone take it through most of the way.
    QVERIFY2(percents.size() > 50, qPrintable(QString::number(percents.size())));
    QCOMPARE(percents.first(), 0);
    // adjacent_find with greater_equal finds a value not above the one before it; finding none
    // means the values strictly rise, so none repeats.
    QVERIFY(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<int>()) == percents.end());
    // 100 is reported only when the workbook was saved; a failed save stops short of it.
    QCOMPARE(percents.contains(100), !saveFails);
    QVERIFY(percents.last() <= 100);

    if (saveFails)
        return;
    const QJsonArray sheets =
        runPythonJson(inspectLargeWorkbookScript, {name, QStringLiteral("0")}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 1);
    const QJsonArray rows = sheets.at(0).toObject().value(QStringLiteral("rows")).toArray();
    // 5001 rows: the header and the 5000 readings, the last with 5000 seconds.
    QCOMPARE(rows.size(), 5001);
    QCOMPARE(toStringList(rows.at(0)), headerRow);
    QCOMPARE(toStringList(rows.at(5000)), (QStringList{"s:2023-04-05 17:03:09.042", "n:5000", "n:293.15"}));
}

namespace {

// The child's part of timeStampsUseAsciiDigitsWhateverTheLocale: prints how its locale formats the year,
// then records one reading.
int writeRecordingInThisLocale(const QString &path)
{
    // The year is printed through the same date formatting so that the parent can see which digits
    // this locale uses.
    std::printf("%s\n", stamp.toString(QStringLiteral("yyyy")).toUtf8().constData());
    // The exit code tells the parent whether the append succeeded: 0 on success, 1 on failure.
    return appendRecording(path, stamp, 0.5, 293.15) ? 0 : 1;
}

} // namespace

// A main of its own instead of QTEST_MAIN, so that the binary can also serve as the locale test's
// child.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Only exactly "--write-recording <path>" selects the child's part; any other arguments go to
    // Qt Test.
    if (argc == 3 && qstrcmp(argv[1], "--write-recording") == 0)
        return writeRecordingInThisLocale(QString::fromLocal8Bit(argv[2]));
    TestRecording test;
    // Records this source's folder so that QFINDTESTDATA can find test data relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recording.moc"
