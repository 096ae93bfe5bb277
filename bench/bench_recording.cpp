// Recording: one appended reading (open, write, close) and the workbook built at Stop, with the
// peak memory of the build.
#include "benchsupport.h"

#include "recording.h"

#include <QDateTime>
#include <QFile>

#include <malloc.h>

using namespace Bench;

namespace {

void BM_AppendReading(benchmark::State &state)
{
    const bool xlsx = state.range(0) != 0;
    const QString fileName = scratchPath(xlsx ? QStringLiteral("append.xlsx") : QStringLiteral("append.csv"));
    QFile::remove(recordingFilePath(fileName));
    const QDateTime stamp = QDateTime::currentDateTime();
    Stopwatch watch;
    double seconds = 0.0;
    for (auto _ : state) {
        watch.start();
        const bool ok = appendRecording(fileName, stamp, seconds, 293.15, nullptr);
        watch.stop();
        seconds += 0.1;
        if (!ok) {
            state.SkipWithError("append failed");
            break;
        }
    }
    QFile::remove(recordingFilePath(fileName));
    setPerReadingCounters(state, double(state.iterations()), watch.seconds());
}
BENCHMARK(BM_AppendReading)->ArgName("xlsx_tmp")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The peak is taken from the kernel's high-water mark, reset before each build, so it is the build's
// own peak above what the process already held. Freed heap is given back first, so that memory the
// build reuses shows in the peak as well.
void BM_BuildWorkbook(benchmark::State &state)
{
    const int lines = int(state.range(0));
    const QString fileName = scratchPath(QStringLiteral("build-%1.xlsx").arg(lines));
    writeRecordingLines(fileName + QStringLiteral(".tmp"), lines, RecordingFormat::Xlsx);

    Stopwatch watch;
    qint64 peakGrowthKib = 0;
    qint64 peakKib = 0;
    qint64 baselineKib = 0;
    bool peakKnown = true;
    for (auto _ : state) {
        QFile::remove(fileName);
        malloc_trim(0);
        peakKnown = peakKnown && resetPeakResident();
        const qint64 before = residentKib();
        baselineKib = before;
        watch.start();
        const WorkbookResult result = buildRecordingWorkbook(fileName, nullptr);
        watch.stop();
        const qint64 peak = peakResidentKib();
        peakKib = qMax(peakKib, peak);
        peakGrowthKib = qMax(peakGrowthKib, peak - before);
        if (result != WorkbookResult::Written) {
            state.SkipWithError("the workbook was not written");
            break;
        }
    }
    QFile::remove(fileName);
    QFile::remove(fileName + QStringLiteral(".tmp"));
    const double rows = double(lines) * double(state.iterations());
    state.counters["rows_per_s"] = rows / watch.seconds();
    state.counters["s_per_build"] = watch.seconds() / double(state.iterations());
    if (peakKnown) {
        state.counters["rss_before_MiB"] = double(baselineKib) / 1024.0;
        state.counters["peak_rss_MiB"] = double(peakKib) / 1024.0;
        state.counters["peak_growth_MiB"] = double(peakGrowthKib) / 1024.0;
    } else {
        state.SetLabel("peak memory unknown: /proc/self/clear_refs not writable");
    }
}
BENCHMARK(BM_BuildWorkbook)->ArgName("lines")->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
