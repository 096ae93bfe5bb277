// thermavik-cli record when its port is lost: how soon after the instrument's return its first reading is
// recorded, against what the instrument itself allows (its first reading after an identification), and the
// CPU the tool uses while it waits for a port that stays away. Real simulator and tool processes.
#include "benchsupport.h"

#include "cliprocess.h"
#include "device-serial.h"
#include "port-reconnector.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/resource.h>

using namespace Bench;

namespace {

// Goals: the first reading recorded at most 1 s after the instrument's own first reading after identification;
// under 1 % of a core while waiting.
constexpr double returnGoalSeconds = 1.0;
constexpr double waitCpuGoal = 0.01;
constexpr int periodMs = 100;
constexpr int waitMeasureMs = 30000;
constexpr int stepTimeoutMs = 20000;

QString linkPath()
{
    return scratchPath(QStringLiteral("usb-bench-if00-port0"));
}

// Follows a growing trace file; each call takes the lines written since the last.
class TraceFollower
{
public:
    explicit TraceFollower(const QString &path) : file(path) {}
    QList<QByteArray> newLines()
    {
        if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
            return {};
        partial += file.readAll();
        QList<QByteArray> lines = partial.split('\n');
        partial = lines.takeLast();
        return lines;
    }

private:
    QFile file;
    QByteArray partial;
};

std::unique_ptr<QProcess> startRecording(const QString &output)
{
    return startCli(
        {QStringLiteral("record"), linkPath(), QStringLiteral("--output"), output, QStringLiteral("--json")});
}

void BM_ReturnToFirstRecorded(benchmark::State &state)
{
    const int returns = int(state.range(0));
    qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(scratchPath(QStringLiteral("simulators"))));
    // Down long enough for the tool to notice the loss; up long enough for several readings.
    SimulatorProcess simulator;
    QString error;
    if (!simulator.start(scratchPath(QStringLiteral("reconnect-trace.txt")),
                         {QStringLiteral("--link"), linkPath(), QStringLiteral("--period"), QString::number(periodMs),
                          QStringLiteral("--fault"), QStringLiteral("unplug-after=2.3:1.7")},
                         &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    double totalLatency = 0, worstLatency = 0, totalIdentify = 0, totalInstrument = 0, worstBeyond = -1e9;
    int measured = 0;
    for (auto _ : state) {
        const std::unique_ptr<QProcess> tool = startRecording(scratchPath(QStringLiteral("reconnect.csv")));
        TraceFollower trace(simulator.tracePath());
        QByteArray toolOut;
        QElapsedTimer clock;
        clock.start();
        // Per return: when the terminal came back, when the instrument identified itself and sent its first
        // reading after that, and when the tool printed that reading.
        qint64 back = -1, identifiedAt = -1, instrumentFirst = -1;
        QByteArray firstKelvin;
        bool seenFirstStart = false;
        while (measured < returns && clock.elapsed() < qint64(returns) * stepTimeoutMs) {
            QTest::qWait(2);
            const qint64 now = clock.elapsed();
            for (const QByteArray &line : trace.newLines()) {
                if (line.startsWith("# plugged in again on ")) {
                    back = now;
                    identifiedAt = instrumentFirst = -1;
                    firstKelvin.clear();
                    seenFirstStart = true;
                } else if (back >= 0 && identifiedAt < 0 && line.startsWith("> *COMPAT = ")) {
                    identifiedAt = now;
                } else if (identifiedAt >= 0 && instrumentFirst < 0 && line.startsWith("> *T = ")) {
                    instrumentFirst = now;
                    firstKelvin = line.mid(7, line.indexOf(" K") - 7);
                }
            }
            toolOut += tool->readAllStandardOutput();
            if (!seenFirstStart || firstKelvin.isEmpty())
                continue;
            const QList<QByteArray> lines = toolOut.split('\n');
            toolOut = lines.last();
            for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
                const QJsonObject reading = QJsonDocument::fromJson(line).object();
                if (QByteArray::number(reading.value(QStringLiteral("kelvin")).toDouble(), 'f', 3) != firstKelvin)
                    continue;
                const double latency = (now - back) / 1000.0;
                const double instrumentOwn = (instrumentFirst - back) / 1000.0;
                totalLatency += latency;
                worstLatency = qMax(worstLatency, latency);
                totalIdentify += (identifiedAt - back) / 1000.0;
                totalInstrument += instrumentOwn;
                // Beyond the instrument's own first reading after an identification the instant it came back:
                // one period at most.
                worstBeyond = qMax(worstBeyond, latency - periodMs / 1000.0);
                ++measured;
                back = -1;
                firstKelvin.clear();
                break;
            }
        }
        ::kill(pid_t(tool->processId()), SIGINT);
        finishCli(*tool, stepTimeoutMs);
    }
    if (measured < returns) {
        state.SkipWithError("the tool did not record a reading after every return");
        return;
    }
    state.counters["returns"] = measured;
    state.counters["s_to_first_recorded_mean"] = totalLatency / measured;
    state.counters["s_to_first_recorded_worst"] = worstLatency;
    state.counters["s_to_identified_mean"] = totalIdentify / measured;
    state.counters["s_instrument_first_after_ident_mean"] = totalInstrument / measured;
    state.counters["worst_beyond_instrument_s"] = worstBeyond;
    state.counters["ratio_to_goal"] = worstBeyond / returnGoalSeconds;
}
BENCHMARK(BM_ReturnToFirstRecorded)->ArgName("returns")->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_WaitingForLostPort(benchmark::State &state)
{
    qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(scratchPath(QStringLiteral("simulators"))));
    for (auto _ : state) {
        auto simulator = std::make_unique<SimulatorProcess>();
        QString error;
        if (!simulator->start(
                scratchPath(QStringLiteral("waiting-trace.txt")),
                {QStringLiteral("--link"), linkPath(), QStringLiteral("--period"), QString::number(periodMs)},
                &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        const std::unique_ptr<QProcess> tool = startRecording(scratchPath(QStringLiteral("waiting.csv")));
        if (!QTest::qWaitFor([&] { return tool->canReadLine(); }, stepTimeoutMs)) {
            state.SkipWithError("no reading recorded");
            return;
        }
        // The simulator ends and its link goes, as udev's does: the port is lost for good.
        simulator.reset();
        QFile::remove(linkPath());
        QByteArray err;
        if (!QTest::qWaitFor(
                [&] {
                    err += tool->readAllStandardError();
                    return err.contains("waiting for it to come back");
                },
                stepTimeoutMs)) {
            state.SkipWithError("the tool did not notice the loss");
            return;
        }
        const double cpuBefore = processCpuSeconds(tool->processId());
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(waitMeasureMs);
        const double cpu = processCpuSeconds(tool->processId()) - cpuBefore;
        const double seconds = clock.elapsed() / 1000.0;
        ::kill(pid_t(tool->processId()), SIGINT);
        finishCli(*tool, stepTimeoutMs);
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_share_of_core"] = cpu / seconds;
        state.counters["ratio_to_goal"] = cpu / seconds / waitCpuGoal;
    }
}
BENCHMARK(BM_WaitingForLostPort)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// CPU seconds this thread has used.
double threadCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The wait for a USB adapter, whose serial number is looked for in the system's port list every second: the
// check the tool's own wait above skips for a pseudo-terminal, which has no USB serial number.
void BM_WaitingForUsbAdapter(benchmark::State &state)
{
    for (auto _ : state) {
        Device device;
        PortReconnector reconnector(&device);
        reconnector.start(scratchPath(QStringLiteral("ttyUSB-gone")), QStringLiteral("NO-SUCH-ADAPTER"),
                          QStringLiteral("SIM00001"));
        const double cpuBefore = threadCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        // A plain event loop: QTest::qWait would wake every few milliseconds itself.
        QEventLoop loop;
        QTimer::singleShot(waitMeasureMs, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = threadCpuSeconds() - cpuBefore;
        const double seconds = clock.elapsed() / 1000.0;
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_share_of_core"] = cpu / seconds;
        state.counters["ratio_to_goal"] = cpu / seconds / waitCpuGoal;
    }
}
BENCHMARK(BM_WaitingForUsbAdapter)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
