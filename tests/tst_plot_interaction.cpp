// Zoom, pan, reset, pause and image export on the window's two plots, driven by mouse events on the
// offscreen platform; readings come through a pseudo-terminal instrument, exported files are read back.
#include "mainwindow.h"
#include "modaldialog.h"
#include "plot-interaction.h"
#include "ptyinstrument.h"
#include "settings-keys.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QDialogButtonBox>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_picker.h>
#include <qwt_scale_div.h>
#include <qwt_scale_map.h>

namespace {

// Finds the PlotInteraction among the plot's descendants, searching recursively; returns nullptr
// when the plot has none, which showConnected and previewGestures check before use.
PlotInteraction *interactionOf(QwtPlot *plot)
{
    return plot->findChild<PlotInteraction *>();
}

// A plot on a tab other than the current one is not visible, so the tab containing it is made
// current first. The result is true only when the window was exposed and the plot is visible.
bool showPlot(MainWindow &window, QwtPlot *plot)
{
    for (int i = 0; i < window.ui->tabWidget->count(); ++i) {
        if (window.ui->tabWidget->widget(i)->isAncestorOf(plot))
            window.ui->tabWidget->setCurrentIndex(i);
    }
    window.show();
    return QTest::qWaitForWindowExposed(&window) && plot->isVisible();
}

// The interval is normalized so that minValue is the smaller end even on an inverted axis;
// sameInterval and the contains checks rely on that order.
QwtInterval axisInterval(QwtPlot *plot, int axis)
{
    return plot->axisScaleDiv(axis).interval().normalized();
}

bool sameInterval(const QwtInterval &a, const QwtInterval &b, double tolerance)
{
    return qAbs(a.minValue() - b.minValue()) <= tolerance && qAbs(a.maxValue() - b.maxValue()) <= tolerance;
}

// Twelve significant digits for failure messages, enough to show differences well below a pixel,
// e.g. "0.5 .. 3.25".
QByteArray describe(const QwtInterval &interval)
{
    return QByteArray::number(interval.minValue(), 'g', 12) + " .. " + QByteArray::number(interval.maxValue(), 'g', 12);
}

// A drag as the mouse makes it: press, moves with the button held, release.
void drag(QWidget *widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint from, QPoint to)
{
    // Four moves, each rounded to whole pixels, the last landing exactly on the release point:
    // from (10, 10) to (50, 30) they go to (20, 15), (30, 20), (40, 25), (50, 30).
    QTest::mousePress(widget, button, modifiers, from);
    for (int step = 1; step <= 4; ++step) {
        const QPoint pos = from + (to - from) * step / 4;
        // The move carries Qt::NoButton as its own button and the held button in its buttons
        // state, as a real move with the button down does.
        QMouseEvent move(QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, button, modifiers);
        QApplication::sendEvent(widget, &move);
    }
    QTest::mouseRelease(widget, button, modifiers, to);
}

void wheel(QWidget *widget, QPoint pos, int delta)
{
    // A vertical angle delta with no pixel delta; 120 is one notch, and a positive value is a turn
    // away from the user.
    QWheelEvent event(pos, widget->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// Opens the plot's context menu with a right click on its canvas; the menu is shown as a popup.
QMenu *openContextMenu(QwtPlot *plot)
{
    // The menu is asked for at the canvas centre, and the active popup is taken as the menu:
    // nullptr when nothing popped up or the popup is not a QMenu.
    QWidget *canvas = plot->canvas();
    const QPoint pos = canvas->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, canvas->mapToGlobal(pos));
    QApplication::sendEvent(canvas, &event);
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

QStringList menuEntries(QMenu *menu)
{
    QStringList entries;
    // Separators are left out, so callers compare only the entry texts, in menu order.
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            entries << action->text();
    }
    return entries;
}

// Chooses an entry of the plot's context menu as the user does; false when the menu or entry is missing.
bool chooseFromContextMenu(QwtPlot *plot, const QString &entry)
{
    QMenu *menu = openContextMenu(plot);
    if (!menu)
        return false;
    // Entry texts must match exactly, including "...". The menu is closed before the action runs,
    // so no popup is left open while the action works; "Export image..." opens a modal dialog that
    // answerNextModal answers.
    for (QAction *action : menu->actions()) {
        if (action->text() == entry) {
            menu->close();
            action->trigger();
            return true;
        }
    }
    menu->close();
    return false;
}

// The window shown on its live plot, with the instrument's port open and asked to identify itself.
bool showConnected(MainWindow &window, PtyInstrument &instrument)
{
    // Each step that fails returns false at once, so the QVERIFY in the caller stops the test. The
    // wait for the identify query confirms that the window really talks to the pseudo-terminal.
    if (!instrument.isOpen() || !interactionOf(window.temperaturePlot) || !showPlot(window, window.temperaturePlot))
        return false;
    openInstrumentPort(window, instrument);
    return instrument.waitForReceived("*idn?\n");
}

// One reading from the instrument, at least 30 ms after the previous one so the x values differ.
bool sendReading(MainWindow &window, PtyInstrument &instrument, double kelvin)
{
    // Times in plotTimes are in seconds and the timer counts milliseconds. A last reading at 1.234
    // s makes the wait last until 1264 ms have elapsed.
    const int before = window.plotY.size();
    const qint64 last = window.plotTimes.isEmpty() ? 0 : qint64(window.plotTimes.last() * 1000.0);
    if (!QTest::qWaitFor([&] { return window.plotTimer.elapsed() >= last + 30; }))
        return false;
    // The value is sent with three decimals, e.g. "*T = 250.000 K".
    if (!instrument.sendLine(QByteArray("*T = ") + QByteArray::number(kelvin, 'f', 3) + " K"))
        return false;
    return QTest::qWaitFor([&] {
        // Once the window holds maxPlotPoints readings the count can no longer grow, so the new
        // value appearing as the last one counts as arrival instead.
        return window.plotY.size() > before || (before == window.maxPlotPoints && window.plotY.last() == kelvin);
    });
}

} // namespace

// Qt Test runs each private slot as a test; a slot named with _data supplies the rows that the
// slot of the same name without it runs once per row.
class TestPlotInteraction : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void contextMenus_data();
    void contextMenus();
    void liveZoomStaysOnReadingsUntilReset_data();
    void liveZoomStaysOnReadingsUntilReset();
    void previewGestures_data();
    void previewGestures();
    void pauseKeepsPictureWhileRecording();
    void resetResumesPausedPlot_data();
    void resetResumesPausedPlot();
    void cursorReadoutKeepsItsUnits();
    void exportImage_data();
    void exportImage();
};

// Qt Test calls init before every row of every test, so isolateSettings runs before each
// MainWindow is built.
void TestPlotInteraction::init()
{
    isolateSettings();
}

void TestPlotInteraction::contextMenus_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<QStringList>("entries");
    // Entries are compared in order: only the live plot offers Pause, and it comes first.
    QTest::newRow("live plot") << true << QStringList{"Pause", "Reset view", "Export image..."};
    QTest::newRow("calibration preview") << false << QStringList{"Reset view", "Export image..."};
}

void TestPlotInteraction::contextMenus()
{
    QFETCH(bool, live);
    QFETCH(QStringList, entries);
    MainWindow window;
    QwtPlot *plot = live ? window.temperaturePlot : window.sensorPlot;
    QVERIFY(showPlot(window, plot));
    QMenu *menu = openContextMenu(plot);
    QVERIFY(menu);
    QCOMPARE(menuEntries(menu), entries);
    // The popup is closed so that it does not stay open over the window.
    menu->close();
}

void TestPlotInteraction::liveZoomStaysOnReadingsUntilReset_data()
{
    QTest::addColumn<bool>("byMenu");
    QTest::newRow("double click") << false;
    QTest::newRow("context menu") << true;
}

void TestPlotInteraction::liveZoomStaysOnReadingsUntilReset()
{
    QFETCH(bool, byMenu);
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(showConnected(window, instrument));
    QwtPlot *plot = window.temperaturePlot;
    PlotInteraction *interaction = interactionOf(plot);
    // Eight readings, 290 K down to 255 K in steps of 5, all shown in the automatic view.
    for (int i = 0; i < 8; ++i)
        QVERIFY(sendReading(window, instrument, 290.0 - 5.0 * i));
    QVERIFY(!interaction->isViewMoved());

    QWidget *canvas = plot->canvas();
    // The maps are taken before the drag, because the expected zoom is the dragged rectangle in
    // the coordinates the user saw.
    const QwtScaleMap xMap = plot->canvasMap(QwtPlot::xBottom);
    const QwtScaleMap yMap = plot->canvasMap(QwtPlot::yLeft);
    // The band spans 30 % to 60 % of the width and 30 % to 70 % of the height; on screen the
    // starting y is the upper edge, so it gives the larger value.
    const QPoint from(canvas->width() * 3 / 10, canvas->height() * 3 / 10);
    const QPoint to(canvas->width() * 6 / 10, canvas->height() * 7 / 10);
    drag(canvas, Qt::LeftButton, Qt::NoModifier, from, to);
    QVERIFY(interaction->isViewMoved());
    const QwtInterval zoomedX = axisInterval(plot, QwtPlot::xBottom);
    const QwtInterval zoomedY = axisInterval(plot, QwtPlot::yLeft);
    // Scale units per pixel, used as a one-pixel tolerance: 10 s drawn across 500 pixels gives
    // 0.02 s.
    const double xPixel = xMap.sDist() / xMap.pDist();
    const double yPixel = yMap.sDist() / yMap.pDist();
    QVERIFY2(sameInterval(zoomedX, QwtInterval(xMap.invTransform(from.x()), xMap.invTransform(to.x())), xPixel),
             describe(zoomedX));
    QVERIFY2(sameInterval(zoomedY, QwtInterval(yMap.invTransform(to.y()), yMap.invTransform(from.y())), yPixel),
             describe(zoomedY));

    // Readings far outside the zoomed range arrive; the view stays on the same readings.
    const double newestBefore = window.plotTimes.last();
    // Both values lie far outside the zoomed y range: 500 K above it and 100 K below it.
    QVERIFY(sendReading(window, instrument, 500.0));
    QVERIFY(sendReading(window, instrument, 100.0));
    // Zooming does not pause: the curve still takes every reading.
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(window.plotY.size()));
    const double moved = window.plotTimes.last() - newestBefore;
    // Two readings, each at least 30 ms after the previous one, move the newest time on by at
    // least 0.06 s.
    QVERIFY(moved > 0.05);
    // The readings' x values move left by the time that passed, so the zoomed window keeps the
    // same readings only if it moves by exactly as much; the 1e-9 tolerance allows rounding only.
    const QwtInterval expectedX(zoomedX.minValue() - moved, zoomedX.maxValue() - moved);
    QVERIFY2(sameInterval(axisInterval(plot, QwtPlot::xBottom), expectedX, 1e-9),
             describe(axisInterval(plot, QwtPlot::xBottom)) + " expected " + describe(expectedX));
    QVERIFY2(sameInterval(axisInterval(plot, QwtPlot::yLeft), zoomedY, 1e-9),
             describe(axisInterval(plot, QwtPlot::yLeft)));

    // Both rows must end in the same state, whichever way the view is reset.
    if (byMenu)
        QVERIFY(chooseFromContextMenu(plot, QStringLiteral("Reset view")));
    else
        QTest::mouseDClick(canvas, Qt::LeftButton, Qt::NoModifier, canvas->rect().center());
    QVERIFY(!interaction->isViewMoved());

    // The automatic view again: every reading shown, and it follows the next one.
    QVERIFY(sendReading(window, instrument, 900.0));
    // The x range covers the oldest reading and the newest at 0; the y range covers 100 K and 900
    // K, the lowest and highest readings, so it takes in all the others too.
    const QwtInterval x = axisInterval(plot, QwtPlot::xBottom);
    const QwtInterval y = axisInterval(plot, QwtPlot::yLeft);
    QVERIFY2(x.contains(window.plotX.first()) && x.contains(0.0), describe(x));
    QVERIFY2(y.contains(100.0) && y.contains(900.0), describe(y));
}

void TestPlotInteraction::previewGestures_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::newRow("rubber band") << "rubber band";
    QTest::newRow("wheel") << "wheel";
    QTest::newRow("middle drag") << "middle drag";
    QTest::newRow("shift drag") << "shift drag";
}

// On the calibration preview, whose voltage axis is logarithmic: each gesture moves the view by what the
// mouse did, and a double click brings back the automatic view exactly.
void TestPlotInteraction::previewGestures()
{
    QFETCH(QString, gesture);
    QTemporaryDir dir;
    const QString table = dir.filePath(QStringLiteral("sensor.cal"));
    // Six rows are written, matched by the six-point check below, and the setting is stored before
    // the window is built so that the window loads this table.
    QVERIFY(writeFile(table, "1.4 1.7\n4.2 1.62\n20 1.2\n77 0.98\n150 0.8\n300 0.52\n"));
    QSettings().setValue(SettingsKeys::customSensorFile, table);
    MainWindow window;
    QwtPlot *plot = window.sensorPlot;
    PlotInteraction *interaction = interactionOf(plot);
    QVERIFY(interaction && showPlot(window, plot));
    QCOMPARE(window.sensorCurve->dataSize(), size_t(6));
    // Replotting first makes the scale divisions and canvas maps match the loaded data before they
    // are read as the automatic view.
    plot->replot();

    const QwtInterval autoX = axisInterval(plot, QwtPlot::xBottom);
    const QwtInterval autoY = axisInterval(plot, QwtPlot::yLeft);
    const QwtScaleMap xMap = plot->canvasMap(QwtPlot::xBottom);
    const QwtScaleMap yMap = plot->canvasMap(QwtPlot::yLeft);
    QWidget *canvas = plot->canvas();
    const QPoint center = canvas->rect().center();
    const QPoint from(canvas->width() / 4, canvas->height() / 4);
    const QPoint to(canvas->width() / 2, canvas->height() * 3 / 4);
    // 40 pixels to the right and 30 up.
    const QPoint offset(40, -30);

    // Expected intervals, worked out in pixels and mapped back, so that the log axis is checked as drawn.
    QwtInterval expectedX;
    QwtInterval expectedY;
    // A pan that moves the content by shift pixels shows the values that were under pixels p1 -
    // shift to p2 - shift. For y, the offset of -30 takes in values 30 pixels below the old ends.
    // Normalizing orders the ends on either axis.
    const auto shifted = [&](const QwtScaleMap &map, double shift) {
        return QwtInterval(map.invTransform(map.p1() - shift), map.invTransform(map.p2() - shift)).normalized();
    };
    if (gesture == QLatin1String("rubber band")) {
        drag(canvas, Qt::LeftButton, Qt::NoModifier, from, to);
        expectedX = QwtInterval(xMap.invTransform(from.x()), xMap.invTransform(to.x()));
        expectedY = QwtInterval(yMap.invTransform(to.y()), yMap.invTransform(from.y()));
    } else if (gesture == QLatin1String("wheel")) {
        // One step away from the user zooms in around the middle by the magnifier's factor.
        wheel(canvas, center, 120);
        // Half the span in pixels is divided by 1.1 around the middle: on 400 pixels, 200 ± 181.8
        // gives pixels 18.2 to 381.8. Mapped back through a log axis, this shrinks the voltage
        // range by a ratio, not by a difference.
        const auto zoomed = [](const QwtScaleMap &map) {
            const double middle = (map.p1() + map.p2()) / 2.0;
            const double half = (map.p2() - map.p1()) / 2.0 / 1.1;
            return QwtInterval(map.invTransform(middle - half), map.invTransform(middle + half)).normalized();
        };
        expectedX = zoomed(xMap);
        expectedY = zoomed(yMap);
    } else {
        // Both pan gestures, middle button alone or left button with Shift, are expected to move
        // the view by the same offset.
        const bool middle = gesture == QLatin1String("middle drag");
        drag(canvas, middle ? Qt::MiddleButton : Qt::LeftButton, middle ? Qt::NoModifier : Qt::ShiftModifier, center,
             center + offset);
        expectedX = shifted(xMap, offset.x());
        expectedY = shifted(yMap, offset.y());
    }
    QVERIFY(interaction->isViewMoved());
    const QwtInterval x = axisInterval(plot, QwtPlot::xBottom);
    const QwtInterval y = axisInterval(plot, QwtPlot::yLeft);
    // Within a pixel of what the mouse did (the y tolerance is a pixel's worth at the axis' lower end).
    const double xPixel = xMap.sDist() / xMap.pDist();
    // Value covered by the bottom pixel, taking p1 as the lower end of the axis. On a logarithmic
    // axis every pixel spans the same ratio, so 1 + yPixel / s1 bounds the ratio at both ends.
    // With s1 = 0.5 and yPixel = 0.005 the tolerance is log10(1.01), about 0.0043 decades.
    const double yPixel = yMap.invTransform(yMap.p1() - 1.0) - yMap.s1();
    QVERIFY2(sameInterval(x, expectedX, xPixel), describe(x) + " expected " + describe(expectedX));
    QVERIFY2(qAbs(std::log10(y.minValue() / expectedY.minValue())) < std::log10(1.0 + yPixel / yMap.s1()) &&
                 qAbs(std::log10(y.maxValue() / expectedY.maxValue())) < std::log10(1.0 + yPixel / yMap.s1()),
             describe(y) + " expected " + describe(expectedY));
    // The view must differ from the automatic one: narrower after a zoom or moved after a pan.
    QVERIFY(x.width() < autoX.width() || !sameInterval(x, autoX, xPixel));

    QTest::mouseDClick(canvas, Qt::LeftButton, Qt::NoModifier, center);
    QVERIFY(!interaction->isViewMoved());
    // Exact comparison: the reset must restore the automatic intervals to the last bit, not merely
    // something close.
    QCOMPARE(axisInterval(plot, QwtPlot::xBottom), autoX);
    QCOMPARE(axisInterval(plot, QwtPlot::yLeft), autoY);
}

void TestPlotInteraction::pauseKeepsPictureWhileRecording()
{
    QTemporaryDir dir;
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(dir.isValid() && showConnected(window, instrument));
    QwtPlot *plot = window.temperaturePlot;
    PlotInteraction *interaction = interactionOf(plot);

    const QString fileName = dir.filePath(QStringLiteral("run.csv"));
    // Recording to a file is started through the window's own field and button, so that pausing
    // can be checked not to stop the recording.
    window.ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
    // Four readings, 250 K to 247 K.
    for (int i = 0; i < 4; ++i)
        QVERIFY(sendReading(window, instrument, 250.0 - i));

    QVERIFY(chooseFromContextMenu(plot, QStringLiteral("Pause")));
    QVERIFY(interaction->isPaused());
    // The picture and x range at the moment of pausing; both must stay the same while readings
    // arrive.
    const QImage picture = plot->grab().toImage();
    const QwtInterval x = axisInterval(plot, QwtPlot::xBottom);

    QVERIFY(sendReading(window, instrument, 120.0));
    QVERIFY(sendReading(window, instrument, 110.0));
    // The readout and the stored readings still update while paused; only the curve stays as it
    // was, with 247 K as its last point.
    QCOMPARE(window.ui->temperatureValue->text(), QStringLiteral("110.000 K"));
    QCOMPARE(window.plotY.size(), 6);
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(4));
    QCOMPARE(window.temperatureCurve->sample(3).y(), 247.0);
    QCOMPARE(axisInterval(plot, QwtPlot::xBottom), x);
    QCOMPARE(plot->grab().toImage(), picture);
    // The recording has every reading, header included.
    QCOMPARE(readFile(fileName).count("\r\n"), 7);

    QVERIFY(chooseFromContextMenu(plot, QStringLiteral("Resume")));
    QVERIFY(!interaction->isPaused() && !interaction->isViewMoved());
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(6));
    // The newest reading sits at x = 0, so x values are counted back from the latest reading.
    QCOMPARE(window.temperatureCurve->sample(5), QPointF(0.0, 110.0));
    QVERIFY(axisInterval(plot, QwtPlot::yLeft).contains(110.0));
    QVERIFY(plot->grab().toImage() != picture);
    // Recording is stopped so that the file is closed before the temporary directory is removed.
    QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
}

void TestPlotInteraction::resetResumesPausedPlot_data()
{
    QTest::addColumn<QString>("reset");
    QTest::newRow("double click") << "double click";
    QTest::newRow("Reset view") << "Reset view";
}

// Back to the automatic view is back to the present: a paused plot, zoomed or not, shows what arrived meanwhile.
void TestPlotInteraction::resetResumesPausedPlot()
{
    QFETCH(QString, reset);
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(showConnected(window, instrument));
    QwtPlot *plot = window.temperaturePlot;
    PlotInteraction *interaction = interactionOf(plot);
    // Three readings, then a pause and a zoom, so the reset has to undo both.
    for (int i = 0; i < 3; ++i)
        QVERIFY(sendReading(window, instrument, 250.0 - i));
    QVERIFY(chooseFromContextMenu(plot, QStringLiteral("Pause")));
    QWidget *canvas = plot->canvas();
    drag(canvas, Qt::LeftButton, Qt::NoModifier, QPoint(canvas->width() / 4, canvas->height() / 4),
         QPoint(canvas->width() / 2, canvas->height() / 2));
    QVERIFY(interaction->isPaused() && interaction->isViewMoved());
    QVERIFY(sendReading(window, instrument, 120.0));
    // While paused, the 120 K reading reaches the stored readings but not the curve.
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(3));

    if (reset == QLatin1String("double click"))
        QTest::mouseDClick(canvas, Qt::LeftButton, Qt::NoModifier, canvas->rect().center());
    else
        QVERIFY(chooseFromContextMenu(plot, reset));
    QVERIFY(!interaction->isPaused() && !interaction->isViewMoved());
    // The reset brings in the reading that arrived while paused, with the newest at x = 0.
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(4));
    QCOMPARE(window.temperatureCurve->sample(3), QPointF(0.0, 120.0));
    QVERIFY(axisInterval(plot, QwtPlot::yLeft).contains(120.0) && axisInterval(plot, QwtPlot::yLeft).contains(250.0));
    // And it follows the next reading.
    QVERIFY(sendReading(window, instrument, 100.0));
    // A fifth point shows that the curve is updating again and is no longer paused.
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(5));
}

// The value beside a resting cursor changes as the live plot's scales move with new readings; painted, it keeps
// its unit however much longer it gets ("-0.145 s, 512.000 K" after "-0.145 s, 5.000 K").
void TestPlotInteraction::cursorReadoutKeepsItsUnits()
{
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(showConnected(window, instrument));
    QwtPlot *plot = window.temperaturePlot;
    QWidget *canvas = plot->canvas();
    // As a QwtPicker, whose trackerText() is public.
    QwtPicker *tracker = nullptr;
    // The tracker is the picker whose text is always shown; if there are several, the last one
    // found is used.
    for (QwtPicker *picker : canvas->findChildren<QwtPicker *>()) {
        if (picker->trackerMode() == QwtPicker::AlwaysOn)
            tracker = picker;
    }
    QVERIFY(tracker);
    for (int i = 0; i < 4; ++i)
        QVERIFY(sendReading(window, instrument, 4.0 + i));
    const QPoint cursor(canvas->width() / 3, canvas->height() / 2);
    // A move with no button places the resting cursor at a third of the width, halfway down.
    QMouseEvent move(QEvent::MouseMove, cursor, canvas->mapToGlobal(cursor), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    const QString shortText = tracker->trackerText(cursor).text();
    QVERIFY2(shortText.endsWith(QStringLiteral(" K")), qPrintable(shortText));

    // Readings near 1000 K widen the y scale, so the same pixel now reads a larger value with more
    // digits.
    QVERIFY(sendReading(window, instrument, 1000.0));
    QVERIFY(sendReading(window, instrument, 1001.0));
    // Processing pending events lets the canvas repaint with the new scales before the text is
    // read and grabbed.
    QCoreApplication::processEvents();
    const QString text = tracker->trackerText(cursor).text();
    QVERIFY2(text.size() > shortText.size(), qPrintable(shortText + " | " + text));
    // The text is black, nothing else on the canvas is: its painted width takes in the unit.
    const QImage picture = canvas->grab().toImage();
    // Starting left at the width and right at -1 makes a canvas with no dark pixel give a negative
    // painted width, which fails the check.
    int left = picture.width();
    int right = -1;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb pixel = picture.pixel(x, y);
            if (qRed(pixel) < 100 && qGreen(pixel) < 100 && qBlue(pixel) < 100) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    }
    const QFontMetrics metrics(tracker->trackerFont());
    // The width of the text without its last character, the unit letter; painting wider than that
    // means the unit was drawn, not cut off at the width of the earlier, shorter text. For "-0.145
    // s, 512.000 K" this measures "-0.145 s, 512.000 ".
    const int withoutUnit = metrics.horizontalAdvance(text.chopped(1));
    QVERIFY2(right - left + 1 > withoutUnit, qPrintable(QStringLiteral("%1: %2 pixels painted, %3 without the unit")
                                                            .arg(text)
                                                            .arg(right - left + 1)
                                                            .arg(withoutUnit)));
}

void TestPlotInteraction::exportImage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("chosenSize");
    // An invalid QSize means no size is chosen and the plot's own widget size is expected.
    QTest::newRow("PNG at the size shown") << "plot.png" << QSize();
    QTest::newRow("PNG at a chosen size") << "plot.png" << QSize(640, 360);
    // A name without an ending is expected to be saved as PNG with ".png" added.
    QTest::newRow("no ending is PNG") << "plot" << QSize(300, 200);
    QTest::newRow("SVG at the size shown") << "plot.svg" << QSize();
    // An upper-case ending must also be recognized; the ending is lowered before it is checked.
    QTest::newRow("SVG at a chosen size") << "plot.SVG" << QSize(800, 500);
    QTest::newRow("PDF at the size shown") << "plot.pdf" << QSize();
    QTest::newRow("PDF at a chosen size") << "plot.pdf" << QSize(1200, 400);
    // The subfolder does not exist in the temporary directory, so saving has to fail.
    QTest::newRow("missing folder") << "missing/plot.png" << QSize();
}

void TestPlotInteraction::exportImage()
{
    QFETCH(QString, name);
    QFETCH(QSize, chosenSize);
    QTemporaryDir dir;
    MainWindow window;
    QwtPlot *plot = window.temperaturePlot;
    QVERIFY(showPlot(window, plot));
    for (int i = 0; i < 20; ++i)
        window.temperatureChanged(293.0 - i * i * 0.5);
    const QSize expectedSize = chosenSize.isValid() ? chosenSize : plot->size();
    const QString path = dir.filePath(name);

    bool answered = false;
    // Widgets are looked up by object name; a modal that lacks any of them is closed, so the test
    // cannot hang on it, and answered stays false. Only a dialog named exportImageDialog counts as
    // answered.
    answerNextModal([&](QWidget *modal) {
        auto *edit = modal->findChild<QLineEdit *>(QStringLiteral("exportFileEdit"));
        auto *chosen = modal->findChild<QRadioButton *>(QStringLiteral("exportChosenSizeRadio"));
        auto *width = modal->findChild<QSpinBox *>(QStringLiteral("exportWidthSpin"));
        auto *height = modal->findChild<QSpinBox *>(QStringLiteral("exportHeightSpin"));
        auto *buttons = modal->findChild<QDialogButtonBox *>();
        if (edit && chosen && width && height && buttons) {
            answered = modal->objectName() == QLatin1String("exportImageDialog");
            QTest::keyClicks(edit, path);
            // A chosen size needs its radio button selected before the spin boxes; with no chosen
            // size, the size shown is left as it is.
            if (chosenSize.isValid()) {
                QTest::mouseClick(chosen, Qt::LeftButton);
                width->setValue(chosenSize.width());
                height->setValue(chosenSize.height());
            }
            buttons->button(QDialogButtonBox::Ok)->click();
        } else {
            modal->close();
        }
    });
    QVERIFY(chooseFromContextMenu(plot, QStringLiteral("Export image...")));
    QVERIFY(answered);

    // Mirrors the rule that a missing ending becomes ".png": "plot" is saved as "plot.png".
    const QString written = QFileInfo(path).suffix().isEmpty() ? path + QStringLiteral(".png") : path;
    if (name.startsWith(QLatin1String("missing/"))) {
        QVERIFY(!QFile::exists(written));
        // The failure is reported in the status bar and no file is written.
        QVERIFY2(window.ui->statusBar->currentMessage().startsWith(QStringLiteral("Cannot save image ")),
                 qPrintable(window.ui->statusBar->currentMessage()));
        return;
    }
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("Image saved: ") + written);
    const QString suffix = QFileInfo(written).suffix().toLower();
    if (suffix == QLatin1String("png")) {
        // The file is loaded as PNG explicitly, so a file in another format fails the size check.
        const QImage image(written, "PNG");
        QCOMPARE(image.size(), expectedSize);
        // The red curve is in the picture, not only the frame.
        int red = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Strongly red pixels: red above 200 with green and blue below 60.
                red += c.red() > 200 && c.green() < 60 && c.blue() < 60;
            }
        }
        QVERIFY2(red > 50, QByteArray::number(red));
    } else if (suffix == QLatin1String("svg")) {
        QSvgRenderer renderer(written);
        QVERIFY(renderer.isValid());
        // The view box gives the drawing in pixels, starting at the origin.
        QCOMPARE(renderer.viewBox(), QRect(QPoint(0, 0), expectedSize));
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        int paths = 0;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("svg")) {
                // The drawing's own size, in millimetres at 96 pixels per inch.
                const auto pixels = [&](const char *name) {
                    const QString value = xml.attributes().value(QLatin1String(name)).toString();
                    // A value not given in millimetres yields -1, which fails the comparison. A
                    // width of 800 pixels is written as 211.667 mm, and 211.667 × 96 / 25.4 rounds
                    // back to 800.
                    return value.endsWith(QLatin1String("mm")) ? qRound(value.chopped(2).toDouble() * 96 / 25.4) : -1;
                };
                QCOMPARE(QSize(pixels("width"), pixels("height")), expectedSize);
            }
            // Any path or polyline element shows that something was drawn, not only an empty
            // frame.
            paths += xml.name() == QLatin1String("path") || xml.name() == QLatin1String("polyline");
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY(paths > 0);
    } else {
        const QByteArray pdf = readFile(written);
        // A PDF header and an end-of-file marker show a complete document.
        QVERIFY(pdf.startsWith("%PDF-1."));
        QVERIFY(pdf.trimmed().endsWith("%%EOF"));
        // A page object is counted only when "/Type /Page" is followed by a newline, return, slash
        // or space, which leaves out "/Type /Pages"; exactly one page is expected.
        QCOMPARE(pdf.count("/Type /Page\n") + pdf.count("/Type /Page\r") + pdf.count("/Type /Page/") +
                     pdf.count("/Type /Page "),
                 1);
        const QRegularExpressionMatch box =
            QRegularExpression(QStringLiteral("/MediaBox \\[0 0 ([0-9.]+) ([0-9.]+)\\]"))
                .match(QString::fromLatin1(pdf.constData(), pdf.size()));
        QVERIFY(box.hasMatch());
        // The media box is in points, at 72 per 96 pixels, which is 0.75: 1200 × 400 pixels gives
        // 900 × 300.
        QVERIFY(qAbs(box.captured(1).toDouble() - expectedSize.width() * 0.75) < 0.01);
        QVERIFY(qAbs(box.captured(2).toDouble() - expectedSize.height() * 0.75) < 0.01);
    }
}

// QTEST_MAIN provides main, creating the application object and running every test of the class;
// the moc include is needed because a Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestPlotInteraction)
#include "tst_plot_interaction.moc"
