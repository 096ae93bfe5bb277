// The window: one reading through temperatureChanged (label, 300-point plot, replot, recording)
// on the offscreen platform, the start-up of the window, and how long Stop on a long XLSX recording
// keeps the event loop from turning.
#include "benchsupport.h"

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>
#include <qwt_plot.h>

#include <memory>

using namespace Bench;

namespace {

bool waitForExposed(QWidget *widget)
{
    QElapsedTimer limit;
    limit.start();
    while (!(widget->windowHandle() && widget->windowHandle()->isExposed()) && limit.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    return widget->windowHandle() && widget->windowHandle()->isExposed();
}

// The plot repaints only while its page is the one shown.
void showPageOf(QWidget *widget)
{
    for (QWidget *child = widget; child && child->parentWidget(); child = child->parentWidget()) {
        if (auto *stack = qobject_cast<QStackedWidget *>(child->parentWidget()))
            stack->setCurrentWidget(child);
    }
}

std::unique_ptr<MainWindow> shownWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->resize(1024, 600);
    window->show();
    showPageOf(window->temperaturePlot);
    waitForExposed(window.get());
    return window;
}

// The workbook of a stopped XLSX recording is built on a thread; the controls come back once it is written.
bool waitForRecordingControls(MainWindow *window)
{
    QElapsedTimer limit;
    limit.start();
    while (!window->ui->outputFileSaveStartButton->isEnabled() && limit.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return window->ui->outputFileSaveStartButton->isEnabled();
}

enum Recording { NoRecording, CsvRecording, XlsxRecording };

void BM_WindowReading(benchmark::State &state)
{
    const auto recording = Recording(state.range(0));
    auto window = shownWindow();
    if (!window->temperaturePlot->isVisible()) {
        state.SkipWithError("the plot is not shown");
        return;
    }
    // A full plot, as after the first 300 readings.
    for (int i = 0; i < window->maxPlotPoints; ++i)
        window->temperatureChanged(290.0 + (i % 50) * 0.1);

    QString fileName;
    if (recording != NoRecording) {
        fileName =
            scratchPath(recording == CsvRecording ? QStringLiteral("window.csv") : QStringLiteral("window.xlsx"));
        window->ui->outputFileNameEdit->setText(fileName);
        window->outputFileSaveStartButtonClicked();
    }

    Stopwatch watch;
    int i = 0;
    for (auto _ : state) {
        const double value = 290.0 + (i++ % 50) * 0.1;
        watch.start();
        window->temperatureChanged(value);
        watch.stop();
    }
    if (window->plotY.size() != window->maxPlotPoints)
        state.SkipWithError("the plot does not hold 300 points");
    if (recording != NoRecording) {
        // Stopping an XLSX recording builds the workbook, outside the timing (BM_BuildWorkbook measures it).
        window->outputFileSaveStopButtonClicked();
        if (!waitForRecordingControls(window.get()))
            state.SkipWithError("the workbook was not built");
        QFile::remove(fileName);
        QFile::remove(fileName + QStringLiteral(".tmp"));
    }
    setPerReadingCounters(state, double(state.iterations()), watch.seconds());
}
BENCHMARK(BM_WindowReading)
    ->ArgName("recording")
    ->Arg(NoRecording)
    ->Arg(CsvRecording)
    ->Arg(XlsxRecording)
    ->Unit(benchmark::kMicrosecond);

// The replot of a full plot alone, to show its share of a reading.
void BM_PlotReplotOnly(benchmark::State &state)
{
    auto window = shownWindow();
    for (int i = 0; i < window->maxPlotPoints; ++i)
        window->temperatureChanged(290.0 + (i % 50) * 0.1);
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        window->temperaturePlot->replot();
        watch.stop();
    }
    setPerReadingCounters(state, double(state.iterations()), watch.seconds());
}
BENCHMARK(BM_PlotReplotOnly)->Unit(benchmark::kMicrosecond);

void BM_WindowStartUp(benchmark::State &state)
{
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        auto window = std::make_unique<MainWindow>();
        window->show();
        const bool exposed = waitForExposed(window.get());
        watch.stop();
        if (!exposed) {
            state.SkipWithError("the window was not exposed");
            break;
        }
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["ms_to_shown"] = watch.seconds() * 1e3 / double(state.iterations());
}
BENCHMARK(BM_WindowStartUp)->Unit(benchmark::kMillisecond)->Iterations(20);

// The longest the event loop goes without a turn from the press of Stop on an XLSX recording whose ".tmp"
// holds `lines` readings until its workbook is written (goal: under 50 ms). A 1 ms timer notes the largest
// gap between its ticks; the time Stop itself takes is the first gap.
void BM_EventLoopBlockDuringWorkbookBuild(benchmark::State &state)
{
    const int lines = int(state.range(0));
    auto window = shownWindow();
    const QString fileName = scratchPath(QStringLiteral("stop.xlsx"));
    writeRecordingLines(fileName + QStringLiteral(".tmp"), lines, RecordingFormat::Xlsx);
    window->ui->outputFileNameEdit->setText(fileName);

    qint64 longestNs = 0;
    Stopwatch build;
    for (auto _ : state) {
        QFile::remove(fileName);
        // No reading arrives, so the ".tmp" stays as written.
        window->outputFileSaveStartButtonClicked();

        QEventLoop loop;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QElapsedTimer sinceTick;
        QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
            longestNs = qMax(longestNs, sinceTick.nsecsElapsed());
            sinceTick.restart();
            if (window->ui->outputFileSaveStartButton->isEnabled())
                loop.quit();
        });
        ticker.start();
        build.start();
        sinceTick.start();
        window->outputFileSaveStopButtonClicked();
        loop.exec();
        build.stop();
        if (!QFile::exists(fileName)) {
            state.SkipWithError("the workbook was not written");
            break;
        }
    }
    QFile::remove(fileName);
    QFile::remove(fileName + QStringLiteral(".tmp"));
    const double longestMs = double(longestNs) / 1e6;
    state.counters["longest_block_ms"] = longestMs;
    state.counters["ratio_to_50ms"] = longestMs / 50.0;
    state.counters["s_per_build"] = build.seconds() / double(state.iterations());
}
BENCHMARK(BM_EventLoopBlockDuringWorkbookBuild)
    ->ArgName("lines")
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// An hour of readings at the instrument's 10 per second once the console's scrollback is full: resident memory
// before and after, with the console open and without it. The ratio after/before is the figure; flat is 1.
// Each reading is written alone and taken, with the event loop turning until the window and the console have
// shown it, before the next: at 10 readings per second the console appends every reading as a batch of its own,
// and that is what grew (readings fed ten at a time stayed flat). The console's batching delay is cut to
// nothing so that an hour of readings takes minutes; what it appends, lays out and paints stays the same.
void BM_ConsoleMemory(benchmark::State &state)
{
    const bool console = state.range(0) != 0;
    constexpr int hour = 36000;
    auto window = shownWindow();
    PtyWriter instrument;
    window->ui->serialPortCombo->addItem(instrument.portName(), instrument.portName());
    window->ui->serialPortCombo->setCurrentIndex(window->ui->serialPortCombo->count() - 1);
    window->serialPortOpenButtonClicked();
    if (!instrument.isOpen() || !window->device) {
        state.SkipWithError("the port did not open");
        return;
    }
    QTimer *flushTimer = nullptr;
    if (console) {
        window->findChild<QAction *>(QStringLiteral("actionInstrumentConsole"))->trigger();
        flushTimer = window->findChild<QTimer *>(QStringLiteral("consoleFlushTimer"));
        if (!flushTimer) {
            state.SkipWithError("the console has no flush timer");
            return;
        }
        flushTimer->setInterval(0);
    }
    int sent = 0;
    bool taken = true;
    const auto feed = [&](int readings) {
        for (int i = 0; i < readings && taken; ++i) {
            const QByteArray value = QByteArray::number(290.0 - (sent++ % 1000) * 0.01, 'f', 3);
            instrument.write("*T = " + value + " K\r\n");
            instrument.drain();
            const double kelvin = value.toDouble();
            // Polled without a pause: QTest::qWaitFor sleeps 10 ms between looks, which would make an hour of
            // readings take twelve minutes.
            QElapsedTimer limit;
            limit.start();
            const auto shown = [&] {
                return !window->plotY.isEmpty() && window->plotY.last() == kelvin &&
                       !(flushTimer && flushTimer->isActive());
            };
            while (!shown() && limit.elapsed() < 1000)
                QCoreApplication::processEvents();
            taken = shown();
        }
    };
    qint64 beforeKib = 0;
    qint64 afterKib = 0;
    for (auto _ : state) {
        // The scrollback (20,000 lines) full, and 16,000 readings more for the memory to settle.
        feed(hour);
        beforeKib = residentKib();
        feed(hour);
        afterKib = residentKib();
    }
    if (!taken)
        state.SkipWithError("a reading was not taken");
    state.counters["rss_before_MiB"] = double(beforeKib) / 1024.0;
    state.counters["growth_per_hour_KiB"] = double(afterKib - beforeKib);
    state.counters["ratio_after_before"] = double(afterKib) / double(beforeKib);
}
BENCHMARK(BM_ConsoleMemory)->ArgName("console")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
