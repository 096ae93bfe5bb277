// Recording: one appended reading (open, write, close), a second of readings with and without the sync that
// makes them outlive a power cut, and the workbook built at Stop, with the peak memory of the build.
#include "benchsupport.h"

#include "recording-session.h"
#include "recording-workbook.h"
#include "recording.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <vector>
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
        const bool ok = appendRecording(fileName, stamp, seconds, 293.15).isOk();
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
            ok = file.append(stamp, seconds, 293.15).isOk();
            if (ok && !keptOpen && (!synced || i + 1 < readingsPerSync))
                ok = file.close().isOk();
        }
        if (ok && synced)
            ok = (!keptOpen || file.isStillAtItsName()) && file.sync();
        if (ok && !keptOpen)
            ok = file.close().isOk();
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

// The time the main thread's event loop spends delivering events: from each event (seen by an application
// event filter, just before its delivery) to the next one or to the loop's next turn, whichever comes first.
// The dispatcher's own signals cannot tell this, as it delivers timers after its wait within one turn.
class LoopBusyMeter : public QObject
{
public:
    LoopBusyMeter()
    {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &LoopBusyMeter::endOfEvent);
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &LoopBusyMeter::endOfEvent);
        qApp->installEventFilter(this);
    }
    ~LoopBusyMeter() override { qApp->removeEventFilter(this); }
    double busySeconds() const { return std::chrono::duration<double>(busy).count(); }

protected:
    bool eventFilter(QObject *, QEvent *) override
    {
        endOfEvent();
        inEvent = true;
        eventStart = std::chrono::steady_clock::now();
        return false;
    }

private:
    void endOfEvent()
    {
        if (inEvent)
            busy += std::chrono::steady_clock::now() - eventStart;
        inEvent = false;
    }

    bool inEvent = false;
    std::chrono::steady_clock::time_point eventStart;
    std::chrono::steady_clock::duration busy{};
};

// The loop's busy milliseconds per second while it calls appendAll every 100 ms for runMs, as instruments at
// their fastest period come in the tool; false when appendAll failed.
bool loopBusyMsPerSecond(const std::function<bool()> &appendAll, int runMs, double *busyMsPerSecond)
{
    bool ok = true;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(100);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ok = appendAll() && ok; });
    QEventLoop loop;
    QTimer::singleShot(runMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    LoopBusyMeter meter;
    ticker.start();
    const auto began = std::chrono::steady_clock::now();
    loop.exec();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    *busyMsPerSecond = meter.busySeconds() * 1000.0 / seconds;
    return ok;
}

// files kept-open recording sessions, each synced once a second on pool's threads or, without a pool, on the
// loop; also the syncs made per second.
bool sessionsBusyMsPerSecond(int files, QThreadPool *pool, int runMs, double *busyMsPerSecond, double *syncsPerSecond)
{
    std::vector<std::unique_ptr<RecordingSession>> sessions;
    bool ok = true;
    for (int i = 0; i < files; ++i) {
        const QString fileName = scratchPath(QStringLiteral("loop-%1.csv").arg(i));
        QFile::remove(fileName);
        sessions.push_back(std::make_unique<RecordingSession>());
        sessions.back()->setFileHandling(RecordingSession::FileHandling::KeptOpen);
        sessions.back()->setSyncPool(pool);
        ok = sessions.back()->start(fileName) && ok;
    }
    double kelvin = 300.0;
    ok = loopBusyMsPerSecond(
             [&] {
                 bool written = true;
                 for (const auto &session : sessions)
                     written = session->append(kelvin).written && written;
                 kelvin -= 0.001;
                 return written;
             },
             runMs, busyMsPerSecond) &&
         ok;
    qint64 syncs = 0;
    for (const auto &session : sessions) {
        syncs += session->syncCount();
        session->stop();
        ok = ok && session->unwrittenReadings() == 0;
        QFile::remove(session->filePath());
    }
    *syncsPerSecond = double(syncs) * 1000.0 / runMs;
    return ok;
}

// The same files kept open and never synced: the appends alone, the reference the syncs add to.
bool unsyncedBusyMsPerSecond(int files, int runMs, double *busyMsPerSecond)
{
    std::vector<std::unique_ptr<RecordingFile>> recordings;
    for (int i = 0; i < files; ++i) {
        const QString fileName = scratchPath(QStringLiteral("loop-%1.csv").arg(i));
        QFile::remove(fileName);
        recordings.push_back(std::make_unique<RecordingFile>(fileName));
    }
    double seconds = 0.0;
    const bool ok = loopBusyMsPerSecond(
        [&] {
            bool written = true;
            for (const auto &file : recordings)
                written = file->append(QDateTime::currentDateTime(), seconds, 293.15).isOk() && written;
            seconds += 0.1;
            return written;
        },
        runMs, busyMsPerSecond);
    for (int i = 0; i < files; ++i) {
        recordings.at(size_t(i))->close();
        QFile::remove(scratchPath(QStringLiteral("loop-%1.csv").arg(i)));
    }
    return ok;
}

// The event loop's busy time per second with many kept-open files: appends alone, syncs made on the loop (as
// the tool made them before it had a sync pool) and syncs made on the tool's pool, in the same run. The
// figures are the ratios, pool to loop, of the busy time and of the syncs' share of it (the busy time beyond
// the appends alone).
void BM_SyncsBesideTheLoop(benchmark::State &state)
{
    const int files = int(state.range(0));
    constexpr int runMs = 4000;
    QThreadPool pool;
    pool.setMaxThreadCount(RecordingSession::syncPoolThreads);
    double unsynced = 0.0;
    double onLoop = 0.0;
    double onPool = 0.0;
    double syncsOnLoop = 0.0;
    double syncsOnPool = 0.0;
    for (auto _ : state) {
        if (!unsyncedBusyMsPerSecond(files, runMs, &unsynced) ||
            !sessionsBusyMsPerSecond(files, nullptr, runMs, &onLoop, &syncsOnLoop) ||
            !sessionsBusyMsPerSecond(files, &pool, runMs, &onPool, &syncsOnPool)) {
            state.SkipWithError("a reading was not written or synced");
            break;
        }
    }
    state.counters["busy_ms_per_s_unsynced"] = unsynced;
    state.counters["busy_ms_per_s_syncs_on_loop"] = onLoop;
    state.counters["busy_ms_per_s_syncs_on_pool"] = onPool;
    state.counters["ratio_busy_pool_to_loop"] = onLoop > 0 ? onPool / onLoop : 0.0;
    const double syncsOnLoopMs = onLoop - unsynced;
    state.counters["ratio_sync_share_pool_to_loop"] = syncsOnLoopMs > 0 ? (onPool - unsynced) / syncsOnLoopMs : 0.0;
    state.counters["syncs_per_s_on_loop"] = syncsOnLoop;
    state.counters["syncs_per_s_on_pool"] = syncsOnPool;
}
BENCHMARK(BM_SyncsBesideTheLoop)->ArgName("files")->Arg(32)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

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
        const StatusOr<WorkbookResult> result = buildRecordingWorkbook(fileName);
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
