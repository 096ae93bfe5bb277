// A lost port: how soon after the instrument's return its first reading is recorded, by thermavik-cli record and by
// the window, against what the instrument itself allows (its first reading after an identification), and the CPU
// the tool uses while it waits for a port that stays away. Real simulator and tool processes, the real window.
#include "benchsupport.h"

#include "cliprocess.h"
#include "device-serial.h"
#include "fakesysfs.h"
#include "mainwindow.h"
#include "port-reconnector.h"
#include "simulatorprocess.h"
#include "testfiles.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <QVector>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <utility>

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

// Follows a growing file, a simulator's trace or a recording; each call takes the lines written since the last.
class GrowingFile
{
public:
    explicit GrowingFile(const QString &path) : file(path) {}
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

// A temperature as the instrument writes it ("293.150"), to match a reading wherever it went.
QByteArray kelvinText(double kelvin)
{
    return QByteArray::number(kelvin, 'f', 3);
}

// The same from a number's text; empty when it is none.
QByteArray kelvinText(const QByteArray &number)
{
    bool ok = false;
    const double kelvin = number.trimmed().toDouble(&ok);
    return ok ? kelvinText(kelvin) : QByteArray();
}

// Where the simulators announce their ports: the benchmark's own, not the user's.
void announceSimulatorsInScratch()
{
    qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(scratchPath(QStringLiteral("simulators"))));
}

// Down long enough for a front end to notice the loss; up long enough for several readings.
bool startReturningSimulator(SimulatorProcess *simulator, const QString &traceName, QString *error)
{
    announceSimulatorsInScratch();
    return simulator->start(scratchPath(traceName),
                            {QStringLiteral("--link"), linkPath(), QStringLiteral("--period"),
                             QString::number(periodMs), QStringLiteral("--fault"),
                             QStringLiteral("unplug-after=2.3:1.7")},
                            error);
}

// How soon after each return of the instrument a front end records its first reading after the identification.
// The simulator's trace tells when the new terminal was there ("# plugged in again"), when the instrument
// answered the identification and which reading it sent first after that; the front end's output (what the tool
// printed, or the window's recording file) tells when that reading was recorded. Both are looked at every 2 ms
// on one clock, from an event loop that also runs a front end living in this process.
class ReturnFigures
{
public:
    // The front end's lines written since the last call, and the temperature a line records (kelvinText; empty
    // for a line that records none).
    using NewLines = std::function<QList<QByteArray>()>;
    using KelvinOf = std::function<QByteArray(const QByteArray &line)>;

    explicit ReturnFigures(const QString &tracePath) : trace(tracePath) {}

    // Until `returns` were measured; false when they were not within the time allowed.
    bool measure(int returns, const NewLines &frontEndLines, const KelvinOf &kelvinOf)
    {
        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        QTimer look;
        look.setTimerType(Qt::PreciseTimer);
        QObject::connect(&look, &QTimer::timeout, &loop, [&] {
            const qint64 now = clock.elapsed();
            followTrace(now);
            for (const QByteArray &line : frontEndLines()) {
                const QByteArray kelvin = kelvinOf(line);
                if (back >= 0 && !kelvin.isEmpty())
                    recordedSinceBack.append({kelvin, now});
            }
            takeRecordedFirst();
            if (measured >= returns || now > qint64(returns) * stepTimeoutMs)
                loop.quit();
        });
        look.start(lookIntervalMs);
        loop.exec();
        return measured >= returns;
    }

    void setCounters(benchmark::State &state) const
    {
        state.counters["returns"] = measured;
        state.counters["s_to_first_recorded_mean"] = totalLatency / measured;
        state.counters["s_to_first_recorded_worst"] = worstLatency;
        state.counters["s_to_identified_mean"] = totalIdentify / measured;
        state.counters["s_instrument_first_after_ident_mean"] = totalInstrument / measured;
        state.counters["s_recorded_after_sent_worst"] = worstAfterSent;
        state.counters["worst_beyond_instrument_s"] = worstBeyond;
        state.counters["ratio_to_goal"] = worstBeyond / returnGoalSeconds;
    }

private:
    static constexpr int lookIntervalMs = 2;

    void followTrace(qint64 now)
    {
        for (const QByteArray &line : trace.newLines()) {
            if (line.startsWith("# plugged in again on ")) {
                back = now;
                identifiedAt = instrumentFirst = -1;
                firstKelvin.clear();
                recordedSinceBack.clear();
            } else if (back >= 0 && identifiedAt < 0 && line.startsWith("> *COMPAT = ")) {
                identifiedAt = now;
            } else if (identifiedAt >= 0 && instrumentFirst < 0 && line.startsWith("> *T = ")) {
                instrumentFirst = now;
                firstKelvin = kelvinText(line.mid(7, line.indexOf(" K") - 7));
            }
        }
    }

    // The instrument writes a reading before it traces it: the front end may have recorded it a look earlier.
    void takeRecordedFirst()
    {
        if (firstKelvin.isEmpty())
            return;
        for (const auto &[kelvin, at] : std::as_const(recordedSinceBack)) {
            if (kelvin != firstKelvin)
                continue;
            const double latency = (at - back) / 1000.0;
            totalLatency += latency;
            worstLatency = qMax(worstLatency, latency);
            totalIdentify += (identifiedAt - back) / 1000.0;
            totalInstrument += (instrumentFirst - back) / 1000.0;
            worstAfterSent = qMax(worstAfterSent, (at - instrumentFirst) / 1000.0);
            // Beyond the instrument's own first reading after an identification the instant it came back: one
            // period at most.
            worstBeyond = qMax(worstBeyond, latency - periodMs / 1000.0);
            ++measured;
            back = -1;
            firstKelvin.clear();
            recordedSinceBack.clear();
            return;
        }
    }

    GrowingFile trace;
    // Per return, in ms on the clock of measure(): when the terminal came back, when the instrument identified
    // itself and sent its first reading after that, and what the front end recorded since it came back.
    qint64 back = -1;
    qint64 identifiedAt = -1;
    qint64 instrumentFirst = -1;
    QByteArray firstKelvin;
    QVector<std::pair<QByteArray, qint64>> recordedSinceBack;
    int measured = 0;
    double totalLatency = 0;
    double worstLatency = 0;
    double totalIdentify = 0;
    double totalInstrument = 0;
    double worstAfterSent = -1e9;
    double worstBeyond = -1e9;
};

std::unique_ptr<QProcess> startRecording(const QString &output)
{
    return startCli(
        {QStringLiteral("record"), linkPath(), QStringLiteral("--output"), output, QStringLiteral("--json")});
}

void BM_ReturnToFirstRecorded(benchmark::State &state)
{
    const int returns = int(state.range(0));
    SimulatorProcess simulator;
    QString error;
    if (!startReturningSimulator(&simulator, QStringLiteral("reconnect-trace.txt"), &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    ReturnFigures figures(simulator.tracePath());
    bool measured = false;
    for (auto _ : state) {
        const std::unique_ptr<QProcess> tool = startRecording(scratchPath(QStringLiteral("reconnect.csv")));
        QByteArray toolOut;
        measured = figures.measure(
            returns,
            [&] {
                toolOut += tool->readAllStandardOutput();
                QList<QByteArray> lines = toolOut.split('\n');
                toolOut = lines.takeLast();
                return lines;
            },
            [](const QByteArray &line) {
                const QJsonValue kelvin = QJsonDocument::fromJson(line).object().value(QStringLiteral("kelvin"));
                return kelvin.isDouble() ? kelvinText(kelvin.toDouble()) : QByteArray();
            });
        ::kill(pid_t(tool->processId()), SIGINT);
        finishCli(*tool, stepTimeoutMs);
    }
    if (!measured) {
        state.SkipWithError("the tool did not record a reading after every return");
        return;
    }
    figures.setCounters(state);
}
BENCHMARK(BM_ReturnToFirstRecorded)->ArgName("returns")->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same for the window: Tools → "Reconnect automatically" on, the link opened as a user opens a port, a CSV
// recording running, and its file followed for the first reading after each return. The window opens, appends
// to and closes the file for every reading, so a line is there as soon as the window has taken it.
void BM_WindowReturnToFirstRecorded(benchmark::State &state)
{
    const int returns = int(state.range(0));
    bool measured = false;
    for (auto _ : state) {
        // Made before the window so that it goes after it: the port is closed before the instrument disappears.
        SimulatorProcess simulator;
        // The window first: the unplugs are timed from the simulator's start.
        MainWindow window;
        auto *reconnect = window.findChild<QAction *>(QStringLiteral("actionReconnect"));
        if (!reconnect) {
            state.SkipWithError("the window has no Reconnect automatically action");
            return;
        }
        reconnect->setChecked(true);
        window.show();
        const QString fileName = scratchPath(QStringLiteral("window-reconnect.csv"));
        window.ui->outputFileNameEdit->setText(fileName);
        QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
        QString error;
        if (!startReturningSimulator(&simulator, QStringLiteral("window-reconnect-trace.txt"), &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        selectPort(window, linkPath());
        QTest::mouseClick(window.ui->serialPortOpenButton, Qt::LeftButton);
        if (!window.recording || !window.device) {
            state.SkipWithError("the window did not open the link while recording");
            return;
        }
        GrowingFile recorded(fileName);
        ReturnFigures figures(simulator.tracePath());
        // A data line is "stamp";seconds;kelvin: the temperature is its last field.
        measured = figures.measure(
            returns, [&] { return recorded.newLines(); },
            [](const QByteArray &line) { return kelvinText(line.mid(line.lastIndexOf(';') + 1)); });
        const bool stillRecording = window.recording;
        QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
        if (!measured || !stillRecording) {
            state.SkipWithError("the window did not record a reading after every return");
            return;
        }
        figures.setCounters(state);
    }
}
BENCHMARK(BM_WindowReturnToFirstRecorded)
    ->ArgName("returns")
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_WaitingForLostPort(benchmark::State &state)
{
    announceSimulatorsInScratch();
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

// The wait for a USB adapter, whose identity is looked for among the system's ttys in sysfs every second (read
// again only when /dev changed): the check the tool's own wait above skips for a link to a pseudo-terminal, which
// has no USB identity. The lost adapter's identity is taken from a made-up sysfs, as none is plugged in here.
void BM_WaitingForUsbAdapter(benchmark::State &state)
{
    for (auto _ : state) {
        Device device;
        PortReconnector reconnector(&device);
        FakeSysfs gone(scratchPath(QStringLiteral("usb-gone")));
        QDir(gone.sysfs()).removeRecursively();
        QDir(gone.dev()).removeRecursively();
        if (!gone.add(QStringLiteral("ttyUSB0 1-1.2:1.0 0403 6001 NO-SUCH-ADAPTER"), QStringLiteral("/dev/null"))) {
            state.SkipWithError("cannot lay out the made-up sysfs");
            return;
        }
        reconnector.setDeviceFolders(gone.sysfs(), gone.dev());
        reconnector.rememberIdentity(gone.dev() + QStringLiteral("/ttyUSB0"));
        reconnector.setDeviceFolders(QLatin1String(systemSysfsFolder), QLatin1String(systemDeviceFolder));
        reconnector.start(QStringLiteral("SIM00001"));
        if (!reconnector.identity().usb.isValid()) {
            state.SkipWithError("the made-up adapter has no USB identity");
            return;
        }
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
