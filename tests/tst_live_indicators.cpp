// Lost and stale readings look lost, through the real window and a real simulator: the readout greyed with
// the time of its last reading after Close, a lost port and a silence past the stale time, live again with
// the next readings; a running recording's counter against what the simulator's trace says it sent, its
// warning colour while nothing arrives, and the stop message for every format.
#include "live-indicators.h"
#include "mainwindow.h"
#include "plot-interaction.h"
#include "segmented-curve.h"
#include "simulatorprocess.h"
#include "stale-watch.h"
#include "status-message-elider.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QDir>
#include <QLabel>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <qwt_plot.h>

#include <csignal>
#include <memory>

namespace {

// Every wait ends as soon as its state comes; the bound only ends a failing run on a loaded machine.
constexpr int stepTimeoutMs = 60000;
// The stale time the tests set instead of the rule's five seconds: many of the simulator's periods.
constexpr int staleMs = 800;

// Seconds from the clock time `earlier` (to the second) to `later`, across midnight too.
int secondsBetween(const QTime &earlier, const QTime &later)
{
    return (later.msecsSinceStartOfDay() / 1000 - earlier.msecsSinceStartOfDay() / 1000 + 86400) % 86400;
}

} // namespace

class TestLiveIndicators : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lostReadingsLookLost_data();
    void lostReadingsLookLost();
    void recordingCountsWhatWasSent_data();
    void recordingCountsWhatWasSent();
    void recordingCountsWhatWasNotWritten();
    void newLinkStartsClean_data();
    void newLinkStartsClean();
    void longStatusMessageIsElided();

private:
    // Starts a simulator sending every 50 ms and opens its port from the list; true once readings arrive.
    bool connectSimulator(const QString &traceName);
    bool isLive() const;
    // The readout is greyed with the time of a reading taken at most a few seconds before lostAt.
    void verifyLooksLost(const QTime &lostAt);
    bool recordingWarns() const;
    QString path(const QString &name) const { return workDir->filePath(name); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SimulatorProcess> simulator;
    std::unique_ptr<MainWindow> window;
    QLabel *readingStatus = nullptr;
    QLabel *recordingStatus = nullptr;
};

void TestLiveIndicators::init()
{
    isolateSettings();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    window = std::make_unique<MainWindow>();
    window->show();
    readingStatus = window->findChild<QLabel *>(QStringLiteral("readingStatus"));
    recordingStatus = window->findChild<QLabel *>(QStringLiteral("recordingStatus"));
    QVERIFY(readingStatus && recordingStatus);
    auto *staleWatch = window->findChild<StaleWatch *>();
    QVERIFY(staleWatch);
    staleWatch->setFixedTimeout(staleMs);
}

void TestLiveIndicators::cleanup()
{
    // The window first, so that the port is closed before the instrument disappears.
    window.reset();
    simulator.reset();
    workDir.reset();
}

bool TestLiveIndicators::connectSimulator(const QString &traceName)
{
    simulator = std::make_unique<SimulatorProcess>();
    QString error;
    if (!simulator->start(path(traceName), {QStringLiteral("--period"), QStringLiteral("50")}, &error)) {
        qWarning("simulator: %s", qPrintable(error));
        return false;
    }
    return openListedPort(*window, simulator->portPath()) && QTest::qWaitFor([this] { return isLive(); });
}

bool TestLiveIndicators::isLive() const
{
    return window->ui->temperatureValue->isEnabled() && readingStatus->isHidden();
}

void TestLiveIndicators::verifyLooksLost(const QTime &lostAt)
{
    QVERIFY(!window->ui->temperatureValue->isEnabled());
    QVERIFY(readingStatus->isVisible());
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^\\(no reading since (\\d\\d:\\d\\d:\\d\\d)\\)$"))
            .match(readingStatus->text());
    QVERIFY2(match.hasMatch(), qPrintable(readingStatus->text()));
    const QTime last = QTime::fromString(match.captured(1), QStringLiteral("hh:mm:ss"));
    QVERIFY(last.isValid());
    QVERIFY2(secondsBetween(last, lostAt) <= 3, qPrintable(match.captured(1) + " " + lostAt.toString()));
    // The last reading stays readable: greyed, not erased.
    QVERIFY(window->ui->temperatureValue->text().endsWith(QStringLiteral(" K")));
}

bool TestLiveIndicators::recordingWarns() const
{
    return recordingStatus->palette().color(QPalette::WindowText) == LiveIndicators::warningColour();
}

void TestLiveIndicators::lostReadingsLookLost_data()
{
    QTest::addColumn<QString>("loss");
    QTest::newRow("port closed") << "closed";
    QTest::newRow("port lost") << "lost";
    QTest::newRow("instrument silent") << "stale";
}

void TestLiveIndicators::lostReadingsLookLost()
{
    QFETCH(QString, loss);
    // Before any port: greyed, and no time to tell.
    QVERIFY(!window->ui->temperatureValue->isEnabled());
    QCOMPARE(readingStatus->text(), QStringLiteral("(no reading yet)"));

    const QString fileName = path(QStringLiteral("readings.csv"));
    window->ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(window->recording);
    // Recording, but nothing arrives yet.
    QVERIFY(recordingStatus->isVisible());
    QVERIFY(recordingWarns());

    QVERIFY(connectSimulator(QStringLiteral("trace.txt")));
    QVERIFY(!recordingWarns());
    const QRegularExpression counter(
        QStringLiteral("^Recording %1: (\\d+) readings, 0:00:\\d\\d$").arg(QRegularExpression::escape(fileName)));
    QTRY_VERIFY_WITH_TIMEOUT(counter.match(recordingStatus->text()).captured(1).toInt() > 0, stepTimeoutMs);

    const QString port = simulator->portPath();
    const pid_t pid = pid_t(simulator->process().processId());
    if (loss == QLatin1String("closed")) {
        QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
        QCOMPARE(window->ui->statusBar->currentMessage(), QStringLiteral("Port closed"));
    } else if (loss == QLatin1String("lost")) {
        simulator->kill();
        // Awaited, as "Reconnect automatically" is on by default.
        QTRY_VERIFY_WITH_TIMEOUT(
            window->ui->statusBar->currentMessage().startsWith(QStringLiteral("Port lost: %1 (").arg(port)),
            stepTimeoutMs);
    } else {
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!window->ui->temperatureValue->isEnabled(), stepTimeoutMs);
        QVERIFY(window->device);
    }
    const QTime lostAt = QTime::currentTime();
    verifyLooksLost(lostAt);
    QVERIFY(window->recording);
    QVERIFY(recordingWarns());
    QVERIFY(counter.match(recordingStatus->text()).hasMatch());

    // Readings again: the port opened again, another instrument on a new port (Open ends the wait for the lost
    // one), or the silent one resumed.
    if (loss == QLatin1String("closed"))
        QVERIFY(openListedPort(*window, port));
    else if (loss == QLatin1String("lost"))
        QVERIFY(connectSimulator(QStringLiteral("trace-2.txt")));
    else
        QCOMPARE(::kill(pid, SIGCONT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(isLive(), stepTimeoutMs);
    QVERIFY(!recordingWarns());
    QVERIFY(readingStatus->text().isEmpty());
}

void TestLiveIndicators::recordingCountsWhatWasSent_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("readingsFile");
    QTest::newRow("CSV") << "run.csv"
                         << "run.csv";
    QTest::newRow("tab-separated") << "run.dat"
                                   << "run.dat";
    // A workbook's readings are those its ".tmp" keeps beside it.
    QTest::newRow("XLSX") << "run.xlsx"
                          << "run.xlsx.tmp";
}

void TestLiveIndicators::recordingCountsWhatWasSent()
{
    QFETCH(QString, name);
    QFETCH(QString, readingsFile);
    const QString fileName = path(name);
    window->ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(window->recording);
    QVERIFY(connectSimulator(QStringLiteral("trace.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(simulator->sentReadings().size() >= 5, stepTimeoutMs);

    // The instrument frozen: what it sent has arrived once the window calls it silent, and the counter stands.
    const pid_t pid = pid_t(simulator->process().processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QTRY_VERIFY_WITH_TIMEOUT(recordingWarns(), stepTimeoutMs);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^Recording %1: (\\d+) readings, \\d+:\\d\\d:\\d\\d$")
                               .arg(QRegularExpression::escape(fileName)))
            .match(recordingStatus->text());
    QVERIFY2(match.hasMatch(), qPrintable(recordingStatus->text()));
    const int counted = match.captured(1).toInt();

    QTest::mouseClick(window->ui->outputFileSaveStopButton, Qt::LeftButton);
    QVERIFY(!window->recording);
    QCOMPARE(recordingStatus->text(),
             QStringLiteral("Recording stopped: %1 readings in %2").arg(counted).arg(fileName));
    QVERIFY(!recordingWarns());
    if (name.endsWith(QLatin1String(".xlsx"))) {
        // Beside the build's own messages, which keep their words.
        QTRY_COMPARE_WITH_TIMEOUT(window->ui->statusBar->currentMessage(),
                                  QStringLiteral("Recording: workbook %1 written").arg(fileName), stepTimeoutMs);
        QCOMPARE(recordingStatus->text(),
                 QStringLiteral("Recording stopped: %1 readings in %2").arg(counted).arg(fileName));
    }

    // Resumed, so that a reading caught between the wire and the trace reaches the trace too.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(simulator->sentReadings().size() > counted, stepTimeoutMs);
    // The recording started before the port opened: it holds every reading sent until the freeze, in order.
    const QStringList recorded = kelvinsOf(recordingRows(path(readingsFile)));
    QCOMPARE(recorded.size(), counted);
    QCOMPARE(recorded, simulator->sentReadings().mid(0, counted));
}

// Writes that fail while readings arrive: the label stands out and counts the readings not written, goes back to
// its colour once writing works again, and the stop says both counts; the file holds what the simulator sent,
// but for the readings counted as not written, the first ones.
void TestLiveIndicators::recordingCountsWhatWasNotWritten()
{
    const QString fileName = path(QStringLiteral("run.csv"));
    window->ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(window->recording);
    // A folder in the file's place: every reading's write fails until it goes.
    QVERIFY(QDir().mkdir(fileName));
    QVERIFY(connectSimulator(QStringLiteral("trace.txt")));
    const QRegularExpression counts(QStringLiteral("^Recording %1: (\\d+) readings, \\d+:\\d\\d:\\d\\d(, (\\d+) not "
                                                   "written)?$")
                                        .arg(QRegularExpression::escape(fileName)));
    const auto count = [&](int group) { return counts.match(recordingStatus->text()).captured(group).toInt(); };
    QTRY_VERIFY_WITH_TIMEOUT(count(3) >= 3, stepTimeoutMs);
    QVERIFY2(counts.match(recordingStatus->text()).hasMatch(), qPrintable(recordingStatus->text()));
    QCOMPARE(count(1), 0);
    // Live readings, yet the recording warns: for its writes.
    QVERIFY(isLive());
    QVERIFY(recordingWarns());

    QVERIFY(QDir().rmdir(fileName));
    QTRY_VERIFY_WITH_TIMEOUT(count(1) >= 3 && !recordingWarns(), stepTimeoutMs);
    QVERIFY(isLive());
    // The loss stays told.
    QVERIFY2(count(3) >= 3, qPrintable(recordingStatus->text()));

    const pid_t pid = pid_t(simulator->process().processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!isLive(), stepTimeoutMs);
    QVERIFY2(counts.match(recordingStatus->text()).hasMatch(), qPrintable(recordingStatus->text()));
    const int written = count(1);
    const int unwritten = count(3);
    QTest::mouseClick(window->ui->outputFileSaveStopButton, Qt::LeftButton);
    QCOMPARE(recordingStatus->text(), QStringLiteral("Recording stopped: %1 readings in %2, %3 not written")
                                          .arg(written)
                                          .arg(fileName)
                                          .arg(unwritten));
    QVERIFY(!recordingWarns());

    QCOMPARE(::kill(pid, SIGCONT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(simulator->sentReadings().size() > written + unwritten, stepTimeoutMs);
    QCOMPARE(kelvinsOf(recordingRows(fileName)), simulator->sentReadings().mid(unwritten, written));
}

void TestLiveIndicators::newLinkStartsClean_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("Close, then Open of a silent instrument") << "open";
    QTest::newRow("another instrument answers on the lost port") << "other on lost port";
}

// The plot paused on one instrument's readings, then a new link: the plot goes on, and the readout shows none of
// the previous instrument's readings as this one's: "(no reading yet)" until the new instrument sends.
void TestLiveIndicators::newLinkStartsClean()
{
    QFETCH(QString, link);
    auto *interaction = window->temperaturePlot->findChild<PlotInteraction *>();
    QVERIFY(interaction);
    std::unique_ptr<SimulatorProcess> second;
    QString error;
    if (link == QLatin1String("open")) {
        QVERIFY(connectSimulator(QStringLiteral("trace.txt")));
    } else {
        // Unplugged after three seconds, back as another instrument one second later.
        const QString linkPath = path(QStringLiteral("usb-TALVO_ZQTMV500-if00-port0"));
        simulator = std::make_unique<SimulatorProcess>();
        QVERIFY2(simulator->start(path(QStringLiteral("trace.txt")),
                                  {QStringLiteral("--period"), QStringLiteral("50"), QStringLiteral("--link"), linkPath,
                                   QStringLiteral("--fault"), QStringLiteral("unplug-after=3:1:B2")},
                                  &error),
                 qPrintable(error));
        selectPort(*window, linkPath);
        QTest::mouseClick(window->ui->serialPortOpenButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(isLive(), stepTimeoutMs);
    }
    interaction->pauseAction()->trigger();
    QVERIFY(interaction->isPaused());
    const QString previous = window->ui->temperatureValue->text();
    QVERIFY2(previous.endsWith(QStringLiteral(" K")), qPrintable(previous));

    if (link == QLatin1String("open")) {
        QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
        // Its automatic output is off: nothing comes until the user turns it on.
        second = std::make_unique<SimulatorProcess>();
        QVERIFY2(second->start(path(QStringLiteral("trace-2.txt")),
                               {QStringLiteral("--period"), QStringLiteral("0"), QStringLiteral("--serial"),
                                QStringLiteral("SIM00002")},
                               &error),
                 qPrintable(error));
        QVERIFY(openListedPort(*window, second->portPath()));
        // Identified and read back: the output is off, so the button to switch it on shows.
        QTRY_VERIFY_WITH_TIMEOUT(window->ui->serialNumberValue->text() == QLatin1String("SIM00002") &&
                                     window->ui->enableSerialOutputButton->isVisible(),
                                 stepTimeoutMs);
        QVERIFY(!interaction->isPaused());
        QCOMPARE(window->ui->temperatureValue->text(), QStringLiteral("unknown"));
        QVERIFY(!window->ui->temperatureValue->isEnabled());
        QCOMPARE(readingStatus->text(), QStringLiteral("(no reading yet)"));
        QTest::mouseClick(window->ui->enableSerialOutputButton, Qt::LeftButton);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(
            window->ui->statusBar->currentMessage().startsWith(QStringLiteral("Another instrument (B2) answered on ")),
            stepTimeoutMs);
        QVERIFY(!interaction->isPaused());
        second = std::move(simulator);
    }
    // Live again, with the new instrument's readings, in the readout and on the plot.
    QTRY_VERIFY_WITH_TIMEOUT(isLive(), stepTimeoutMs);
    const QString shown = window->ui->temperatureValue->text();
    QVERIFY2(shown.endsWith(QStringLiteral(" K")), qPrintable(shown));
    QTRY_VERIFY_WITH_TIMEOUT(second->sentReadings().contains(shown.chopped(2).trimmed()), stepTimeoutMs);
    QCOMPARE(window->temperatureCurve->dataSize(), size_t(window->plotY.size()));
    QCOMPARE(window->temperatureCurve->sample(window->temperatureCurve->dataSize() - 1).y(), window->plotY.last());
}

// A message longer than the room left of the two labels ends in "…" where they begin, whole in its tool tip; a
// short one is painted whole and has none.
void TestLiveIndicators::longStatusMessageIsElided()
{
    window->resize(1200, 500);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QStatusBar *bar = window->ui->statusBar;
    auto *elider = bar->findChild<StatusMessageElider *>();
    QVERIFY(elider);
    // A stopped run leaves its label, and a Start refused for a workbook without its ".tmp" says why at length.
    window->ui->outputFileNameEdit->setText(path(QStringLiteral("run1.csv")));
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    QTest::mouseClick(window->ui->outputFileSaveStopButton, Qt::LeftButton);
    QVERIFY(writeFile(path(QStringLiteral("run2.xlsx")), "PK\x03\x04 workbook"));
    window->ui->outputFileNameEdit->setText(path(QStringLiteral("run2.xlsx")));
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    const QString message = bar->currentMessage();
    QVERIFY2(message.endsWith(QStringLiteral("with this run's readings only")), qPrintable(message));
    QVERIFY(recordingStatus->isVisible() && readingStatus->isVisible());

    const QString shown = elider->shownText();
    QVERIFY2(shown.endsWith(QChar(0x2026)) && message.startsWith(shown.chopped(1)) && shown.size() > 10,
             qPrintable(shown));
    // All of it left of the labels, as the status bar's font lays it out.
    const int room = qMin(recordingStatus->x(), readingStatus->x());
    QVERIFY2(elider->messageRect().left() + bar->fontMetrics().horizontalAdvance(shown) < room,
             qPrintable(QStringLiteral("%1 pixels from %2, the labels at %3")
                            .arg(bar->fontMetrics().horizontalAdvance(shown))
                            .arg(elider->messageRect().left())
                            .arg(room)));
    // Painted: text up to near the labels, ending in the dots of the ellipsis, not in a letter cut in two.
    const QImage picture = bar->grab().toImage();
    const auto dark = [&](int x, int y) { return qGray(picture.pixel(x, y)) < 110; };
    int rightmost = -1;
    for (int x = 0; x < room; ++x) {
        for (int y = 0; y < picture.height(); ++y) {
            if (dark(x, y))
                rightmost = x;
        }
    }
    QVERIFY2(rightmost > room - 40 && rightmost < room - 1,
             qPrintable(QStringLiteral("text up to %1, the labels at %2").arg(rightmost).arg(room)));
    int top = picture.height();
    int bottom = -1;
    for (int x = rightmost - bar->fontMetrics().horizontalAdvance(QChar(0x2026)) / 2; x <= rightmost; ++x) {
        for (int y = 0; y < picture.height(); ++y) {
            if (dark(x, y)) {
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    }
    QVERIFY2(bottom - top + 1 <= bar->fontMetrics().height() / 4,
             qPrintable(QStringLiteral("the end of the text is %1 pixels high").arg(bottom - top + 1)));

    const auto toolTipAt = [&](const QPoint &pos) {
        QToolTip::hideText();
        // A tool tip goes after a moment.
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
            return QStringLiteral("<the previous tool tip stayed>");
        QHelpEvent help(QEvent::ToolTip, pos, bar->mapToGlobal(pos));
        QApplication::sendEvent(bar, &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    const QPoint overMessage(elider->messageRect().left() + 20, bar->height() / 2);
    QCOMPARE(toolTipAt(overMessage), message);

    bar->showMessage(QStringLiteral("Port closed"));
    QCOMPARE(elider->shownText(), QStringLiteral("Port closed"));
    QCOMPARE(toolTipAt(overMessage), QString());
}

QTEST_MAIN(TestLiveIndicators)
#include "tst_live_indicators.moc"
