// Recording: one appended reading (open, write, close), a second of readings with and without the sync that
// makes them outlive a power cut, and the workbook built at Stop, with the peak memory of the build.
#include "benchsupport.h"

#include "recording.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>

#include <cstring>
#include <malloc.h>
#include <xlsxwriter.h>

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

// One second of one instrument at its fastest period, as the recording session writes it: ten readings and,
// when synced, the one sync (fdatasync, and the check of the file's name where it is kept open) that the
// session makes per second. Figures are per reading; the unsynced runs are the reference.
void BM_SyncedAppend(benchmark::State &state)
{
    const bool keptOpen = state.range(0) != 0;
    const bool synced = state.range(1) != 0;
    constexpr int readingsPerSync = 10;
    const QString fileName = scratchPath(QStringLiteral("synced.csv"));
    QFile::remove(fileName);
    const QDateTime stamp = QDateTime::currentDateTime();
    RecordingFile file(fileName);
    Stopwatch watch;
    double seconds = 0.0;
    bool ok = true;
    for (auto _ : state) {
        watch.start();
        for (int i = 0; ok && i < readingsPerSync; ++i) {
            ok = file.append(stamp, seconds, 293.15, nullptr);
            if (ok && !keptOpen && (!synced || i + 1 < readingsPerSync))
                ok = file.close();
        }
        if (ok && synced)
            ok = (!keptOpen || file.isStillAtItsName(nullptr)) && file.sync(nullptr);
        if (ok && !keptOpen)
            ok = file.close();
        watch.stop();
        seconds += 1.0;
        if (!ok) {
            state.SkipWithError("append or sync failed");
            break;
        }
    }
    file.close();
    QFile::remove(fileName);
    setPerReadingCounters(state, double(state.iterations()) * readingsPerSync, watch.seconds());
}
BENCHMARK(BM_SyncedAppend)
    ->ArgNames({"kept_open", "synced"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// The rows of writeRecordingLines' file, made in memory before the clock runs.
struct RawRows
{
    explicit RawRows(int lines)
    {
        stamps.reserve(lines);
        for (int i = 0; i < lines; ++i)
            stamps.append(
                QLocale::c().toString(recordedStamp(i), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toLatin1());
    }
    QVector<QByteArray> stamps;
};

// The same rows written straight into libxlsxwriter in constant-memory mode, with no file to read and
// nothing to convert: the floor any workbook build with this library stands on.
bool buildRawWorkbook(const QString &fileName, const RawRows &rows)
{
    lxw_workbook_options options;
    std::memset(&options, 0, sizeof options);
    options.constant_memory = LXW_TRUE;
    lxw_workbook *workbook = workbook_new_opt(QFile::encodeName(fileName).constData(), &options);
    if (!workbook)
        return false;
    lxw_worksheet *sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_set_column(sheet, 0, 0, 30.0, nullptr);
    worksheet_set_column(sheet, 1, 2, 16.0, nullptr);
    worksheet_write_string(sheet, 0, 0, "Timestamp", nullptr);
    worksheet_write_string(sheet, 0, 1, "Seconds since start", nullptr);
    worksheet_write_string(sheet, 0, 2, "Temperature, K", nullptr);
    for (int i = 0; i < rows.stamps.size(); ++i) {
        worksheet_write_string(sheet, lxw_row_t(i + 1), 0, rows.stamps.at(i).constData(), nullptr);
        worksheet_write_number(sheet, lxw_row_t(i + 1), 1, i * 0.1, nullptr);
        worksheet_write_number(sheet, lxw_row_t(i + 1), 2, recordedTemperature(i), nullptr);
    }
    return workbook_close(workbook) == LXW_NO_ERROR;
}

// The peak is taken from the kernel's high-water mark, reset before each build, so it is the build's
// own peak above what the process already held. Freed heap is given back first, so that memory the
// build reuses shows in the peak as well.
void BM_BuildWorkbook(benchmark::State &state)
{
    const int lines = int(state.range(0));
    const QString fileName = scratchPath(QStringLiteral("build-%1.xlsx").arg(lines));
    writeRecordingLines(fileName + QStringLiteral(".tmp"), lines, RecordingFormat::Xlsx);

    Stopwatch watch;
    Stopwatch rawWatch;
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
        QFile::remove(fileName);
        // Made after the measured build, so that its memory stays out of the build's figures.
        const RawRows rawRows(lines);
        rawWatch.start();
        const bool raw = buildRawWorkbook(fileName, rawRows);
        rawWatch.stop();
        if (!raw) {
            state.SkipWithError("the raw workbook was not written");
            break;
        }
    }
    QFile::remove(fileName);
    QFile::remove(fileName + QStringLiteral(".tmp"));
    const double rows = double(lines) * double(state.iterations());
    state.counters["rows_per_s"] = rows / watch.seconds();
    state.counters["s_per_build"] = watch.seconds() / double(state.iterations());
    state.counters["raw_s_per_build"] = rawWatch.seconds() / double(state.iterations());
    state.counters["ratio_to_raw"] = watch.seconds() / rawWatch.seconds();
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
