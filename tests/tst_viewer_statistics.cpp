// The recording viewer's statistics panel and its report page: the figures follow the view as the user zooms
// and resets it and equal thermavik-cli report --json for the range shown; limits typed in the panel are drawn
// on the plot and counted; "Export report..." writes the page of the view, read back with pdftotext.
#include "cliprocess.h"
#include "modaldialog.h"
#include "plot-interaction.h"
#include "recording-viewer.h"
#include "recordinglines.h"
#include "report-output.h"
#include "reportpdf.h"
#include "statistics-panel.h"
#include "testfiles.h"
#include "testsettings.h"
#include "viewerread.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_scale_div.h>
#include <qwt_scale_map.h>

#include <cmath>

namespace {

constexpr int waitMs = 30000;

// Two hours of readings every 2 s, a slow wave through 275..285 K, with two stretches missing.
QVector<QPair<double, double>> waveReadings()
{
    QVector<QPair<double, double>> readings;
    for (int i = 0; i < 3600; ++i) {
        if ((i >= 900 && i < 960) || (i >= 2500 && i < 2510))
            continue;
        readings.append({2.0 * i, 280.0 + 5.0 * std::sin(i / 300.0) + 0.05 * std::sin(i * 1.3)});
    }
    return readings;
}

// The panel's figures as the user reads them: the text beside a label.
QString shown(StatisticsPanel *panel, const QString &label)
{
    for (QLabel *value : panel->findChildren<QLabel *>(QStringLiteral("figureValue"))) {
        if (value->accessibleName() == label && value->isVisible())
            return value->text();
    }
    return QString();
}

// The items a list shows: "Gap 1", "Gap 2", ...
int listed(StatisticsPanel *panel, const QString &item)
{
    int count = 0;
    while (!shown(panel, QStringLiteral("%1 %2").arg(item).arg(count + 1)).isEmpty())
        ++count;
    return count;
}

bool figuresShown(RecordingViewer &viewer)
{
    return QTest::qWaitFor([&viewer] { return !viewer.isWorkingOutFigures(); }, waitMs);
}

// thermavik-cli report --json of the file for the panel's range, with options.
QJsonObject toolReport(const QString &file, StatisticsPanel *panel, const QStringList &options)
{
    QStringList arguments = QStringList{"report", file, "--json"} + options;
    const RecordingRange &range = panel->range();
    if (range.from)
        arguments << "--from" << range.from->text;
    if (range.to)
        arguments << "--to" << range.to->text;
    const CliResult result = runCli(arguments);
    return result.exitCode == 0 ? jsonLine(result.lines().value(0)) : QJsonObject();
}

QString panelDifference(StatisticsPanel *panel, const QJsonObject &json)
{
    if (json.isEmpty())
        return QStringLiteral("the tool gave no report");
    return figuresDifference([panel](const QString &label) { return shown(panel, label); }, json);
}

// Zooms in with the wheel around the middle until the view shows less than share of the recording, however wide
// the automatic view was made; false when it will not.
bool zoomTo(RecordingViewer &viewer, double share)
{
    const double spanMs = waveReadings().last().first * 1000.0;
    QWidget *canvas = viewer.plot()->canvas();
    const QPoint center = canvas->rect().center();
    for (int steps = 0; viewer.plot()->axisScaleDiv(QwtPlot::xBottom).interval().width() > share * spanMs; ++steps) {
        if (steps == 20)
            return false;
        QWheelEvent wheel(center, canvas->mapToGlobal(center), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas, &wheel);
    }
    return true;
}

void typeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Pixels of the limit lines' colours in the rows around y of the painted canvas.
int limitPixels(const QImage &canvas, int y, bool high)
{
    int count = 0;
    for (int row = qMax(0, y - 1); row <= qMin(canvas.height() - 1, y + 1); ++row) {
        for (int x = 0; x < canvas.width(); ++x) {
            const QColor c = canvas.pixelColor(x, row);
            count += high ? (c.red() > 150 && c.green() > 50 && c.green() < 140 && c.blue() < 60)
                          : (c.blue() > 150 && c.red() < 60 && c.green() < 140);
        }
    }
    return count;
}

} // namespace

class TestViewerStatistics : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void figuresFollowTheView();
    void limitsAreDrawnAndCounted();
    void exportWritesThePageOfTheView();
    void exportThatFailsSaysSo();

private:
    QString path(const QString &name) const { return dir->filePath(name); }
    // The wave written and shown in a viewer, its figures worked out.
    bool showWave(RecordingViewer &viewer);

    std::unique_ptr<QTemporaryDir> dir;
    QString file;
};

void TestViewerStatistics::init()
{
    isolateSettings();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    file = path(QStringLiteral("SIM00007.csv"));
}

bool TestViewerStatistics::showWave(RecordingViewer &viewer)
{
    if (!writeCsvRecording(file, waveReadings(), QDateTime(QDate(2026, 12, 13), QTime(9, 0))) ||
        !readInViewer(viewer, file))
        return false;
    viewer.show();
    return QTest::qWaitForWindowExposed(&viewer) && figuresShown(viewer);
}

void TestViewerStatistics::figuresFollowTheView()
{
    RecordingViewer viewer;
    QVERIFY(showWave(viewer));
    StatisticsPanel *panel = viewer.statisticsPanel();
    auto *rangeLabel = panel->findChild<QLabel *>(QStringLiteral("statisticsRangeLabel"));
    QCOMPARE(rangeLabel->text(), QStringLiteral("The whole recording"));
    QVERIFY(panel->range().isWhole());
    QString difference = panelDifference(panel, toolReport(file, panel, {}));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(shown(panel, QStringLiteral("Readings")), QString::number(waveReadings().size()));
    // Both gaps listed beneath their count.
    QCOMPARE(listed(panel, QStringLiteral("Gap")), 2);
    const QString whole = shown(panel, QStringLiteral("Mean"));

    // Zoomed in around the middle, then further: each view its own figures, the tool's for that range.
    int readingsBefore = waveReadings().size();
    for (const double share : {0.7, 0.3}) {
        QVERIFY(zoomTo(viewer, share));
        QVERIFY(viewer.interaction()->isViewMoved());
        QVERIFY(figuresShown(viewer));
        QVERIFY(!panel->range().isWhole());
        QVERIFY2(rangeLabel->text().startsWith(QStringLiteral("The view, from ")), qPrintable(rangeLabel->text()));
        const int readings = shown(panel, QStringLiteral("Readings")).toInt();
        QVERIFY2(readings > 0 && readings < readingsBefore, qPrintable(QString::number(readings)));
        readingsBefore = readings;
        difference = panelDifference(panel, toolReport(file, panel, {}));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        // The range is the view's: its first and last readings lie within the time axis shown.
        const QwtInterval axis = viewer.plot()->axisScaleDiv(QwtPlot::xBottom).interval();
        QVERIFY(axis.contains(double(panel->range().from->msecsSinceEpoch)));
        QVERIFY(axis.contains(double(panel->range().to->msecsSinceEpoch - 1)));
    }
    QVERIFY(shown(panel, QStringLiteral("Mean")) != whole);

    // Back to the automatic view: the whole recording again.
    viewer.interaction()->resetView();
    QVERIFY(figuresShown(viewer));
    QVERIFY(panel->range().isWhole());
    QCOMPARE(shown(panel, QStringLiteral("Mean")), whole);
}

void TestViewerStatistics::limitsAreDrawnAndCounted()
{
    RecordingViewer viewer;
    QVERIFY(showWave(viewer));
    StatisticsPanel *panel = viewer.statisticsPanel();
    auto *high = panel->findChild<QLineEdit *>(QStringLiteral("highLimitEdit"));
    auto *low = panel->findChild<QLineEdit *>(QStringLiteral("lowLimitEdit"));
    typeInto(high, QStringLiteral("10C"));
    typeInto(low, QStringLiteral("276"));
    QVERIFY(figuresShown(viewer));
    const QJsonObject expected = toolReport(file, panel, {"--high", "10C", "--low", "276"});
    QVERIFY(!expected.value("excursions").toArray().isEmpty());
    const QString difference = panelDifference(panel, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(listed(panel, QStringLiteral("Excursion")), expected.value("excursions").toArray().size());

    // Drawn where they are, dashed across the canvas.
    const QwtScaleMap map = viewer.plot()->canvasMap(QwtPlot::yLeft);
    QImage canvas = viewer.plot()->canvas()->grab().toImage();
    const int highRow = qRound(map.transform(283.15));
    const int lowRow = qRound(map.transform(276.0));
    QVERIFY(limitPixels(canvas, highRow, true) > canvas.width() / 4);
    QVERIFY(limitPixels(canvas, lowRow, false) > canvas.width() / 4);

    // A limit that is no temperature: said beside the fields, not drawn, and no report is made with it.
    typeInto(high, QStringLiteral("warm"));
    auto *problem = panel->findChild<QLabel *>(QStringLiteral("statisticsProblemLabel"));
    QVERIFY(problem->isVisible());
    QVERIFY2(problem->text().startsWith(QStringLiteral("High limit: \"warm\" is no temperature")),
             qPrintable(problem->text()));
    QVERIFY(figuresShown(viewer));
    canvas = viewer.plot()->canvas()->grab().toImage();
    QCOMPARE(limitPixels(canvas, highRow, true), 0);
    QString told;
    answerNextModal([&told](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        told = box ? box->text() : QStringLiteral("not a message box");
        QTest::keyClick(modal, Qt::Key_Return);
    });
    viewer.findChild<QAction *>(QStringLiteral("actionExportReport"))->trigger();
    QTRY_VERIFY(!told.isEmpty());
    QVERIFY2(told.startsWith(QStringLiteral("High limit: \"warm\" is no temperature")), qPrintable(told));
}

void TestViewerStatistics::exportWritesThePageOfTheView()
{
    RecordingViewer viewer;
    QVERIFY(showWave(viewer));
    StatisticsPanel *panel = viewer.statisticsPanel();
    typeInto(panel->findChild<QLineEdit *>(QStringLiteral("lowLimitEdit")), QStringLiteral("277.5"));
    typeInto(panel->findChild<QLineEdit *>(QStringLiteral("reportTitleEdit")), QStringLiteral("Freezer B, morning"));
    QVERIFY(zoomTo(viewer, 0.7));
    QVERIFY(figuresShown(viewer));
    QVERIFY(!panel->range().isWhole());

    const QString pdf = path(QStringLiteral("morning.pdf"));
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(pdf, seen);
    viewer.findChild<QAction *>(QStringLiteral("actionExportReport"))->trigger();
    QTRY_VERIFY(seen->shown);
    QCOMPARE(seen->directory, QFileInfo(file).absolutePath());
    QCOMPARE(seen->acceptMode, QFileDialog::AcceptSave);
    QVERIFY(seen->nameFilters.join(QString()).contains(QStringLiteral("*.pdf")));
    QVERIFY(QTest::qWaitFor([&] { return !viewer.isExporting() && QFileInfo::exists(pdf); }, waitMs));
    QCOMPARE(viewer.statusBar()->currentMessage(), QStringLiteral("Report saved: %1").arg(pdf));

    const QString text = pdfText(pdf);
    const QJsonObject expected = toolReport(file, panel, {"--low", "277.5"});
    QVERIFY(expected.value("readings").toInt() < waveReadings().size());
    const QString difference = reportPageDifference(text, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference + QStringLiteral("\n") + text));
    QCOMPARE(text.section(QLatin1Char('\n'), 0, 0).trimmed(), QStringLiteral("Freezer B, morning"));
    QVERIFY(text.contains(QStringLiteral("Instrument serial number SIM00007")));
    QVERIFY(
        text.contains(QStringLiteral("Range from %1").arg(recordingStampText(panel->range().from->msecsSinceEpoch))));
    QCOMPARE(pageFigure(text, QStringLiteral("SHA-256")), sha256sum(file));
    QVERIFY(pageFigure(text, QStringLiteral("Made")).endsWith(QStringLiteral("by thermavik 1.8")));
}

void TestViewerStatistics::exportThatFailsSaysSo()
{
    RecordingViewer viewer;
    QVERIFY(showWave(viewer));
    const QString nowhere = path(QStringLiteral("gone/report.pdf"));
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(nowhere, seen);
    viewer.findChild<QAction *>(QStringLiteral("actionExportReport"))->trigger();
    QTRY_VERIFY(seen->shown);
    QString told;
    answerNextModal(
        [&told](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            told = box ? box->text() : QStringLiteral("not a message box");
            QTest::keyClick(modal, Qt::Key_Return);
        },
        waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty(), waitMs);
    QVERIFY2(told.startsWith(QStringLiteral("The report was not saved. Cannot write %1").arg(nowhere)),
             qPrintable(told));
    QVERIFY(!QFileInfo::exists(nowhere));
    QVERIFY(!viewer.statusBar()->currentMessage().startsWith(QStringLiteral("Report saved")));
}

QTEST_MAIN(TestViewerStatistics)
#include "tst_viewer_statistics.moc"
