// Missing readings are drawn as missing: the live plot breaks its line where the link was lost, another
// instrument spoke or readings paused, and the recording viewer where a recording has gaps or started again.
#include "mainwindow.h"
#include "ptyinstrument.h"
#include "recording-viewer.h"
#include "recording.h"
#include "reduced-curve.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "viewerread.h"
#include "windowinstrument.h"

#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot.h>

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

} // namespace

class TestLineBreaks : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void livePlotBreaks_data();
    void livePlotBreaks();
    void livePlotPauseBreaks();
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

    PtyInstrument *next = &instrument;
    if (between == QLatin1String("reopen")) {
        window.serialPortCloseButtonClicked();
        instrument.clearReceived();
        window.serialPortOpenButtonClicked();
        QVERIFY(instrument.waitForReceived("*idn?\n"));
    } else if (between == QLatin1String("lost")) {
        instrument.hangUp();
        // The lost port is awaited; opening another one ends the wait.
        QTRY_VERIFY(window.ui->statusBar->currentMessage().startsWith(QStringLiteral("Port lost: ")));
        openInstrumentPort(window, second);
        QVERIFY(second.waitForReceived("*idn?\n"));
        next = &second;
    } else {
        QVERIFY(instrument.sendLine("*MGMT"));
        QVERIFY(instrument.waitForReceived("*IDN?\n"));
        QVERIFY(identify(window, instrument, between == QLatin1String("other instrument") ? "B2" : "A1"));
    }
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
        QVERIFY(appendRecording(fileName, start.addMSecs(offset), seconds.at(i), 286.0 + i * 0.1, nullptr));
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
