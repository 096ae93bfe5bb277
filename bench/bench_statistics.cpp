// The statistics of a million-reading recording (one pass: read, parse, gaps, mean kinetic temperature,
// excursions) against reading the same file in the recording viewer's reader, in the same run; the goal is 1.3
// times the reader's time. Beside them, the same pass without the figures.
#include "benchsupport.h"

#include "recording-report.h"
#include "recording-scan.h"

#include <cmath>

using namespace Bench;

namespace {

constexpr int readings = 1000000;
constexpr double goalRatio = 1.3;

void BM_StatisticsAgainstReader(benchmark::State &state)
{
    const QString path = scratchPath(QStringLiteral("statistics-million.dat"));
    writeRecordingLines(path, readings, RecordingFormat::TabSeparated);
    const StatisticsSettings settings = coolDownSettings();
    Stopwatch reading;
    Stopwatch scanning;
    Stopwatch statistics;
    for (auto _ : state) {
        if (!timeViewerRead(path, readings, &reading)) {
            state.SkipWithError("the reader did not read every reading");
            return;
        }
        // The file read and parsed in the same pass without any figure: the share the figures add.
        RecordingScan scan;
        QString error;
        scanning.start();
        const bool scanned = scanRecording(
            path, [](const RecordedReading &reading) { benchmark::DoNotOptimize(reading.temperature); }, &scan, &error);
        scanning.stop();
        if (!scanned || scan.readings != readings) {
            state.SkipWithError("the scan did not read every reading");
            return;
        }
        RecordingReport report;
        statistics.start();
        const bool read = reportRecording(path, settings, RecordingRange(), &report, &error);
        statistics.stop();
        if (!read || report.figures.readings != readings || report.figures.excursions.size() != 2 ||
            !std::isfinite(report.figures.meanKineticTemperature)) {
            state.SkipWithError("the statistics are incomplete");
            return;
        }
        benchmark::DoNotOptimize(report.figures.meanKineticTemperature);
    }
    const double iterations = double(state.iterations());
    state.counters["ms_reader"] = reading.seconds() * 1e3 / iterations;
    state.counters["ms_scan_alone"] = scanning.seconds() * 1e3 / iterations;
    state.counters["ms_statistics"] = statistics.seconds() * 1e3 / iterations;
    state.counters["ratio_to_reader"] = statistics.seconds() / reading.seconds();
    state.counters["ratio_to_goal"] = statistics.seconds() / reading.seconds() / goalRatio;
}
BENCHMARK(BM_StatisticsAgainstReader)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
