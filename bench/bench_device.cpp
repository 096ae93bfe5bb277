// Reply parsing: bytes reaching Device, through the pseudo-terminal and straight into the buffer,
// up to the temperatureChanged and parameterReceived signals.
#include "benchsupport.h"

#include "device-serial.h"
#include "logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <malloc.h>

using namespace Bench;

namespace {

struct SignalCounter
{
    explicit SignalCounter(Device &device)
    {
        QObject::connect(&device, &Device::temperatureChanged, [this](double) { ++readings; });
        QObject::connect(&device, &Device::parameterReceived,
                         [this](const QString &, const QString &) { ++parameters; });
    }
    qint64 readings = 0;
    qint64 parameters = 0;
};

// The device log on (as the window runs) or off (as the headless tool runs): with the category off, no
// message is formatted at all.
class DebugLogging
{
public:
    explicit DebugLogging(bool enabled) { category().setEnabled(QtDebugMsg, enabled); }
    ~DebugLogging() { category().setEnabled(QtDebugMsg, true); }

private:
    static QLoggingCategory &category() { return const_cast<QLoggingCategory &>(lcDevice()); }
};

// 1000 lines per call of serialParse, one in ten a parameter reply.
void BM_ParseBuffer(benchmark::State &state)
{
    DebugLogging logging(state.range(0) != 0);
    const int linesPerChunk = 1000;
    const QByteArray chunk = bufferedLines(linesPerChunk, 10);
    Device device;
    SignalCounter counter(device);
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        device.rxBuffer = chunk;
        device.serialParse();
        watch.stop();
    }
    if (counter.readings + counter.parameters != qint64(state.iterations()) * linesPerChunk)
        state.SkipWithError("signals lost");
    setLineRateCounters(state, double(state.iterations()) * linesPerChunk, watch.seconds());
}
BENCHMARK(BM_ParseBuffer)->ArgName("debug_log")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The whole receive path: bytes written to the pseudo-terminal, readyRead, serialRead, serialParse.
void BM_SerialReadPty(benchmark::State &state)
{
    DebugLogging logging(state.range(0) != 0);
    PtyWriter instrument;
    Device device;
    if (!instrument.isOpen() || !device.openPort(instrument.portName())) {
        state.SkipWithError("cannot open a pseudo-terminal");
        return;
    }
    SignalCounter counter(device);
    const int linesPerChunk = 100;
    QByteArray chunk;
    for (int i = 0; i < linesPerChunk; ++i)
        chunk += readingLine;

    Stopwatch watch;
    for (auto _ : state) {
        const qint64 target = counter.readings + linesPerChunk;
        watch.start();
        instrument.write(chunk);
        QElapsedTimer limit;
        limit.start();
        while (counter.readings < target && limit.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        watch.stop();
        if (counter.readings < target) {
            state.SkipWithError("readings did not arrive");
            break;
        }
        instrument.drain();
    }
    device.close();
    setLineRateCounters(state, double(state.iterations()) * linesPerChunk, watch.seconds());
}
BENCHMARK(BM_SerialReadPty)->ArgName("debug_log")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// One line of the given length arriving 16 bytes per read: the cost grows with the bytes that are
// searched for a line end on every read.
void BM_LongLineInPieces(benchmark::State &state)
{
    DebugLogging logging(false);
    const int length = int(state.range(0));
    const int piece = 16;
    PtyWriter instrument;
    Device device;
    if (!instrument.isOpen() || !device.openPort(instrument.portName())) {
        state.SkipWithError("cannot open a pseudo-terminal");
        return;
    }
    const QByteArray line = "relay1:name = " + QByteArray(length - 14, 'x');
    qint64 received = 0;
    QObject::connect(&device, &Device::parameterReceived,
                     [&received](const QString &, const QString &) { ++received; });
    // Each piece is waited for before the next is written, so that every piece is one read.
    Stopwatch watch;
    for (auto _ : state) {
        const qint64 target = received + 1;
        watch.start();
        for (int offset = 0; offset < length; offset += piece) {
            instrument.write(line.mid(offset, piece));
            QElapsedTimer limit;
            limit.start();
            while (device.rxBuffer.size() < qMin(offset + piece, length) && limit.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        instrument.write("\r\n");
        QElapsedTimer limit;
        limit.start();
        while (received < target && limit.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        watch.stop();
        if (received < target) {
            state.SkipWithError("line did not arrive");
            break;
        }
        instrument.drain();
    }
    device.close();
    state.counters["us_per_line"] = watch.seconds() * 1e6 / double(state.iterations());
    state.counters["ns_per_byte"] = watch.seconds() * 1e9 / double(state.iterations()) / length;
    state.SetComplexityN(length);
}
// Up to the longest line the Device keeps; longer ones are dropped (BM_EndlessLineMemory).
BENCHMARK(BM_LongLineInPieces)
    ->ArgName("length")
    ->RangeMultiplier(4)
    ->Range(1 << 10, Device::maxLineLength)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// 50 MB without a line end, written as fast as the terminal takes it, then one reading: the memory the
// Device takes for it (peak growth of the resident size) and the longest time one serialRead blocked
// the event loop.
void BM_EndlessLineMemory(benchmark::State &state)
{
    DebugLogging logging(false);
    const qint64 length = state.range(0) * 1024 * 1024;
    PtyWriter instrument;
    Device device;
    if (!instrument.isOpen() || !device.openPort(instrument.portName())) {
        state.SkipWithError("cannot open a pseudo-terminal");
        return;
    }
    qint64 readings = 0;
    QObject::connect(&device, &Device::temperatureChanged, [&readings](double) { ++readings; });
    const QByteArray chunk(64 * 1024, 'x');
    qint64 peakGrowthKib = 0;
    qint64 largestBuffer = 0;
    qint64 longestReadNs = 0;
    Stopwatch watch;
    for (auto _ : state) {
        malloc_trim(0);
        const bool peakKnown = resetPeakResident();
        const qint64 before = residentKib();
        const qint64 target = readings + 1;
        watch.start();
        // The terminal holds little: it is fed what it takes while the event loop lets the Device read.
        for (qint64 written = 0; written < length;) {
            const qint64 count = instrument.writeSome(chunk.left(int(qMin<qint64>(chunk.size(), length - written))));
            if (count < 0)
                break;
            written += count;
            QElapsedTimer read;
            read.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longestReadNs = qMax(longestReadNs, read.nsecsElapsed());
            largestBuffer = qMax<qint64>(largestBuffer, device.rxBuffer.size());
        }
        instrument.write("\r\n*T = 4.200 K\r\n");
        QElapsedTimer limit;
        limit.start();
        while (readings < target && limit.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        watch.stop();
        if (readings < target) {
            state.SkipWithError("the reading after the line did not arrive");
            break;
        }
        if (peakKnown)
            peakGrowthKib = qMax(peakGrowthKib, peakResidentKib() - before);
        instrument.drain();
    }
    device.close();
    state.counters["MB_per_s"] = double(length) * double(state.iterations()) / watch.seconds() / 1e6;
    state.counters["peak_growth_MiB"] = double(peakGrowthKib) / 1024.0;
    state.counters["largest_buffer_KiB"] = double(largestBuffer) / 1024.0;
    state.counters["longest_event_ms"] = double(longestReadNs) / 1e6;
}
BENCHMARK(BM_EndlessLineMemory)->ArgName("MB")->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
