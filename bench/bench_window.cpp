// The window: one reading through temperatureChanged (label, 300-point plot, replot, recording)
// on the offscreen platform, and the start-up of the window.
#include "benchsupport.h"

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStackedWidget>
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

} // namespace
