// Missing readings are drawn as missing: the live plot breaks its line where the link was lost, another
// instrument spoke or readings paused, also once the plot has scrolled (looked at on the painted canvas, with
// pseudo-terminal instruments and real simulators), and the recording viewer where a recording has gaps or
// started again.
#include "mainwindow.h"
#include "ptyinstrument.h"
#include "recording-viewer.h"
#include "recording.h"
#include "reduced-curve.h"
#include "simulatorprocess.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "viewerread.h"
#include "windowinstrument.h"

#include <QImage>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_scale_map.h>

#include <algorithm>
#include <cmath>

namespace {

using Segments = QVector<QPair<int, int>>;
// The pace of the readings around a change of link or instrument.
constexpr int pacedMs = 300;

// Sends readings as the instrument's automatic output does and waits until the plot holds `total` of them.
bool sendReadings(MainWindow &window, PtyInstrument &instrument, int count, int total, int pauseMs = 0)
{
    for (int i = 0; i < count; ++i) {
        if (pauseMs > 0 && i > 0)
            QTest::qWait(pauseMs);
        if (!instrument.sendLine("*T = " + QByteArray::number(290.0 - window.plotY.size(), 'f', 3) + " K"))
            return false;
    }
    return QTest::qWaitFor([&] { return window.plotY.size() == total; });
}

bool identify(MainWindow &window, PtyInstrument &instrument, const QByteArray &serialNumber)
{
    return instrument.sendLine("TALVO,ZQTMV500," + serialNumber + ",1.3.9") &&
           QTest::qWaitFor([&] { return window.ui->serialNumberValue->text() == QString::fromLatin1(serialNumber); });
}

// Makes the change between readings that change names: "reopen" (Close, then Open of the same port), "lost" (the
// port lost, then second opened, which ends the wait for it), or the instrument identifying itself again as
// another ("other instrument") or as itself ("same instrument"). The instrument that sends on; null on failure.
PtyInstrument *changeLink(MainWindow &window, PtyInstrument &instrument, PtyInstrument &second, const QString &change)
{
    if (change == QLatin1String("reopen")) {
        window.serialPortCloseButtonClicked();
        instrument.clearReceived();
        window.serialPortOpenButtonClicked();
        return instrument.waitForReceived("*idn?\n") ? &instrument : nullptr;
    }
    if (change == QLatin1String("lost")) {
        instrument.hangUp();
        if (!QTest::qWaitFor(
                [&] { return window.ui->statusBar->currentMessage().startsWith(QStringLiteral("Port lost: ")); }))
            return nullptr;
        openInstrumentPort(window, second);
        return second.waitForReceived("*idn?\n") ? &second : nullptr;
    }
    const QByteArray serialNumber = change == QLatin1String("other instrument") ? "B2" : "A1";
    const bool identified = instrument.sendLine("*MGMT") && instrument.waitForReceived("*IDN?\n") &&
                            identify(window, instrument, serialNumber);
    return identified ? &instrument : nullptr;
}

// The plot's line colour (red, drawn without antialiasing) within radius pixels of pos on the canvas picture.
bool lineColourNear(const QImage &canvas, QPointF pos, int radius)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint pixel(qRound(pos.x()) + dx, qRound(pos.y()) + dy);
            if (!canvas.rect().contains(pixel))
                continue;
            const QRgb colour = canvas.pixel(pixel);
            if (qRed(colour) > 200 && qGreen(colour) < 80 && qBlue(colour) < 80)
                return true;
        }
    }
    return false;
}

// Looks at the painted canvas of a full plot for the break: the two neighbouring readings farthest apart on it
// must not be joined (none of the line's colour along the middle half of the straight line between them),
// while the line is there at both ends.
void verifyBreakPainted(MainWindow &window)
{
    QwtPlot *plot = window.temperaturePlot;
    const SegmentedCurve *curve = window.temperatureCurve;
    QCOMPARE(curve->dataSize(), size_t(window.maxPlotPoints));
    plot->replot();
    const QImage canvas = plot->canvas()->grab().toImage();
    const QwtScaleMap xMap = plot->canvasMap(QwtPlot::xBottom);
    const QwtScaleMap yMap = plot->canvasMap(QwtPlot::yLeft);
    const auto onCanvas = [&](int i) {
        const QPointF point = curve->sample(size_t(i));
        return QPointF(xMap.transform(point.x()), yMap.transform(point.y()));
    };
    int widest = 1;
    double widestLength = 0.0;
    for (int i = 1; i < int(curve->dataSize()); ++i) {
        const QPointF step = onCanvas(i) - onCanvas(i - 1);
        const double length = std::hypot(step.x(), step.y());
        if (length > widestLength) {
            widest = i;
            widestLength = length;
        }
    }
    const QPointF before = onCanvas(widest - 1);
    const QPointF after = onCanvas(widest);
    const QByteArray where = QStringLiteral("reading %1 of %2, from (%3, %4) to (%5, %6) on the canvas")
                                 .arg(widest)
                                 .arg(curve->dataSize())
                                 .arg(before.x())
                                 .arg(before.y())
                                 .arg(after.x())
                                 .arg(after.y())
                                 .toUtf8();
    // Far enough apart that the middle of a joining line would be clear of both ends' strokes.
    QVERIFY2(widestLength >= 40.0, where.constData());
    QVERIFY2(lineColourNear(canvas, before, 2) && lineColourNear(canvas, after, 2), where.constData());
    for (int step = 0; step <= 20; ++step) {
        const QPointF middle = before + (after - before) * (0.25 + 0.5 * step / 20.0);
        QVERIFY2(!lineColourNear(canvas, middle, 1), where.constData());
    }
}

} // namespace

class TestLineBreaks : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void livePlotBreaks_data();
    void livePlotBreaks();
    void livePlotPauseBreaks();
    void breaksSurviveScrolling_data();
    void breaksSurviveScrolling();
    void viewerBreaksAtGapsAndRestarts();
};

void TestLineBreaks::livePlotBreaks_data()
{
    QTest::addColumn<QString>("between");
    QTest::newRow("port closed and opened again") << "reopen";
    QTest::newRow("port lost, another port opened") << "lost";
    QTest::newRow("another instrument on the same port") << "other instrument";
    QTest::newRow("the same instrument identifies again") << "same instrument";
}

void TestLineBreaks::livePlotBreaks()
{
    QFETCH(QString, between);
    PtyInstrument instrument;
    PtyInstrument second;
    QVERIFY(instrument.isOpen() && second.isOpen());
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    QVERIFY(identify(window, instrument, "A1"));
    // A slow pace, so that the moments the change takes are no gap by it: only the change can break the line.
    QVERIFY(sendReadings(window, instrument, 3, 3, pacedMs));

    PtyInstrument *next = changeLink(window, instrument, second, between);
    QVERIFY(next);
    QVERIFY(sendReadings(window, *next, 2, 5, pacedMs));

    // The buffers are as they were; the break sits beside them.
    QCOMPARE(window.plotX.size(), 5);
    const bool breaks = between != QLatin1String("same instrument");
    QCOMPARE(window.temperatureCurve->dataSize(), size_t(5));
    QCOMPARE(window.temperatureCurve->breaks(), breaks ? QVector<int>{3} : QVector<int>{});
    QCOMPARE(window.temperatureCurve->segments(), breaks ? (Segments{{0, 2}, {3, 4}}) : (Segments{{0, 4}}));

    // Clear starts one new line.
    QTest::mouseClick(window.ui->plotClearButton, Qt::LeftButton);
    QVERIFY(sendReadings(window, *next, 2, 2));
    QCOMPARE(window.temperatureCurve->segments(), (Segments{{0, 1}}));
}

// Readings at a steady pace, then a pause of many intervals: the line breaks at the first reading after it.
void TestLineBreaks::livePlotPauseBreaks()
{
    PtyInstrument instrument;
    MainWindow window;
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    const int paced = 8;
    QVERIFY(sendReadings(window, instrument, paced, paced, 40));
    const double pace = (window.plotTimes.last() - window.plotTimes.first()) / (paced - 1);
    // Well beyond three of the pace the readings actually had, however busy the machine was.
    QTest::qWait(int(1000 * qMax(0.3, 8 * pace)));
    QVERIFY(sendReadings(window, instrument, 1, paced + 1));
    QVERIFY2(window.temperatureCurve->breaks().contains(paced), qPrintable(QStringLiteral("pace %1 s").arg(pace)));
    QCOMPARE(window.temperatureCurve->segments().last(), (QPair<int, int>(paced, paced)));
}

void TestLineBreaks::breaksSurviveScrolling_data()
{
    QTest::addColumn<QString>("cause");
    QTest::newRow("silence") << "silence";
    QTest::newRow("port closed and opened again") << "reopen";
    QTest::newRow("port lost, another port opened") << "lost";
    QTest::newRow("another instrument on the same port") << "other instrument";
    QTest::newRow("lost port reconnected") << "reconnected";
    QTest::newRow("another instrument answers on the lost port") << "reconnected other";
}

// Well over a plot's worth of readings, the cause, then more: the break has scrolled with its readings and is
// still painted. Instruments on pseudo-terminals jump from one level to another at the cause, paced slowly
// before it so that only the cause can break the line (but for the silence); a simulator is unplugged and comes
// back behind its link, as the same instrument or as another one.
void TestLineBreaks::breaksSurviveScrolling()
{
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MainWindow window;
    window.resize(900, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    if (cause.startsWith(QLatin1String("reconnected"))) {
        const QString link = dir.filePath(QStringLiteral("usb-TALVO_ZQTMV500-if00-port0"));
        const bool other = cause == QLatin1String("reconnected other");
        // Unplugged after some 500 readings (fewer on a busy machine), back two seconds later.
        SimulatorProcess simulator;
        QString error;
        QVERIFY2(simulator.start(dir.filePath(QStringLiteral("trace.txt")),
                                 {QStringLiteral("--period"), QStringLiteral("20"), QStringLiteral("--serial"),
                                  QStringLiteral("A1"), QStringLiteral("--link"), link, QStringLiteral("--fault"),
                                  QStringLiteral("unplug-after=10:2") + (other ? QStringLiteral(":B2") : QString())},
                                 &error),
                 qPrintable(error));
        selectPort(window, link);
        QTest::mouseClick(window.ui->serialPortOpenButton, Qt::LeftButton);
        const auto status = [&] { return window.ui->statusBar->currentMessage(); };
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Port lost: ")), 60000);
        // With the hundred after it, the plot has scrolled well before the picture.
        QVERIFY2(simulator.sentReadings().size() > window.maxPlotPoints - 50,
                 qPrintable(QString::number(simulator.sentReadings().size())));
        const double lostAt = window.plotTimes.last();
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(other ? QStringLiteral("Another instrument (B2) answered")
                                                           : QStringLiteral("Reconnected to ")),
                                 60000);
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(window.plotTimes.cbegin(), window.plotTimes.cend(),
                                               [&](double t) { return t > lostAt; }) >= 100,
                                 60000);
        verifyBreakPainted(window);
        window.serialPortCloseButtonClicked();
        return;
    }

    PtyInstrument instrument;
    PtyInstrument second;
    QVERIFY(instrument.isOpen() && second.isOpen());
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    QVERIFY(identify(window, instrument, "A1"));
    // Readings about level kelvin, each a little apart so that the readout tells when the last has been taken.
    int sent = 0;
    const auto sendAt = [&](PtyInstrument &to, double kelvin, int count, int pauseMs) {
        QString last;
        for (int i = 0; i < count; ++i, ++sent) {
            if (pauseMs > 0)
                QTest::qWait(pauseMs);
            const double value = kelvin + sent * 0.001;
            last = QString::asprintf("%5.3lf K", value);
            if (!to.sendLine("*T = " + QByteArray::number(value, 'f', 3) + " K"))
                return false;
        }
        return QTest::qWaitFor([&] { return window.ui->temperatureValue->text() == last; }, 60000);
    };
    QVERIFY(sendAt(instrument, 290.0, 384, 0));
    QVERIFY(sendAt(instrument, 290.0, 16, pacedMs));

    PtyInstrument *next = &instrument;
    if (cause == QLatin1String("silence")) {
        const QVector<double> &times = window.plotTimes;
        const double pace = (times.last() - times.at(times.size() - 16)) / 15;
        QTest::qWait(int(1000 * qMax(1.0, 8 * pace)));
    } else {
        next = changeLink(window, instrument, second, cause);
        QVERIFY(next);
    }
    QVERIFY(sendAt(*next, 90.0, 100, 0));
    verifyBreakPainted(window);
}

void TestLineBreaks::viewerBreaksAtGapsAndRestarts()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("unplugged.csv"));
    const QDateTime start = QDateTime::fromString(QStringLiteral("2024-10-27 01:00:00.000"), Qt::ISODateWithMs);
    // A reading a second, 48 s without readings, then the recording started again 30 s later.
    QVector<double> seconds;
    for (int i = 0; i < 10; ++i)
        seconds << i;
    for (int i = 57; i <= 60; ++i)
        seconds << i;
    for (int i = 0; i < 3; ++i)
        seconds << i;
    for (int i = 0; i < seconds.size(); ++i) {
        const qint64 offset = i < 14 ? qint64(seconds.at(i) * 1000) : 90000 + qint64(seconds.at(i) * 1000);
        QVERIFY(appendRecording(fileName, start.addMSecs(offset), seconds.at(i), 286.0 + i * 0.1));
    }

    RecordingViewer viewer;
    QVERIFY(readInViewer(viewer, fileName));
    const QwtPlotItemList curves = viewer.plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    QCOMPARE(curves.size(), 1);
    auto *curve = dynamic_cast<ReducedCurve *>(curves.first());
    QVERIFY(curve);
    QCOMPARE(curve->dataSize(), size_t(17));
    QCOMPARE(curve->breaks(), (QVector<int>{10, 14}));
    QCOMPARE(curve->segments(), (Segments{{0, 9}, {10, 13}, {14, 16}}));
    QVERIFY2(viewer.statusText().contains(QStringLiteral("; 2 gaps, the longest 48 s")),
             qPrintable(viewer.statusText()));
}

QTEST_MAIN(TestLineBreaks)
#include "tst_line_breaks.moc"
