// thermavik-report as a lab uses it: the page of a recording a real simulator made, read back with pdftotext and
// compared figure by figure with thermavik-cli report --json on the same file and range, its plot rendered and
// looked at pixel by pixel, its fonts embedded, its long lists cut at 50 with the rest counted; files it cannot
// read, and a machine without a display.
#include "childprocess.h"
#include "cliprocess.h"
#include "recordinglines.h"
#include "reportpdf.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

namespace {

constexpr int recordTimeoutMs = 60000;

// The environment of a machine without a display: no X, no Wayland, no platform chosen.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

// A CSV recording from 2026-12-13 09:00 local time.
bool writeCsv(const QString &path, const QVector<QPair<double, double>> &readings)
{
    return writeCsvRecording(path, readings, QDateTime(QDate(2026, 12, 13), QTime(9, 0)));
}

// The red of the plot's line, also where it is blended with the white page at its edges.
bool isCurve(QRgb colour)
{
    return qRed(colour) > 180 && qGreen(colour) < 120 && qBlue(colour) < 120 &&
           std::abs(qGreen(colour) - qBlue(colour)) < 30;
}

bool curveNear(const QImage &page, QPointF pos, int radius)
{
    for (int dx = -radius; dx <= radius; ++dx) {
        for (int dy = -radius; dy <= radius; ++dy) {
            const QPoint pixel(qRound(pos.x()) + dx, qRound(pos.y()) + dy);
            if (page.rect().contains(pixel) && isCurve(page.pixel(pixel)))
                return true;
        }
    }
    return false;
}

// Pixels of a colour in a row band of the page.
int pixelsInRows(const QImage &page, int fromY, int toY, const std::function<bool(QRgb)> &colour)
{
    int count = 0;
    for (int y = qMax(0, fromY); y <= qMin(page.height() - 1, toY); ++y) {
        for (int x = 0; x < page.width(); ++x)
            count += colour(page.pixel(x, y)) ? 1 : 0;
    }
    return count;
}

} // namespace

class TestReportPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pageAgreesWithTheTool_data();
    void pageAgreesWithTheTool();
    void plotHoldsTheCurve();
    void longListsAreCutAndCounted();
    void unreadableRecordingExitsOne_data();
    void unreadableRecordingExitsOne();
    void needsNoDisplay();
    void usageErrors_data();
    void usageErrors();

private:
    QString path(const QString &name) const { return workDir.filePath(name); }

    QTemporaryDir workDir;
    QString recorded;
    QStringList sentReadings;
};

// A recording made by the tool from a real simulator, cooling through both limits, with the simulator stopped
// for a while halfway: readings missing, as a lab's cable pulled for a moment leaves them.
void TestReportPage::initTestCase()
{
    QVERIFY(workDir.isValid());
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
    SimulatorProcess simulator;
    QString error;
    QVERIFY2(simulator.start(path(QStringLiteral("trace.txt")),
                             {"--period", "100", "--start-temperature", "284", "--base-temperature", "274",
                              "--time-constant", "3", "--noise", "0.02"},
                             &error),
             qPrintable(error));
    const QString folder = path(QStringLiteral("records")) + QLatin1Char('/');
    const std::unique_ptr<QProcess> record =
        startCli({"record", simulator.portPath(), "--output", folder, "--count", "90", "--quiet"});
    recorded = folder + QStringLiteral("SIM00001.csv");
    QVERIFY(QTest::qWaitFor([this] { return recordingRows(recorded).size() >= 40; }, recordTimeoutMs));
    const qint64 pid = simulator.process().processId();
    QVERIFY(stopProcess(pid, 5000));
    QTest::qWait(1500);
    QCOMPARE(::kill(pid, SIGCONT), 0);
    const CliResult result = finishCli(*record, recordTimeoutMs);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QStringList kelvins = kelvinsOf(recordingRows(recorded));
    QCOMPARE(kelvins.size(), 90);
    // The file holds what the instrument sent.
    QVERIFY(runIn(kelvins, simulator.sentReadings()) >= 0);
}

void TestReportPage::pageAgreesWithTheTool_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("title");
    QTest::newRow("the whole recording with both limits")
        << QStringList{"--high", "8C", "--low", "276", "--delay", "0.3", "--hysteresis", "0.05"} << QString();
    QTest::newRow("a stretch by seconds, another ΔH")
        << QStringList{"--low", "276", "--from", "2.5", "--to", "8", "--delta-h", "60"} << QString();
    QTest::newRow("no limits, a title") << QStringList() << QStringLiteral("Cold room 3, week 50");
}

void TestReportPage::pageAgreesWithTheTool()
{
    QFETCH(QStringList, options);
    QFETCH(QString, title);
    const QString pdf = path(QStringLiteral("report.pdf"));
    QFile::remove(pdf);
    QStringList arguments = QStringList{recorded, "--pdf", pdf} + options;
    if (!title.isEmpty())
        arguments << "--title" << title;
    const CliResult made = runReportTool(arguments, withoutDisplay());
    QVERIFY2(made.exitCode == 0, made.err.constData());
    const CliResult json = runCli(QStringList{"report", recorded, "--json"} + options);
    QCOMPARE(json.exitCode, 0);
    const QJsonObject expected = jsonLine(json.lines().value(0));
    // The fixture shows what it is for: a gap, and with limits an excursion.
    QVERIFY(expected.value("gaps").toObject().value("count").toInt() >= 1);
    if (options.contains("--low"))
        QVERIFY(!expected.value("excursions").toArray().isEmpty());

    const QString text = pdfText(pdf);
    const QString difference = reportPageDifference(text, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference + QStringLiteral("\n") + text));
    // The title, the instrument the folder recording named the file by, the range.
    QCOMPARE(text.section(QLatin1Char('\n'), 0, 0).trimmed(), title.isEmpty() ? QStringLiteral("SIM00001.csv") : title);
    QVERIFY(text.contains(QStringLiteral("Instrument serial number SIM00001")));
    QVERIFY(text.contains(options.contains("--from") ? QStringLiteral("Range from 2.500 s to 8.000 s")
                                                     : QStringLiteral("The whole recording")));
    // The weighting of the mean kinetic temperature stands on the page.
    QVERIFY(text.contains(QStringLiteral("so the gaps are left out")));
    // Which file: its size and SHA-256 as others compute them.
    QCOMPARE(pageFigure(text, QStringLiteral("Size")), QStringLiteral("%1 bytes").arg(QFileInfo(recorded).size()));
    const QString digest = sha256sum(recorded);
    QCOMPARE(digest.size(), 64);
    QCOMPARE(pageFigure(text, QStringLiteral("SHA-256")), digest);
    QVERIFY(pageFigure(text, QStringLiteral("Made")).endsWith(QStringLiteral("by thermavik-report 1.8")));
    // Every font is embedded, so the page looks the same wherever it is opened.
    const QStringList fonts = pdfFonts(pdf);
    QVERIFY(!fonts.isEmpty());
    for (const QString &font : fonts)
        QVERIFY2(font.endsWith(QStringLiteral(" yes")), qPrintable(font));
}

// A triangle from 280 K up to 290 K and back, a reading a second, with a minute missing on the way up and limits
// at 288 K and 281 K: on the rendered page every reading is on the red line, the line breaks over the gap, which
// is shaded, and the limits are lines at their temperatures.
void TestReportPage::plotHoldsTheCurve()
{
    QVector<QPair<double, double>> readings;
    for (int i = 0; i <= 600; ++i) {
        if (i >= 200 && i < 260)
            continue;
        readings.append({double(i), 280.0 + 10.0 * (1.0 - std::abs(i - 300) / 300.0)});
    }
    const QString file = path(QStringLiteral("triangle.csv"));
    QVERIFY(writeCsv(file, readings));
    const QString pdf = path(QStringLiteral("triangle.pdf"));
    const CliResult made = runReportTool({file, "--pdf", pdf, "--high", "288", "--low", "281"}, withoutDisplay());
    QVERIFY2(made.exitCode == 0, made.err.constData());
    const QImage page = pdfPage(pdf, 1, 100);
    QVERIFY(!page.isNull());

    // The line's extent gives the plot's scales: its ends are the first and the last reading (280 K), its top
    // the peak (290 K).
    int left = page.width();
    int right = -1;
    int top = page.height();
    int bottom = -1;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            if (isCurve(page.pixel(x, y))) {
                left = qMin(left, x);
                right = qMax(right, x);
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    }
    // Most of the page's width, the upper half of the page.
    QVERIFY2(right - left > page.width() / 2 && bottom - top > 100 && bottom < page.height() / 2,
             qPrintable(QStringLiteral("%1,%2 to %3,%4").arg(left).arg(top).arg(right).arg(bottom)));
    const auto at = [&](double seconds, double kelvin) {
        return QPointF(left + seconds / 600.0 * (right - left), bottom - (kelvin - 280.0) / 10.0 * (bottom - top));
    };
    for (const auto &[seconds, kelvin] : readings)
        QVERIFY2(curveNear(page, at(seconds, kelvin), 2), qPrintable(QStringLiteral("no line at %1 s").arg(seconds)));
    // Broken where readings are missing: nothing on the way from the last reading before to the first after.
    const QPointF middle = (at(199, 286.633) + at(260, 288.667)) / 2.0;
    QVERIFY(!curveNear(page, middle, 1));
    // The gap is shaded: grey above and below the line in its columns, white beside it.
    const QRgb shade = page.pixel(qRound(middle.x()), qRound(middle.y()) + 20);
    QVERIFY2(qRed(shade) == qGreen(shade) && qGreen(shade) == qBlue(shade) && qRed(shade) > 180 && qRed(shade) < 245,
             qPrintable(QString::number(shade, 16)));
    QCOMPARE(page.pixel(qRound(at(100, 283.0).x()), qRound(middle.y()) + 20), qRgb(255, 255, 255));
    // The limits: orange at 288 K, blue at 281 K, dashed across the plot.
    const auto orange = [](QRgb c) { return qRed(c) > 150 && qGreen(c) > 50 && qGreen(c) < 140 && qBlue(c) < 60; };
    const auto blue = [](QRgb c) { return qBlue(c) > 150 && qRed(c) < 60 && qGreen(c) < 140; };
    const int high = qRound(at(0, 288.0).y());
    const int low = qRound(at(0, 281.0).y());
    QVERIFY(pixelsInRows(page, high - 1, high + 1, orange) > (right - left) / 3);
    QVERIFY(pixelsInRows(page, low - 1, low + 1, blue) > (right - left) / 3);
    QCOMPARE(pixelsInRows(page, (high + low) / 2 - 1, (high + low) / 2 + 1, orange), 0);
}

// Sixty gaps and as many excursions, each a minute long: the tables hold the first 50 of each and count the
// rest, over pages numbered "of" their number.
void TestReportPage::longListsAreCutAndCounted()
{
    QVector<QPair<double, double>> readings;
    double seconds = 0.0;
    for (int block = 0; block < 61; ++block) {
        for (int i = 0; i < 120; ++i, seconds += 1.0)
            readings.append({seconds, i < 60 ? 275.0 + 0.001 * block : 282.0});
        // Ten seconds missing before the next block.
        seconds += 10.0;
    }
    const QString file = path(QStringLiteral("blocks.csv"));
    QVERIFY(writeCsv(file, readings));
    const QString pdf = path(QStringLiteral("blocks.pdf"));
    const QStringList limits = {"--high", "281"};
    const CliResult made = runReportTool(QStringList{file, "--pdf", pdf} + limits, withoutDisplay());
    QVERIFY2(made.exitCode == 0, made.err.constData());
    const CliResult json = runCli(QStringList{"report", file, "--json"} + limits);
    const QJsonObject expected = jsonLine(json.lines().value(0));
    QCOMPARE(expected.value("gaps").toObject().value("count").toInt(), 60);
    QCOMPARE(expected.value("excursions").toArray().size(), 61);

    const QString text = pdfText(pdf);
    const QString difference = reportPageDifference(text, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(text.contains(QStringLiteral("… and 10 more gaps, not listed.")));
    QVERIFY(text.contains(QStringLiteral("… and 11 more excursions, not listed.")));
    const int pages = pdfPageCount(pdf);
    QVERIFY(pages >= 2);
    for (int page = 1; page <= pages; ++page)
        QVERIFY(text.contains(QStringLiteral("Page %1 of %2").arg(page).arg(pages)));
    // Under a megabyte, with the fonts it needs.
    QVERIFY(QFileInfo(pdf).size() < 1024 * 1024);
}

void TestReportPage::unreadableRecordingExitsOne_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "missing.csv" << QByteArray() << "Cannot open";
    QTest::newRow("a folder") << "folder.csv" << QByteArray() << "Cannot";
    QTest::newRow("no readings") << "empty.csv"
                                 << QByteArray("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n")
                                 << "holds no readings";
    QTest::newRow("a workbook that is none") << "broken.xlsx" << QByteArray("PK\3\4 not a zip") << "";
}

void TestReportPage::unreadableRecordingExitsOne()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    const QString file = path(name);
    if (name.startsWith(QLatin1String("folder")))
        QVERIFY(QDir().mkpath(file));
    else if (!content.isEmpty())
        QVERIFY(writeFile(file, content));
    // A report made before stays as it was.
    const QString pdf = path(QStringLiteral("kept.pdf"));
    QVERIFY(writeFile(pdf, "an earlier report"));
    const CliResult result = runReportTool({file, "--pdf", pdf}, withoutDisplay());
    QCOMPARE(result.exitCode, 1);
    const QString err = QString::fromUtf8(result.err);
    QVERIFY2(err.contains(QStringLiteral("thermavik-report: %1: ").arg(file)) && err.contains(reason), qPrintable(err));
    QCOMPARE(readFile(pdf), QByteArray("an earlier report"));

    // A PDF that cannot be written is named.
    const QString good = path(QStringLiteral("good.csv"));
    QVERIFY(writeCsv(good, {{0.0, 290.0}, {1.0, 291.0}}));
    const QString nowhere = path(QStringLiteral("no-such-folder/report.pdf"));
    const CliResult unwritten = runReportTool({good, "--pdf", nowhere}, withoutDisplay());
    QCOMPARE(unwritten.exitCode, 1);
    QVERIFY2(unwritten.err.contains(QStringLiteral("Cannot write %1").arg(nowhere).toUtf8()),
             unwritten.err.constData());
}

// A display named that does not exist: a program that wanted one would fail; the report draws offscreen.
void TestReportPage::needsNoDisplay()
{
    QProcessEnvironment environment = withoutDisplay();
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
    const QString file = path(QStringLiteral("short.csv"));
    QVERIFY(writeCsv(file, {{0.0, 293.15}, {1.0, 293.25}, {2.0, 293.05}}));
    const QString pdf = path(QStringLiteral("short.pdf"));
    const CliResult made = runReportTool({file, "--pdf", pdf}, environment);
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QCOMPARE(pdfPageCount(pdf), 1);
    QCOMPARE(pageFigure(pdfText(pdf), QStringLiteral("Readings")), QStringLiteral("3"));
}

void TestReportPage::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no file") << QStringList{"--pdf", "out.pdf"} << "no recording given";
    QTest::newRow("no PDF") << QStringList{"run.csv"} << "--pdf OUT.pdf is required";
    QTest::newRow("two files") << QStringList{"a.csv", "b.csv", "--pdf", "out.pdf"} << "one recording at a time";
    QTest::newRow("no temperature") << QStringList{"run.csv", "--pdf", "out.pdf", "--high", "warm"}
                                    << "--high warm is no temperature";
    QTest::newRow("backwards range") << QStringList{"run.csv", "--pdf", "out.pdf", "--from", "60", "--to", "10"}
                                     << "--to must come after --from";
    QTest::newRow("unknown option") << QStringList{"run.csv", "--pdf", "out.pdf", "--json"} << "Unknown option 'json'";
}

void TestReportPage::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const CliResult result = runReportTool(arguments, withoutDisplay());
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(QStringLiteral("thermavik-report: %1").arg(message).toUtf8()), result.err.constData());
    QVERIFY(!QFileInfo::exists(QStringLiteral("out.pdf")));
}

QTEST_GUILESS_MAIN(TestReportPage)
#include "tst_report_page.moc"
