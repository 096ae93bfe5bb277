// The recording viewer on a million readings: opening the file (read, parse, curve, first paint) and
// repainting its plot, whole and zoomed in; the goals are 1 s and 50 ms.
#include "benchsupport.h"

#include "recording-reader.h"
#include "recording-viewer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QWindow>
#include <QXmlStreamReader>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_div.h>

#include <memory>
#include <unzip.h>

using namespace Bench;

namespace {

constexpr int readings = 1000000;
constexpr double loadGoalSeconds = 1.0;
constexpr double repaintGoalSeconds = 0.050;

// Written once per run; the same file serves every benchmark here.
QString millionReadings()
{
    static const QString path = [] {
        const QString name = scratchPath(QStringLiteral("viewer-million.dat"));
        writeRecordingLines(name, readings, RecordingFormat::TabSeparated);
        return name;
    }();
    return path;
}

std::unique_ptr<RecordingViewer> shownViewer()
{
    auto viewer = std::make_unique<RecordingViewer>();
    viewer->setAttribute(Qt::WA_DeleteOnClose, false);
    viewer->resize(1024, 600);
    viewer->show();
    QElapsedTimer limit;
    limit.start();
    while (!(viewer->windowHandle() && viewer->windowHandle()->isExposed()) && limit.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    return viewer;
}

// Counts the paint events of the canvas, so a repaint that paints nothing cannot pass for a fast one.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

size_t curveSize(RecordingViewer &viewer)
{
    const QwtPlotItemList curves = viewer.plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    return curves.isEmpty() ? 0 : static_cast<QwtPlotCurve *>(curves.first())->dataSize();
}

void BM_ViewerLoad(benchmark::State &state)
{
    const QString path = millionReadings();
    Stopwatch watch;
    for (auto _ : state) {
        auto viewer = shownViewer();
        PaintCounter counter;
        viewer->plot()->canvas()->installEventFilter(&counter);
        watch.start();
        const bool read = viewer->openRecording(path);
        viewer->plot()->canvas()->repaint();
        watch.stop();
        if (counter.paints == 0) {
            state.SkipWithError("the canvas was not painted");
            break;
        }
        if (!read || curveSize(*viewer) != size_t(readings)) {
            state.SkipWithError("the recording was not read whole");
            break;
        }
    }
    const double seconds = watch.seconds() / double(state.iterations());
    state.counters["ms_per_load"] = seconds * 1e3;
    state.counters["ratio_to_1s"] = seconds / loadGoalSeconds;
}
BENCHMARK(BM_ViewerLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// zoomed: 0 shows the whole recording, 1 a hundredth of it (the curve looks only at what is shown).
void BM_ViewerRepaint(benchmark::State &state)
{
    auto viewer = shownViewer();
    if (!viewer->openRecording(millionReadings()) || curveSize(*viewer) != size_t(readings)) {
        state.SkipWithError("the recording was not read whole");
        return;
    }
    QwtPlot *plot = viewer->plot();
    if (state.range(0) != 0) {
        const QwtInterval whole = plot->axisScaleDiv(QwtPlot::xBottom).interval();
        const double middle = (whole.minValue() + whole.maxValue()) / 2.0;
        plot->setAxisScale(QwtPlot::xBottom, middle, middle + whole.width() / 100.0);
    }
    PaintCounter counter;
    plot->canvas()->installEventFilter(&counter);
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        // replot() only schedules the canvas' paint; repaint() does it now.
        plot->replot();
        plot->canvas()->repaint();
        watch.stop();
    }
    if (counter.paints < state.iterations())
        state.SkipWithError("the canvas was not painted at every replot");
    const double seconds = watch.seconds() / double(state.iterations());
    state.counters["ms_per_repaint"] = seconds * 1e3;
    state.counters["ratio_to_50ms"] = seconds / repaintGoalSeconds;
}
BENCHMARK(BM_ViewerRepaint)->ArgName("zoomed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every worksheet of the workbook inflated and tokenised by QXmlStreamReader, nothing done with the tokens: the
// least a reader built on it can cost. The count of tokens read; -1 when the workbook cannot be opened.
qint64 tokeniseSheets(const QString &workbook)
{
    unzFile zip = unzOpen64(QFile::encodeName(workbook).constData());
    if (!zip)
        return -1;
    qint64 tokens = 0;
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    for (int found = unzGoToFirstFile(zip); found == UNZ_OK; found = unzGoToNextFile(zip)) {
        char name[256] = {};
        if (unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK ||
            !QByteArray(name).startsWith("xl/worksheets/sheet") || unzOpenCurrentFile(zip) != UNZ_OK)
            continue;
        QXmlStreamReader xml;
        for (;;) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::Invalid && xml.error() == QXmlStreamReader::PrematureEndOfDocumentError) {
                const int read = unzReadCurrentFile(zip, chunk.data(), unsigned(chunk.size()));
                if (read <= 0)
                    break;
                xml.addData(QByteArray(chunk.constData(), read));
            } else if (token == QXmlStreamReader::Invalid || token == QXmlStreamReader::EndDocument) {
                break;
            } else {
                ++tokens;
            }
        }
        unzCloseCurrentFile(zip);
    }
    unzClose(zip);
    return tokens;
}

// A workbook of a million readings read without its ".tmp", against reading the same lines from the ".tmp" in
// the same run (goal: at most 10 times as long), and the peak growth of resident memory while reading it
// against the memory of the readings kept (goal: no larger). The sheets' XML through QXmlStreamReader alone is
// timed beside them, as the floor under the workbook's figure.
void BM_WorkbookRead(benchmark::State &state)
{
    const QString tmpName = scratchPath(QStringLiteral("reference.xlsx"));
    const QString workbook = scratchPath(QStringLiteral("mailed.xlsx"));
    writeRecordingLines(tmpName + QStringLiteral(".tmp"), readings, RecordingFormat::Xlsx);
    QString error;
    if (buildRecordingWorkbook(tmpName, &error) != WorkbookResult::Written || !QFile::rename(tmpName, workbook)) {
        state.SkipWithError("the workbook was not built");
        return;
    }
    Stopwatch fromTmp;
    Stopwatch fromWorkbook;
    Stopwatch tokensAlone;
    qint64 peakGrowthKib = 0;
    qint64 keptKib = 0;
    bool peakKnown = true;
    for (auto _ : state) {
        {
            RecordingReader reader(tmpName);
            fromTmp.start();
            reader.readMore();
            fromTmp.stop();
            if (reader.times().size() != readings) {
                state.SkipWithError("the .tmp was not read whole");
                break;
            }
        }
        tokensAlone.start();
        const qint64 tokens = tokeniseSheets(workbook);
        tokensAlone.stop();
        // Some twenty tokens to a row.
        if (tokens < qint64(readings) * 10) {
            state.SkipWithError("the sheets were not tokenised");
            break;
        }
        peakKnown = peakKnown && resetPeakResident();
        const qint64 before = residentKib();
        RecordingReader reader(workbook);
        fromWorkbook.start();
        reader.readMore();
        fromWorkbook.stop();
        peakGrowthKib = qMax(peakGrowthKib, peakResidentKib() - before);
        keptKib = qint64(reader.times().capacity() + reader.temperatures().capacity()) * qint64(sizeof(double)) / 1024;
        if (reader.times().size() != readings || reader.path() != workbook) {
            state.SkipWithError("the workbook was not read whole");
            break;
        }
    }
    const double iterations = double(state.iterations());
    state.counters["ms_tmp"] = fromTmp.seconds() * 1e3 / iterations;
    state.counters["ms_workbook"] = fromWorkbook.seconds() * 1e3 / iterations;
    state.counters["ratio_to_tmp"] = fromWorkbook.seconds() / fromTmp.seconds();
    state.counters["ms_xml_tokens_alone"] = tokensAlone.seconds() * 1e3 / iterations;
    state.counters["ratio_tokens_alone_to_tmp"] = tokensAlone.seconds() / fromTmp.seconds();
    state.counters["kept_MiB"] = double(keptKib) / 1024.0;
    if (peakKnown) {
        state.counters["peak_growth_MiB"] = double(peakGrowthKib) / 1024.0;
        state.counters["ratio_memory_to_kept"] = double(peakGrowthKib) / double(keptKib);
    } else {
        state.SetLabel("peak memory unknown: /proc/self/clear_refs not writable");
    }
}
BENCHMARK(BM_WorkbookRead)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
