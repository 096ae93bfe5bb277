// The recording viewer on a million readings: opening the file (read, parse, curve, first paint) and
// repainting its plot, whole and zoomed in; the goals are 1 s and 50 ms. The window's longest event-loop block
// while the viewer reads a workbook of a million rows (goal 50 ms), reading workbooks against their ".tmp" (goal
// 10 times), and the sheet scanner on one long element against a normal sheet of the same size (goal 1.5 times
// per byte).
#include "benchsupport.h"

#include "recording-reader.h"
#include "recording-viewer.h"
#include "recording-workbook.h"
#include "sheet-rows.h"
#include "sheet-scanner.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QXmlStreamReader>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_div.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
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

// Runs the event loop until the viewer's read has ended; false when it could not be opened or took over 5 min.
bool readWhole(RecordingViewer &viewer, const QString &path)
{
    if (!viewer.openRecording(path))
        return false;
    QElapsedTimer limit;
    limit.start();
    while (viewer.isReading() && limit.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return !viewer.isReading();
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
        const bool read = readWhole(*viewer, path);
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
    if (!readWhole(*viewer, millionReadings()) || curveSize(*viewer) != size_t(readings)) {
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

// Every worksheet of the workbook inflated 256 KiB at a time: startSheet before each, takeChunk with each piece.
// False when the workbook cannot be opened.
bool inflateSheets(const QString &workbook, const std::function<void()> &startSheet,
                   const std::function<void(const QByteArray &chunk)> &takeChunk)
{
    unzFile zip = unzOpen64(QFile::encodeName(workbook).constData());
    if (!zip)
        return false;
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    for (int found = unzGoToFirstFile(zip); found == UNZ_OK; found = unzGoToNextFile(zip)) {
        char name[256] = {};
        if (unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK ||
            !QByteArray(name).startsWith("xl/worksheets/sheet") || unzOpenCurrentFile(zip) != UNZ_OK)
            continue;
        startSheet();
        for (;;) {
            const int read = unzReadCurrentFile(zip, chunk.data(), unsigned(chunk.size()));
            if (read <= 0)
                break;
            takeChunk(QByteArray::fromRawData(chunk.constData(), read));
        }
        unzCloseCurrentFile(zip);
    }
    unzClose(zip);
    return true;
}

// The sheets' XML inflated and nothing done with it: the share of any reader that zlib takes. The bytes
// inflated; -1 when the workbook cannot be opened.
qint64 inflatedBytes(const QString &workbook)
{
    qint64 bytes = 0;
    const bool opened = inflateSheets(
        workbook, [] {}, [&bytes](const QByteArray &chunk) { bytes += chunk.size(); });
    return opened ? bytes : -1;
}

// The sheets' XML inflated and tokenised by QXmlStreamReader, nothing done with the tokens: the least a reader
// built on it can cost. The count of tokens read; -1 when the workbook cannot be opened.
qint64 tokeniseSheets(const QString &workbook)
{
    qint64 tokens = 0;
    QXmlStreamReader xml;
    const auto takeTokens = [&] {
        while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd())
            ++tokens;
    };
    const bool opened = inflateSheets(
        workbook, [&xml] { xml.clear(); },
        [&](const QByteArray &chunk) {
            // QXmlStreamReader keeps what it is given; the chunk is overwritten next.
            xml.addData(QByteArray(chunk.constData(), chunk.size()));
            takeTokens();
        });
    return opened ? tokens : -1;
}

// The program's workbook of a million readings with its texts moved into a shared-strings table, as a
// spreadsheet program saves one: a million distinct time stamps in it.
const char sharedStringsScript[] = R"py(
import json, re, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
strings = {}
def shared(match):
    index = strings.setdefault(match.group(3), len(strings))
    return '<c r="%s"%s t="s"><v>%d</v></c>' % (match.group(1), match.group(2), index)
cell = re.compile(r'<c r="([A-Z]+[0-9]+)"([^>]*?) t="inlineStr"><is><t[^>]*>(.*?)</t></is></c>')
relationship = ('<Relationship Id="rIdShared" Target="sharedStrings.xml" Type="http://schemas.openxmlformats.org/'
                'officeDocument/2006/relationships/sharedStrings"/>')
with zipfile.ZipFile(source) as z, zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as out:
    for info in z.infolist():
        data = z.read(info.filename)
        if info.filename == 'xl/sharedStrings.xml':
            continue
        if info.filename.startswith('xl/worksheets/sheet'):
            data = cell.sub(shared, data.decode('utf-8')).encode('utf-8')
        elif info.filename == 'xl/_rels/workbook.xml.rels' and b'sharedStrings' not in data:
            data = data.replace(b'</Relationships>', relationship.encode() + b'</Relationships>')
        out.writestr(info, data)
    items = ''.join('<si><t>%s</t></si>' % text for text in strings)
    out.writestr('xl/sharedStrings.xml', '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                 'count="%d" uniqueCount="%d">%s</sst>' % (len(strings), len(strings), items))
print(json.dumps({'strings': len(strings)}))
)py";

// The ".tmp" of a million readings and the workbook built from it, renamed so that it is read without the
// ".tmp"; empty names when the workbook was not built. Built once per run.
QPair<QString, QString> millionReadingWorkbook()
{
    static const QPair<QString, QString> files = [] {
        const QString tmpName = scratchPath(QStringLiteral("reference.xlsx"));
        const QString workbook = scratchPath(QStringLiteral("mailed.xlsx"));
        writeRecordingLines(tmpName + QStringLiteral(".tmp"), readings, RecordingFormat::Xlsx);
        if (buildRecordingWorkbook(tmpName) != WorkbookResult::Written || !QFile::rename(tmpName, workbook))
            return QPair<QString, QString>();
        return qMakePair(tmpName, workbook);
    }();
    return files;
}

// Reading the same million readings from the ".tmp" and from a workbook, each iteration, with what else is
// timed between the two; the peak growth of resident memory while reading the workbook against the memory of
// the readings kept.
class WorkbookReads
{
public:
    // False, with the state's error set, when either was not read whole or between fails.
    bool read(benchmark::State &state, const QString &tmpName, const QString &workbook,
              const std::function<bool()> &between)
    {
        {
            RecordingReader reader(tmpName);
            fromTmp.start();
            reader.readMore();
            fromTmp.stop();
            if (reader.times().size() != readings) {
                state.SkipWithError("the .tmp was not read whole");
                return false;
            }
        }
        if (!between())
            return false;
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
            return false;
        }
        return true;
    }

    void report(benchmark::State &state) const
    {
        const double iterations = double(state.iterations());
        state.counters["ms_tmp"] = fromTmp.seconds() * 1e3 / iterations;
        state.counters["ms_workbook"] = fromWorkbook.seconds() * 1e3 / iterations;
        state.counters["ratio_to_tmp"] = fromWorkbook.seconds() / fromTmp.seconds();
        state.counters["kept_MiB"] = double(keptKib) / 1024.0;
        if (peakKnown) {
            state.counters["peak_growth_MiB"] = double(peakGrowthKib) / 1024.0;
            state.counters["ratio_memory_to_kept"] = double(peakGrowthKib) / double(keptKib);
        } else {
            state.SetLabel("peak memory unknown: /proc/self/clear_refs not writable");
        }
    }

    Stopwatch fromTmp;

private:
    Stopwatch fromWorkbook;
    qint64 peakGrowthKib = 0;
    qint64 keptKib = 0;
    bool peakKnown = true;
};

// A workbook of a million readings read without its ".tmp", against reading the same lines from the ".tmp" in
// the same run (goal: at most 10 times as long), and the peak growth of resident memory while reading it
// against the memory of the readings kept (goal: no larger). Timed beside them: the sheets' XML inflated alone,
// the share zlib takes of any reader, and inflated and tokenised by QXmlStreamReader alone, which is what the
// reader cost before it scanned the sheets itself and still costs for a sheet only QXmlStreamReader takes.
void BM_WorkbookRead(benchmark::State &state)
{
    const QPair<QString, QString> files = millionReadingWorkbook();
    if (files.second.isEmpty()) {
        state.SkipWithError("the workbook was not built");
        return;
    }
    WorkbookReads reads;
    Stopwatch tokensAlone;
    Stopwatch inflateAlone;
    const auto alone = [&] {
        inflateAlone.start();
        const qint64 inflated = inflatedBytes(files.second);
        inflateAlone.stop();
        if (inflated < qint64(readings) * 50) {
            state.SkipWithError("the sheets were not inflated");
            return false;
        }
        tokensAlone.start();
        const qint64 tokens = tokeniseSheets(files.second);
        tokensAlone.stop();
        // Some twenty tokens to a row.
        if (tokens < qint64(readings) * 10) {
            state.SkipWithError("the sheets were not tokenised");
            return false;
        }
        return true;
    };
    for (auto _ : state) {
        if (!reads.read(state, files.first, files.second, alone))
            break;
    }
    reads.report(state);
    const double iterations = double(state.iterations());
    state.counters["ms_inflate_alone"] = inflateAlone.seconds() * 1e3 / iterations;
    state.counters["ratio_inflate_alone_to_tmp"] = inflateAlone.seconds() / reads.fromTmp.seconds();
    state.counters["ms_xml_tokens_alone"] = tokensAlone.seconds() * 1e3 / iterations;
    state.counters["ratio_tokens_alone_to_tmp"] = tokensAlone.seconds() / reads.fromTmp.seconds();
}
BENCHMARK(BM_WorkbookRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same million readings with their time stamps in a shared-strings table (read with QXmlStreamReader and
// kept whole, as the cells refer to it in any order), against the ".tmp" in the same run.
void BM_WorkbookReadSharedStrings(benchmark::State &state)
{
    const QPair<QString, QString> files = millionReadingWorkbook();
    const QString workbook = scratchPath(QStringLiteral("shared.xlsx"));
    if (files.second.isEmpty() ||
        runPythonJson(sharedStringsScript, {files.second, workbook}, 600000).object().value("strings").toInt() <
            readings) {
        state.SkipWithError("the workbook was not built");
        return;
    }
    WorkbookReads reads;
    for (auto _ : state) {
        if (!reads.read(state, files.first, workbook, [] { return true; }))
            break;
    }
    reads.report(state);
}
BENCHMARK(BM_WorkbookReadSharedStrings)->Unit(benchmark::kMillisecond)->Iterations(3);

// The CPU time the calling thread has used, in milliseconds.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Notes the longest time between two turns of the event loop of the thread it was made on: a timer of 1 ms
// that never waits longer than the loop lets it. Beside the wall time, the CPU time the thread used in that
// while: its own work, without the waits for a core that a busy machine adds.
class LoopBlockWatch : public QObject
{
public:
    LoopBlockWatch()
    {
        timer.setInterval(1);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            longestMs = qMax(longestMs, double(sinceLast.nsecsElapsed()) / 1e6);
            const double cpu = threadCpuMs();
            longestCpuMs = qMax(longestCpuMs, cpu - lastCpuMs);
            lastCpuMs = cpu;
            sinceLast.start();
        });
        sinceLast.start();
        lastCpuMs = threadCpuMs();
        timer.start();
    }
    double longestMs = 0.0;
    double longestCpuMs = 0.0;

private:
    QTimer timer;
    QElapsedTimer sinceLast;
    double lastCpuMs = 0.0;
};

// The viewer reads a workbook of a million rows (and, as the reference, its ".tmp") off the window's thread
// while a timer on the window's thread notes the loop's longest block (goal: under 50 ms), from the open to the
// first paint of the readings; beside it the longest block of the idle loop beside a busy thread in the same
// run, each read's time and the workbook's against the ".tmp".
void BM_ViewerEventLoopWhileReading(benchmark::State &state)
{
    const QPair<QString, QString> files = millionReadingWorkbook();
    if (files.second.isEmpty()) {
        state.SkipWithError("the workbook was not built");
        return;
    }
    double longestWorkbookMs = 0.0;
    double longestWorkbookCpuMs = 0.0;
    double longestTmpMs = 0.0;
    double longestIdleMs = 0.0;
    Stopwatch fromTmp;
    Stopwatch fromWorkbook;
    for (auto _ : state) {
        // The reference: the loop with nothing to do for a second while another thread keeps a core busy, as the
        // read does; on a busy machine it waits for its turn as well.
        {
            std::atomic_bool spin{true};
            std::unique_ptr<QThread> busy(QThread::create([&spin] {
                while (spin)
                    ;
            }));
            busy->start();
            LoopBlockWatch idle;
            QElapsedTimer second;
            second.start();
            while (second.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
            longestIdleMs = qMax(longestIdleMs, idle.longestMs);
            spin = false;
            busy->wait();
        }
        for (const bool workbook : {false, true}) {
            auto viewer = shownViewer();
            Stopwatch &watch = workbook ? fromWorkbook : fromTmp;
            LoopBlockWatch blocks;
            watch.start();
            const bool read = readWhole(*viewer, workbook ? files.second : files.first);
            // The readings' first paint, which the end of the read scheduled, if the loop has not painted yet.
            QCoreApplication::processEvents();
            watch.stop();
            QCoreApplication::processEvents();
            (workbook ? longestWorkbookMs : longestTmpMs) =
                qMax(workbook ? longestWorkbookMs : longestTmpMs, blocks.longestMs);
            if (workbook)
                longestWorkbookCpuMs = qMax(longestWorkbookCpuMs, blocks.longestCpuMs);
            if (!read || curveSize(*viewer) != size_t(readings)) {
                state.SkipWithError("the recording was not read whole");
                return;
            }
        }
    }
    const double iterations = double(state.iterations());
    state.counters["longest_block_ms"] = longestWorkbookMs;
    state.counters["ratio_to_50ms"] = longestWorkbookMs / 50.0;
    state.counters["longest_block_cpu_ms"] = longestWorkbookCpuMs;
    state.counters["longest_block_tmp_ms"] = longestTmpMs;
    state.counters["longest_block_idle_ms"] = longestIdleMs;
    state.counters["ms_workbook"] = fromWorkbook.seconds() * 1e3 / iterations;
    state.counters["ms_tmp"] = fromTmp.seconds() * 1e3 / iterations;
    state.counters["ratio_to_tmp"] = fromWorkbook.seconds() / fromTmp.seconds();
}
BENCHMARK(BM_ViewerEventLoopWhileReading)->Unit(benchmark::kMillisecond)->Iterations(3);

// Sheet XML of at least `bytes` bytes: 0, rows as the program writes them; 1, one row of one text cell; 2, one
// comment between two rows.
QByteArray sheetOf(qint64 bytes, int kind)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"http://"
                     "schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    xml.reserve(int(bytes) + 4096);
    const auto row = [&xml](int r) {
        xml += "<row r=\"" + QByteArray::number(r) + "\"><c r=\"A" + QByteArray::number(r) +
               "\" t=\"inlineStr\"><is><t>" +
               recordedStamp(r).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8() + "</t></is></c><c r=\"B" +
               QByteArray::number(r) + "\"><v>" + QByteArray::number(r * 0.1) + "</v></c><c r=\"C" +
               QByteArray::number(r) + "\"><v>" + QByteArray::number(recordedTemperature(r), 'f', 3) + "</v></c></row>";
    };
    row(1);
    if (kind == 0) {
        for (int r = 2; xml.size() < bytes; ++r)
            row(r);
    } else {
        const int size = int(bytes - xml.size());
        xml += kind == 1 ? "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>" : "<!--";
        xml += QByteArray(qMax(0, size), 'x');
        xml += kind == 1 ? "</t></is></c></row>" : "-->";
        row(3);
    }
    return xml + "</sheetData></worksheet>";
}

// Seconds to read xml in pieces of 64 KiB (as the archive inflates them) with the scanner, or with
// QXmlStreamReader as the scanner's fallback does; the rows read.
double scanSeconds(const QByteArray &xml, bool withScanner, qint64 *rowsRead)
{
    SharedStrings strings;
    qint64 rows = 0;
    const WorkbookRowHandler take = [&rows](const QByteArray &) { ++rows; };
    // Beyond the reader's limit, which would end a read of the long element: what the scan itself costs.
    SheetRows sheetRows(strings, take, 1 << 30);
    sheetRows.startSheet(0);
    int at = 0;
    const SheetSource source = [&xml, &at](char *into, int size) {
        const int count = qMin(qMin(size, 64 * 1024), xml.size() - at);
        std::memcpy(into, xml.constData() + at, size_t(count));
        at += count;
        return count;
    };
    Stopwatch watch;
    watch.start();
    SheetEnd end = SheetEnd::Malformed;
    if (withScanner) {
        SheetScanner scanner(sheetRows);
        end = scanner.scan(source);
    } else {
        QString error;
        end = readSheetXml(source, sheetRows, &error);
    }
    watch.stop();
    *rowsRead = end == SheetEnd::Read ? rows : -1;
    return watch.seconds();
}

// One text cell, or one comment, of range(0) MiB against a sheet of as many bytes of the program's rows, per
// byte (goal for the cell: at most 1.5 times), with the scanner and with the fallback through QXmlStreamReader.
void BM_SheetLongElement(benchmark::State &state)
{
    const qint64 bytes = state.range(0) << 20;
    const QByteArray normal = sheetOf(bytes, 0);
    const QByteArray cell = sheetOf(bytes, 1);
    const QByteArray comment = sheetOf(bytes, 2);
    double seconds[2][3] = {};
    for (auto _ : state) {
        for (const bool withScanner : {true, false}) {
            const QByteArray *sheets[] = {&normal, &cell, &comment};
            for (int kind = 0; kind < 3; ++kind) {
                qint64 rows = 0;
                seconds[withScanner ? 0 : 1][kind] += scanSeconds(*sheets[kind], withScanner, &rows);
                if (rows < (kind == 0 ? bytes / 200 : kind == 1 ? 3 : 2)) {
                    state.SkipWithError("the sheet was not read whole");
                    return;
                }
            }
        }
    }
    const double iterations = double(state.iterations());
    const auto nsPerByte = [&](double total, const QByteArray &xml) { return total * 1e9 / iterations / xml.size(); };
    const char *names[] = {"scanner", "fallback"};
    for (int reader = 0; reader < 2; ++reader) {
        const double normalNs = nsPerByte(seconds[reader][0], normal);
        const std::string name = names[reader];
        state.counters[name + "_ns_per_byte_sheet"] = normalNs;
        state.counters[name + "_ratio_cell"] = nsPerByte(seconds[reader][1], cell) / normalNs;
        state.counters[name + "_ratio_comment"] = nsPerByte(seconds[reader][2], comment) / normalNs;
        state.counters[name + "_ms_cell"] = seconds[reader][1] * 1e3 / iterations;
    }
}
BENCHMARK(BM_SheetLongElement)->ArgName("MiB")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace
