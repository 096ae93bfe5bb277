// The report page of a million-reading recording, as thermavik-report makes it (one read with the viewer's
// reader, the figures, the file's SHA-256, the PDF with the plot), against reading the same file in the
// viewer's reader, in the same run; the goal is 2 times the reader's time and a PDF under 1 MiB.
#include "benchsupport.h"

#include "report-page.h"
#include "report-source.h"

#include <QFileInfo>

using namespace Bench;

namespace {

constexpr int readings = 1000000;
constexpr double goalRatio = 2.0;
constexpr double goalBytes = 1024.0 * 1024.0;

void BM_ReportPageAgainstReader(benchmark::State &state)
{
    const QString path = scratchPath(QStringLiteral("report-million.dat"));
    writeRecordingLines(path, readings, RecordingFormat::TabSeparated);
    const QString pdf = scratchPath(QStringLiteral("report-million.pdf"));
    ReportOptions options;
    options.settings = coolDownSettings();
    Stopwatch reading;
    Stopwatch figures;
    Stopwatch writing;
    for (auto _ : state) {
        if (!timeViewerRead(path, readings, &reading)) {
            state.SkipWithError("the reader did not read every reading");
            return;
        }
        ReportPage page;
        QString error;
        figures.start();
        const bool read = readReportPage(path, options, &page, &error);
        figures.stop();
        if (!read || page.report.figures.readings != readings || page.report.figures.excursions.size() != 2) {
            state.SkipWithError("the report's figures are incomplete");
            return;
        }
        page.madeAt = QDateTime::currentDateTime();
        page.madeBy = QStringLiteral("thermavik-bench");
        writing.start();
        const bool written = writeReportPdf(page, pdf, &error);
        writing.stop();
        if (!written) {
            state.SkipWithError(qPrintable(error));
            return;
        }
    }
    const double iterations = double(state.iterations());
    const double report = figures.seconds() + writing.seconds();
    const double bytes = double(QFileInfo(pdf).size());
    state.counters["ms_reader"] = reading.seconds() * 1e3 / iterations;
    state.counters["ms_read_figures_digest"] = figures.seconds() * 1e3 / iterations;
    state.counters["ms_pdf"] = writing.seconds() * 1e3 / iterations;
    state.counters["ratio_to_reader"] = report / reading.seconds();
    state.counters["ratio_to_goal"] = report / reading.seconds() / goalRatio;
    state.counters["pdf_kib"] = bytes / 1024.0;
    state.counters["pdf_ratio_to_1MiB"] = bytes / goalBytes;
}
BENCHMARK(BM_ReportPageAgainstReader)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
