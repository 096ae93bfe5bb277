// The recording viewer: opened from the Tools menu on files the window recorded, the readings and skipped
// lines it shows, following a recording that goes on, and the per-column reduction it draws with.
#include "mainwindow.h"
#include "plot-interaction.h"
#include "recording-viewer.h"
#include "recording.h"
#include "reduced-curve.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "viewerread.h"
#include "zoneswitch.h"

#include <QAction>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_date_scale_draw.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_div.h>
#include <qwt_scale_map.h>

namespace {

// Returns the plot's curve only when exactly one is attached, and null when there are none or
// several. Several tests dereference the result without checking it.
QwtPlotCurve *curveOf(RecordingViewer *viewer)
{
    const QwtPlotItemList curves = viewer->plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    return curves.size() == 1 ? static_cast<QwtPlotCurve *>(curves.first()) : nullptr;
}

// Copies the curve's points in their stored order, so tests can compare them with what was
// recorded.
QVector<QPointF> samples(QwtPlotCurve *curve)
{
    QVector<QPointF> points;
    for (size_t i = 0; i < curve->dataSize(); ++i)
        points << curve->sample(i);
    return points;
}

// The count before a word of the status line, such as "readings" or "lines skipped"; 0 when it is not there.
int statusCount(RecordingViewer *viewer, const QString &what)
{
    // The word goes into the pattern unescaped, and only the first match counts: for a status
    // reading "4 readings from …", passing "readings" gives 4.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("(\\d+) %1").arg(what)).match(viewer->statusText());
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Records readings through the window's own recording step (Start, readings, and Stop when asked).
QVector<QPointF> record(MainWindow &window, const QString &fileName, const QVector<double> &kelvins, bool stop)
{
    // Start is clicked only when the window is not already recording. A call during a running
    // recording therefore adds readings to the open file, and a call after Stop starts again on
    // the same file name.
    if (!window.recording) {
        window.ui->outputFileNameEdit->setText(fileName);
        QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
    }
    QVector<QPointF> expected;
    for (const double kelvin : kelvins) {
        // The clock is read before the reading is handed over, so each expected x is a lower bound
        // on the stamp the window writes.
        const QDateTime before = QDateTime::currentDateTime();
        window.temperatureChanged(kelvin);
        // The line's stamp is between these two, to the millisecond.
        expected << QPointF(double(before.toMSecsSinceEpoch()), kelvin);
    }
    // After Stop the test waits up to 10 s for Start to be enabled again. On timeout it returns an
    // empty list, which no non-empty recording can match in sameReadings.
    if (stop) {
        QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
        // A workbook is built beside the event loop; the controls come back when it is written.
        if (!QTest::qWaitFor([&window] { return window.ui->outputFileSaveStartButton->isEnabled(); }, 10000))
            return {};
    }
    return expected;
}

bool sameReadings(const QVector<QPointF> &shown, const QVector<QPointF> &recorded)
{
    if (shown.size() != recorded.size())
        return false;
    for (int i = 0; i < shown.size(); ++i) {
        // A stamp is taken right after the one noted before the reading: the same or a later millisecond.
        const double late = shown.at(i).x() - recorded.at(i).x();
        if (late < 0.0 || late > 1000.0 || shown.at(i).y() != recorded.at(i).y())
            return false;
    }
    return true;
}

// The action must exist and belong to the Tools menu before the menu path is used. A viewer that
// does not finish its first read yields null.
RecordingViewer *openThroughMenu(MainWindow &window, const QString &path)
{
    const QList<QAction *> tools = window.ui->menuTools->actions();
    auto *action = window.findChild<QAction *>(QStringLiteral("actionOpenRecording"));
    if (!action || !tools.contains(action))
        return nullptr;
    RecordingViewer *viewer = openViewerThroughMenu(window, path);
    return waitUntilRead(viewer) ? viewer : nullptr;
}

} // namespace

// Each private slot is a test function; a slot ending in _data fills the table of rows for the
// test of the same name.
class TestRecordingViewer : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before every test function, so settings stored by one test do not reach the
    // next.
    void init();

    void toolsMenuEntry();
    void showsRecording_data();
    void showsRecording();
    void followsRunningRecording();
    void zoomedViewStaysWhileFollowing();
    void unreadableFile();
    void recordingAcrossAnOffsetChange_data();
    void recordingAcrossAnOffsetChange();
    void shortRecordingHasATimeAxis_data();
    void shortRecordingHasATimeAxis();
    void reductionKeepsEveryColumnsExtremes_data();
    void reductionKeepsEveryColumnsExtremes();
};

void TestRecordingViewer::init()
{
    isolateSettings();
}

// The whole Tools menu is compared in order, so the entry must sit after the instrument console
// and before reconnect. Any action not found is null, and the list comparison fails.
void TestRecordingViewer::toolsMenuEntry()
{
    MainWindow window;
    auto *action = window.findChild<QAction *>(QStringLiteral("actionOpenRecording"));
    QVERIFY(action);
    QCOMPARE(action->text(), QStringLiteral("Open recording..."));
    auto *console = window.findChild<QAction *>(QStringLiteral("actionInstrumentConsole"));
    auto *reconnect = window.findChild<QAction *>(QStringLiteral("actionReconnect"));
    auto *alarmLimits = window.findChild<QAction *>(QStringLiteral("actionAlarmLimits"));
    auto *acknowledge = window.findChild<QAction *>(QStringLiteral("actionAcknowledge"));
    auto *alarmHistory = window.findChild<QAction *>(QStringLiteral("actionAlarmHistory"));
    QCOMPARE(window.ui->menuTools->actions(), (QList<QAction *>{window.ui->actionCheckForUpdates, console, action,
                                                                reconnect, alarmLimits, acknowledge, alarmHistory}));
}

// The last row picks a workbook's ".tmp" rather than the workbook, and expects the same readings
// to be shown.
void TestRecordingViewer::showsRecording_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("CSV") << "run.csv"
                         << "run.csv";
    QTest::newRow("tab-separated") << "run.txt"
                                   << "run.txt";
    QTest::newRow("workbook") << "run.xlsx"
                              << "run.xlsx";
    QTest::newRow("workbook's .tmp") << "run.xlsx"
                                     << "run.xlsx.tmp";
}

// Two recordings go into one file with three foreign lines between them: text, a blank line and a
// stamp with month 13. The viewer must show all four readings and count two lines skipped, so the
// blank line is not counted.
void TestRecordingViewer::showsRecording()
{
    QFETCH(QString, name);
    QFETCH(QString, chosen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MainWindow window;
    const QString fileName = dir.filePath(name);
    QVector<QPointF> expected = record(window, fileName, {293.15, 250.5, 200.25}, true);
    QVERIFY(appendFile(recordingFilePath(fileName), "not a reading\r\n\r\n2024-13-01 00:00:00.000\t1\t2\r\n"));
    expected += record(window, fileName, {150.125}, true);
    window.ui->outputFileNameEdit->clear();

    RecordingViewer *viewer = openThroughMenu(window, dir.filePath(chosen));
    QVERIFY(viewer);
    QCOMPARE(viewer->objectName(), QStringLiteral("recordingViewer"));
    QVERIFY(viewer->isWindow());
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    // The recording was stopped before opening, so the viewer starts without following.
    QVERIFY(!viewer->isFollowing());
    QwtPlotCurve *curve = curveOf(viewer);
    QVERIFY(curve);
    QVERIFY2(sameReadings(samples(curve), expected), qPrintable(viewer->statusText()));
    QCOMPARE(statusCount(viewer, QStringLiteral("readings")), 4);
    QCOMPARE(statusCount(viewer, QStringLiteral("lines skipped")), 2);

    // Real time on the time axis, the whole recording in the automatic view.
    QVERIFY(dynamic_cast<const QwtDateScaleDraw *>(viewer->plot()->axisScaleDraw(QwtPlot::xBottom)));
    const QwtInterval x = viewer->plot()->axisScaleDiv(QwtPlot::xBottom).interval();
    // The automatic x range must hold both the first and the fourth reading.
    QVERIFY(x.contains(curve->sample(0).x()) && x.contains(curve->sample(3).x()));
}

// The workbook recording is left running (stop is false) while its ".tmp" is opened, which makes
// the viewer follow it.
void TestRecordingViewer::followsRunningRecording()
{
    QTemporaryDir dir;
    MainWindow window;
    const QString fileName = dir.filePath(QStringLiteral("cooldown.xlsx"));
    QVector<QPointF> expected = record(window, fileName, {293.0, 280.0}, false);

    // The recording that runs is followed; a workbook's readings are in its ".tmp" until Stop.
    RecordingViewer *viewer = openThroughMenu(window, fileName + QStringLiteral(".tmp"));
    QVERIFY(viewer);
    QVERIFY(viewer->isFollowing());
    auto *follow = viewer->findChild<QAction *>(QStringLiteral("actionFollow"));
    QVERIFY(follow && follow->isChecked());
    QwtPlotCurve *curve = curveOf(viewer);
    QCOMPARE(curve->dataSize(), size_t(2));

    // The window is still recording, so record() skips Start and these three readings join the
    // same ".tmp".
    expected += record(window, fileName, {250.0, 220.0, 190.0}, false);
    QTRY_COMPARE(curve->dataSize(), size_t(5));
    QVERIFY(sameReadings(samples(curve), expected));
    QTRY_COMPARE(statusCount(viewer, QStringLiteral("readings")), 5);
    QVERIFY(viewer->statusText().endsWith(QStringLiteral("; following")));

    // Without Follow the picture stays as it is while the recording goes on.
    follow->trigger();
    QVERIFY(!viewer->isFollowing());
    record(window, fileName, {170.0}, true);
    // Three follow intervals would have been enough for a poll to pick up the reading written at
    // Stop. With following off, the curve must still hold five points.
    QTest::qWait(3 * RecordingViewer::followIntervalMs);
    QCOMPARE(curve->dataSize(), size_t(5));
    // Turning Follow back on reads what was written meanwhile: five points plus one.
    follow->trigger();
    QTRY_COMPARE(curve->dataSize(), size_t(6));
}

// Fifty readings a second apart fall from 300 K. A two-notch wheel turn at the canvas centre moves
// the view away from the automatic one. Ten more readings at 500–590 s and above 550 K land far
// outside that view, and following must not widen it. Only resetView brings the last one, 559 K,
// into range.
void TestRecordingViewer::zoomedViewStaysWhileFollowing()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("run.csv"));
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < 50; ++i)
        QVERIFY(appendRecording(fileName, start.addSecs(i), i, 300.0 - i));
    RecordingViewer viewer;
    QVERIFY(readInViewer(viewer, fileName));
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.setFollowing(true);

    QWidget *canvas = viewer.plot()->canvas();
    const QPoint center = canvas->rect().center();
    QWheelEvent wheel(center, canvas->mapToGlobal(center), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
    QVERIFY(viewer.interaction()->isViewMoved());
    const QwtInterval x = viewer.plot()->axisScaleDiv(QwtPlot::xBottom).interval();
    const QwtInterval y = viewer.plot()->axisScaleDiv(QwtPlot::yLeft).interval();

    for (int i = 50; i < 60; ++i)
        QVERIFY(appendRecording(fileName, start.addSecs(10 * i), i, 500.0 + i));
    QTRY_COMPARE(curveOf(&viewer)->dataSize(), size_t(60));
    QCOMPARE(viewer.plot()->axisScaleDiv(QwtPlot::xBottom).interval(), x);
    QCOMPARE(viewer.plot()->axisScaleDiv(QwtPlot::yLeft).interval(), y);

    viewer.interaction()->resetView();
    QVERIFY(viewer.plot()->axisScaleDiv(QwtPlot::yLeft).interval().contains(559.0));
}

// No file is ever written. For a workbook name the viewer reports that it cannot open the ".tmp",
// and keeps a curve with no points.
void TestRecordingViewer::unreadableFile()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("never.xlsx"));
    RecordingViewer viewer;
    QVERIFY(!viewer.openRecording(fileName));
    QVERIFY2(viewer.statusText().startsWith(QStringLiteral("Cannot open %1.tmp: ").arg(fileName)),
             qPrintable(viewer.statusText()));
    QCOMPARE(curveOf(&viewer)->dataSize(), size_t(0));
}

// Offsets are in seconds east of UTC: 20700 s is +05:45 and 23400 s is +06:30; the second row
// moves back from −02:30 to −03:30.
void TestRecordingViewer::recordingAcrossAnOffsetChange_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("forward, +05:45 to +06:30") << 20700 << 23400;
    QTest::newRow("back an hour, -02:30 to -03:30") << -9000 << -12600;
}

// The window records while the zone's offset changes, two seconds after the start: every stamp it writes is the
// local time of its reading by the zone's two offsets (computed apart from Qt), and the viewer shows each
// reading at its instant, in order, though the stamps jump, or repeat, at the change.
void TestRecordingViewer::recordingAcrossAnOffsetChange()
{
    QFETCH(int, before);
    QFETCH(int, after);
    // The switch is set two seconds ahead of now, so it falls within the recording.
    const ZoneSwitch zone(QDateTime::currentSecsSinceEpoch() + 2, before, after);
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("across.csv"));
    MainWindow window;
    window.ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(window.recording);
    // Each reading's instant lies between these two.
    QVector<qint64> from;
    QVector<qint64> to;
    const QVector<double> kelvins = {293.0, 290.0, 287.0, 284.0, 281.0, 278.0};
    for (int i = 0; i < kelvins.size(); ++i) {
        // Halfway through, the first three readings must have finished before the switch. The test
        // then waits for it, so three readings carry the old offset and three the new.
        if (i == kelvins.size() / 2) {
            QVERIFY2(to.last() < zone.switchMsecs(), "the first readings took until the switch");
            QVERIFY(
                QTest::qWaitFor([&zone] { return QDateTime::currentMSecsSinceEpoch() >= zone.switchMsecs(); }, 5000));
        }
        from << QDateTime::currentMSecsSinceEpoch();
        window.temperatureChanged(kelvins.at(i));
        to << QDateTime::currentMSecsSinceEpoch();
    }
    QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
    QVERIFY(!window.recording);

    // The header is dropped, and trimming removes the last line end so that no empty line is left.
    const QList<QByteArray> lines = readFile(fileName).trimmed().split('\n').mid(1);
    QCOMPARE(lines.size(), kelvins.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QString stamp = QString::fromUtf8(lines.at(i).split(';').first()).remove(QLatin1Char('"'));
        // Comparing the texts follows time order because from and to of one reading lie on the
        // same side of the switch. A stamp has to equal the zone's local text at some instant
        // between them.
        QVERIFY2(zone.localText(from.at(i)) <= stamp && stamp <= zone.localText(to.at(i)),
                 qPrintable(QStringLiteral("%1 written between %2 and %3")
                                .arg(stamp, zone.localText(from.at(i)), zone.localText(to.at(i)))));
    }

    RecordingViewer viewer;
    QVERIFY(readInViewer(viewer, fileName));
    const QVector<QPointF> shown = samples(curveOf(&viewer));
    QCOMPARE(shown.size(), kelvins.size());
    for (int i = 0; i < shown.size(); ++i) {
        // The file keeps milliseconds.
        QVERIFY2(qint64(shown.at(i).x()) >= from.at(i) && qint64(shown.at(i).x()) <= to.at(i),
                 qPrintable(QString::number(i)));
        QCOMPARE(shown.at(i).y(), kelvins.at(i));
    }
    // The wait for the switch may count as a gap, and so may a reading that a loaded machine held up (the
    // window syncs its file once a second), depending on how fast the readings around them came.
    const QString readingsText =
        QStringLiteral("6 readings from %1 to %2")
            .arg(zone.localText(qint64(shown.first().x())).left(19), zone.localText(qint64(shown.last().x())).left(19));
    // The status may add "; N gap(s), the longest …" with a one-digit N, depending on how the
    // readings were spaced.
    QVERIFY2(viewer.statusText() == readingsText ||
                 QRegularExpression(
                     QStringLiteral("^%1; \\d gaps?, the longest ").arg(QRegularExpression::escape(readingsText)))
                     .match(viewer.statusText())
                     .hasMatch(),
             qPrintable(viewer.statusText()));
}

// Starting at 59.980 s, a 27 ms or 300 ms span crosses into the next whole second, while the third
// row stays inside one second.
void TestRecordingViewer::shortRecordingHasATimeAxis_data()
{
    QTest::addColumn<QTime>("first");
    QTest::addColumn<int>("spanMs");
    QTest::newRow("27 ms across a whole second") << QTime(12, 0, 59, 980) << 27;
    QTest::newRow("300 ms across a whole second") << QTime(12, 0, 59, 980) << 300;
    QTest::newRow("27 ms within a second") << QTime(12, 0, 59, 100) << 27;
    QTest::newRow("1.5 s") << QTime(12, 0, 59, 980) << 1500;
}

// The automatic view takes in every reading, however short the recording and wherever it falls.
void TestRecordingViewer::shortRecordingHasATimeAxis()
{
    QFETCH(QTime, first);
    QFETCH(int, spanMs);
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("short.csv"));
    // Without a zone argument the stamps are in local time.
    const QDateTime start(QDate(2026, 12, 13), first);
    QVERIFY(appendRecording(fileName, start, 0.0, 4.2));
    QVERIFY(appendRecording(fileName, start.addMSecs(spanMs), spanMs / 1000.0, 4.3));
    RecordingViewer viewer;
    QVERIFY(readInViewer(viewer, fileName));
    const QVector<QPointF> shown = samples(curveOf(&viewer));
    QCOMPARE(shown.size(), 2);
    const QwtInterval x = viewer.plot()->axisScaleDiv(QwtPlot::xBottom).interval();
    // The view must be narrower than four times the span plus a second: under 1108 ms for 27 ms,
    // under 7000 ms for 1.5 s.
    QVERIFY2(x.contains(shown.first().x()) && x.contains(shown.last().x()) && x.width() < 4.0 * spanMs + 1000.0,
             qPrintable(QStringLiteral("%1 to %2").arg(x.minValue(), 0, 'f', 0).arg(x.maxValue(), 0, 'f', 0)));
}

// The zoomed row shows about a hundredth of the points, around 1000, across 300 columns.
void TestRecordingViewer::reductionKeepsEveryColumnsExtremes_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::newRow("many points per column") << 100000 << 0.0 << 1.0;
    QTest::newRow("fewer points than columns") << 150 << 0.0 << 1.0;
    QTest::newRow("zoomed in") << 100000 << 0.4 << 0.41;
}

// Against a plain per-column scan of the same points: every column of the canvas shows the lowest and the
// highest point that falls into it, the line starts and ends where the data does, and no column gets
// more than four points.
void TestRecordingViewer::reductionKeepsEveryColumnsExtremes()
{
    QFETCH(int, count);
    QFETCH(double, from);
    QFETCH(double, to);
    // A fixed seed makes every run draw the same points.
    QRandomGenerator random(11);
    QVector<double> x(count);
    QVector<double> y(count);
    double value = 100.0;
    for (int i = 0; i < count; ++i) {
        // The jitter stays below half a step, so x strictly increases: point i lies in [i/count,
        // (i+0.5)/count).
        x[i] = (i + random.generateDouble() * 0.5) / count;
        value += random.generateDouble() - 0.5;
        y[i] = value;
    }
    QwtScaleMap xMap;
    xMap.setPaintInterval(0.0, 300.0);
    xMap.setScaleInterval(from, to);
    QwtScaleMap yMap;
    // The y paint interval runs from 200 down to 0, as screen rows grow downwards.
    yMap.setPaintInterval(200.0, 0.0);
    yMap.setScaleInterval(0.0, 200.0);

    const QPolygonF line = reducedPolyline(x.constData(), y.constData(), count, xMap, yMap);
    // When zoomed, the first and last points map far off the 300-pixel canvas. The reduced line
    // must still start and end on them.
    QCOMPARE(line.first(), QPointF(xMap.transform(x.first()), yMap.transform(y.first())));
    QCOMPARE(line.last(), QPointF(xMap.transform(x.last()), yMap.transform(y.last())));

    // The expected extremes cover every point, including columns off the canvas, so the reduction
    // may drop no point's column, even outside the view.
    QMap<qint64, QPair<double, double>> expected;
    for (int i = 0; i < count; ++i) {
        // Pixel columns are floors of the mapped x, and left of the canvas they are negative.
        const qint64 column = qint64(std::floor(xMap.transform(x[i])));
        const double pixel = yMap.transform(y[i]);
        auto it = expected.find(column);
        if (it == expected.end())
            expected.insert(column, {pixel, pixel});
        else
            *it = {qMin(it->first, pixel), qMax(it->second, pixel)};
    }
    QMap<qint64, QPair<double, double>> drawn;
    QMap<qint64, int> pointsInColumn;
    for (int i = 0; i < line.size(); ++i) {
        // The reduced line must never step back in x.
        QVERIFY(i == 0 || line[i].x() >= line[i - 1].x());
        const qint64 column = qint64(std::floor(line[i].x()));
        auto it = drawn.find(column);
        if (it == drawn.end())
            drawn.insert(column, {line[i].y(), line[i].y()});
        else
            *it = {qMin(it->first, line[i].y()), qMax(it->second, line[i].y())};
        ++pointsInColumn[column];
    }
    // The map comparison demands the same set of columns with exactly the same lowest and highest
    // pixel in each.
    QCOMPARE(drawn, expected);
    for (const int points : pointsInColumn)
        QVERIFY(points <= 4);
}

// QTEST_MAIN creates a full application object, which the windows and widgets of these tests need.
QTEST_MAIN(TestRecordingViewer)
#include "tst_recording_viewer.moc"
