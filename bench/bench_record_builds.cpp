// thermavik-cli's record command in this process, so that a probe on its event loop sees every block: four
// instruments stop with large workbooks to build while a fifth keeps recording. And the installed tool's
// size and start-up against a build from before the layers were split, when one is given.
#include "benchsupport.h"

#include "cli.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace Bench;

namespace {

// Goals: no block of the loop over 50 ms; no reading of the instrument that goes on lost or later than one period.
constexpr double blockGoalMs = 50.0;
constexpr int livePeriodMs = 100;
constexpr int buildingUnits = 4;
// The readings after which the tool stops each port: the building units' come at 20 ms, the live one's at its
// period, so the live one records on for some 15 s after the others stopped.
constexpr int readingsPerPort = 200;
// The live unit's temperature falls as start * exp(-t / timeConstant) on its own clock, so each reading tells
// when the instrument took it.
constexpr double liveStart = 300.0;
constexpr double liveTimeConstant = 300.0;

// Standard output goes to /dev/null while the command prints its readings.
class QuietStdout
{
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        std::FILE *null = std::fopen("/dev/null", "w");
        if (null) {
            ::dup2(::fileno(null), STDOUT_FILENO);
            std::fclose(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
    }

private:
    int saved = -1;
};

struct Gap
{
    qint64 wallMs;
    double ms;
};

QDateTime lineStamp(const QByteArray &line)
{
    return QDateTime::fromString(QString::fromUtf8(line.left(23)), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

QByteArray lastLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 200)
        return QByteArray();
    file.seek(file.size() - 200);
    QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return lines.isEmpty() ? QByteArray() : lines.last().trimmed();
}

void BM_RecordLoopDuringWorkbookBuilds(benchmark::State &state)
{
    const int rows = int(state.range(0));
    const QString folder = scratchPath(QStringLiteral("record-builds"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(scratchPath(QStringLiteral("simulators"))));

    for (auto _ : state) {
        std::vector<std::unique_ptr<SimulatorProcess>> simulators;
        QStringList ports;
        for (int i = 0; i <= buildingUnits; ++i) {
            const bool live = i == buildingUnits;
            const QString serial = live ? QStringLiteral("LIVE") : QStringLiteral("BUILD%1").arg(i);
            if (!live)
                writeRecordingLines(QDir(folder).filePath(serial + QStringLiteral(".xlsx.tmp")), rows,
                                    RecordingFormat::Xlsx);
            QStringList options{QStringLiteral("--serial"), serial,
                                QStringLiteral("--noise"),  QStringLiteral("0"),
                                QStringLiteral("--period"), QString::number(live ? livePeriodMs : 20)};
            if (live)
                options << QStringLiteral("--start-temperature") << QString::number(liveStart)
                        << QStringLiteral("--base-temperature") << QStringLiteral("0")
                        << QStringLiteral("--time-constant") << QString::number(liveTimeConstant);
            auto simulator = std::make_unique<SimulatorProcess>();
            QString error;
            if (!simulator->start(scratchPath(QStringLiteral("builds-trace-%1.txt").arg(i)), options, &error)) {
                state.SkipWithError(qPrintable(QStringLiteral("simulator: ") + error));
                return;
            }
            ports << simulator->portPath();
            simulators.push_back(std::move(simulator));
        }

        // The probe: a 1 ms timer on the thread of the command's event loop notes every gap between its ticks.
        std::vector<Gap> gaps;
        QElapsedTimer sinceTick;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            gaps.push_back({QDateTime::currentMSecsSinceEpoch(), double(sinceTick.nsecsElapsed()) / 1e6});
            sinceTick.restart();
        });
        probe.start();
        sinceTick.start();
        int status = -1;
        {
            const QuietStdout quiet;
            status = recordCommand(ports + QStringList{QStringLiteral("--output"), folder, QStringLiteral("--format"),
                                                       QStringLiteral("xlsx"), QStringLiteral("--count"),
                                                       QString::number(readingsPerPort)});
        }
        probe.stop();
        if (status != 0) {
            state.SkipWithError("the record command failed");
            return;
        }

        // The builds ran from the building units' last reading to their last workbook's completion.
        QDateTime buildStart;
        QDateTime buildEnd;
        for (int i = 0; i < buildingUnits; ++i) {
            const QString name = QDir(folder).filePath(QStringLiteral("BUILD%1.xlsx").arg(i));
            const QDateTime stopped = lineStamp(lastLine(name + QStringLiteral(".tmp")));
            const QDateTime built = QFileInfo(name).lastModified();
            if (!stopped.isValid() || !built.isValid()) {
                state.SkipWithError("a workbook is missing");
                return;
            }
            buildStart = buildStart.isValid() ? qMin(buildStart, stopped) : stopped;
            buildEnd = buildEnd.isValid() ? qMax(buildEnd, built) : built;
        }
        double longestDuring = 0;
        double longestBefore = 0;
        double longestOverall = 0;
        for (const Gap &gap : gaps) {
            longestOverall = qMax(longestOverall, gap.ms);
            // A gap is noted at its end.
            if (gap.wallMs < buildStart.toMSecsSinceEpoch())
                longestBefore = qMax(longestBefore, gap.ms);
            else if (gap.wallMs - gap.ms <= buildEnd.toMSecsSinceEpoch())
                longestDuring = qMax(longestDuring, gap.ms);
        }

        // The live unit: every reading it sent between the first and last recorded is in its file, and each
        // was recorded no later than the quickest one plus the lateness counted here.
        QStringList sent;
        for (const QString &line : simulators.back()->sent()) {
            if (line.startsWith(QLatin1String("*T = ")))
                sent << line.mid(5).section(QLatin1Char(' '), 0, 0);
        }
        QStringList kelvins;
        QVector<double> lateness;
        int duringBuilds = 0;
        for (const QByteArray &line : readFile(QDir(folder).filePath(QStringLiteral("LIVE.xlsx.tmp"))).split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split('\t');
            if (fields.size() != 3)
                continue;
            kelvins << QString::fromLatin1(fields.at(2).trimmed());
            const double simulatorSeconds = -liveTimeConstant * std::log(fields.at(2).toDouble() / liveStart);
            lateness << fields.at(1).toDouble() - simulatorSeconds;
            const QDateTime stamp = lineStamp(line);
            duringBuilds += stamp > buildStart && stamp < buildEnd ? 1 : 0;
        }
        const int first = kelvins.isEmpty() ? -1 : sent.indexOf(kelvins.first());
        const int last = kelvins.isEmpty() ? -1 : sent.indexOf(kelvins.last());
        if (first < 0 || last < first) {
            state.SkipWithError("the live unit's readings are not in its trace");
            return;
        }
        int lost = 0;
        for (int i = first; i <= last; ++i)
            lost += kelvins.contains(sent.at(i)) ? 0 : 1;
        const double quickest = *std::min_element(lateness.begin(), lateness.end());
        double latest = 0;
        for (const double late : qAsConst(lateness))
            latest = qMax(latest, late - quickest);

        state.counters["longest_block_ms"] = longestDuring;
        state.counters["ratio_to_50ms"] = longestDuring / blockGoalMs;
        state.counters["before_builds_block_ms"] = longestBefore;
        state.counters["ratio_to_before_builds"] = longestBefore > 0 ? longestDuring / longestBefore : 0;
        state.counters["whole_run_block_ms"] = longestOverall;
        state.counters["build_window_s"] = double(buildStart.msecsTo(buildEnd)) / 1e3;
        state.counters["live_readings_during_builds"] = duringBuilds;
        state.counters["live_lost"] = lost;
        state.counters["live_late_ms"] = latest * 1e3;
        state.counters["late_ratio_to_period"] = latest * 1e3 / livePeriodMs;
        QDir(folder).removeRecursively();
    }
}
BENCHMARK(BM_RecordLoopDuringWorkbookBuilds)
    ->ArgName("rows")
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The installed tool against the one given in THERMAVIK_CLI_BEFORE (a release build from before the layers were
// split): file size, and the time from starting `thermavik-cli --help` to its end, taken in turns.
void BM_CliStartUpAgainstBefore(benchmark::State &state)
{
    const QString before = qEnvironmentVariable("THERMAVIK_CLI_BEFORE");
    const QString after = QStringLiteral(THERMAVIK_CLI_RELEASE_PATH);
    if (before.isEmpty() || !QFileInfo(before).isExecutable()) {
        state.SkipWithError("THERMAVIK_CLI_BEFORE names no release build of the tool from before the split");
        return;
    }
    const auto run = [](const QString &program) {
        QProcess process;
        process.start(program, {QStringLiteral("--help")});
        return process.waitForFinished(10000) && process.exitCode() == 0;
    };
    Stopwatch beforeWatch;
    Stopwatch afterWatch;
    for (auto _ : state) {
        beforeWatch.start();
        const bool beforeRan = run(before);
        beforeWatch.stop();
        afterWatch.start();
        const bool afterRan = run(after);
        afterWatch.stop();
        if (!beforeRan || !afterRan) {
            state.SkipWithError("--help failed");
            return;
        }
    }
    const double iterations = double(state.iterations());
    state.counters["before_ms"] = beforeWatch.seconds() * 1e3 / iterations;
    state.counters["after_ms"] = afterWatch.seconds() * 1e3 / iterations;
    state.counters["start_ratio"] = afterWatch.seconds() / beforeWatch.seconds();
    state.counters["before_bytes"] = double(QFileInfo(before).size());
    state.counters["after_bytes"] = double(QFileInfo(after).size());
    state.counters["size_ratio"] = double(QFileInfo(after).size()) / double(QFileInfo(before).size());
}
BENCHMARK(BM_CliStartUpAgainstBefore)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
