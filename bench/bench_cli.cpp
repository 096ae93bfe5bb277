// thermavik-cli with many instruments: upgrading eight simulated units at once against one, recording and
// publishing 32 simulated units at their fastest period in one tool process, and the rate at which one
// publisher gets readings into a broker on this machine. Simulators, broker and subscriber are real processes.
#include "benchsupport.h"

#include "cliprocess.h"
#include "firmware-pack.h"
#include "mqtt-publisher.h"
#include "mqttbroker.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace Bench;

namespace {

// Goals: eight upgrades at once within 1.5 times one; 32 recordings at 100 ms, published, under a tenth of a
// core (the run without MQTT shows what publishing adds).
constexpr double upgradeRatioGoal = 1.5;
constexpr double recordCpuGoal = 0.10;
// 32 instruments at their fastest period.
constexpr double readingsPerSecondNeeded = 32 * 10.0;

// 16 KiB of firmware: 147 blocks of 112 bytes through the boot loader, about three seconds on the
// simulators' 115200-baud line, so that the transfer rather than starting the tool makes the time.
QByteArray benchImage(QString *error)
{
    const StatusOr<QByteArray> key = readHexKeyFile(QStringLiteral(THERMAVIK_BENCH_KEY_DIR "/test-firmware.sk"), 64);
    if (!key)
        *error = key.text();
    const QByteArray secretKey = key ? key.value() : QByteArray();
    QByteArray blob(16 * 1024, Qt::Uninitialized);
    for (int i = 0; i < blob.size(); ++i)
        blob[i] = char((i * 31 + 7) & 0xff);
    return packFirmwareImage(QStringLiteral("1.6.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                             {FirmwareEntry{uuidBytes(uuid_compat_stm32g071kb_r1), blob}}, secretKey);
}

std::vector<std::unique_ptr<SimulatorProcess>> startSimulators(int count, const QStringList &options,
                                                               benchmark::State &state)
{
    // The simulators announce themselves in the scratch folder, not in the user's.
    qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(scratchPath(QStringLiteral("simulators"))));
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
    for (int i = 0; i < count; ++i) {
        auto simulator = std::make_unique<SimulatorProcess>();
        QString error;
        // Each unit's own serial line: without it eight simulators would compete for the machine's cores and
        // show the machine, not the tool.
        const QStringList identity = {QStringLiteral("--serial"), QStringLiteral("BENCH%1").arg(i, 3, 10, QChar('0')),
                                      QStringLiteral("--baud"), QStringLiteral("115200")};
        if (!simulator->start(scratchPath(QStringLiteral("trace-%1.txt").arg(i)), identity + options, &error)) {
            state.SkipWithError(qPrintable(QStringLiteral("simulator: ") + error));
            return {};
        }
        simulators.push_back(std::move(simulator));
    }
    return simulators;
}

QStringList portsOf(const std::vector<std::unique_ptr<SimulatorProcess>> &simulators)
{
    QStringList ports;
    for (const auto &simulator : simulators)
        ports << simulator->portPath();
    return ports;
}

double oneUnitUpgradeSeconds = 0;

void BM_UpgradeAtOnce(benchmark::State &state)
{
    const int units = int(state.range(0));
    QString error;
    const QByteArray image = benchImage(&error);
    const QString imagePath = scratchPath(QStringLiteral("bench.crp"));
    if (image.isEmpty() || !writeFile(imagePath, image)) {
        state.SkipWithError(qPrintable(QStringLiteral("image: ") + error));
        return;
    }
    Stopwatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        const auto simulators =
            startSimulators(units, {QStringLiteral("--version-after-upgrade"), QStringLiteral("1.6.0")}, state);
        if (simulators.empty())
            return;
        state.ResumeTiming();
        watch.start();
        const CliResult result = runCli(
            QStringList{QStringLiteral("upgrade"), imagePath} + portsOf(simulators) + QStringList{"--yes"}, 600000);
        watch.stop();
        if (result.exitCode != 0) {
            state.SkipWithError(result.err.constData());
            return;
        }
    }
    const double seconds = watch.seconds() / double(state.iterations());
    state.counters["s_per_run"] = seconds;
    if (units == 1) {
        oneUnitUpgradeSeconds = seconds;
    } else if (oneUnitUpgradeSeconds > 0) {
        state.counters["ratio_to_one"] = seconds / oneUnitUpgradeSeconds;
        state.counters["goal_ratio"] = upgradeRatioGoal;
    }
}
// One unit first: the eight-unit run is measured against it.
BENCHMARK(BM_UpgradeAtOnce)->ArgName("units")->Arg(1)->Arg(8)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

void BM_RecordAndPublish(benchmark::State &state)
{
    const int units = int(state.range(0));
    const int seconds = int(state.range(1));
    const bool publish = state.range(2) != 0;
    MqttBroker broker;
    QString error;
    if (!broker.start(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    MqttSubscriber subscriber;
    if (!subscriber.start(broker, QStringLiteral("bench/+/temperature"), &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    for (auto _ : state) {
        const auto simulators = startSimulators(units, {QStringLiteral("--period"), QStringLiteral("100")}, state);
        if (simulators.empty())
            return;
        const QString folder = scratchPath(QStringLiteral("records-%1").arg(publish ? "mqtt" : "files"));
        QDir(folder).removeRecursively();
        QStringList arguments = QStringList{QStringLiteral("record")} + portsOf(simulators) +
                                QStringList{QStringLiteral("--output"), folder + QLatin1Char('/')};
        if (publish)
            arguments << QStringLiteral("--mqtt") << broker.url(QStringLiteral("bench"));
        const std::unique_ptr<QProcess> tool = startCli(arguments);
        QTest::qWait(seconds * 1000);
        const double cpu = processCpuSeconds(tool->processId());
        ::kill(pid_t(tool->processId()), SIGINT);
        const CliResult result = finishCli(*tool, 60000);
        if (result.exitCode != 0) {
            state.SkipWithError(result.err.constData());
            return;
        }
        qint64 recorded = 0;
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*.csv")}, QDir::Files))
            recorded += readFile(QDir(folder).filePath(name)).count('\n') - 1;
        state.counters["readings_recorded"] = double(recorded);
        state.counters["per_unit_per_s"] = double(recorded) / units / seconds;
        if (publish) {
            // What has not arrived after ten seconds more counts as lost.
            const bool complete = QTest::qWaitFor([&] { return subscriber.messages().size() >= recorded; }, 10000);
            state.counters["lost_to_broker"] = complete ? 0.0 : double(recorded - subscriber.messages().size());
        }
        state.counters["cpu_share_of_core"] = cpu / seconds;
        state.counters["goal_cpu_share"] = recordCpuGoal;
    }
}
BENCHMARK(BM_RecordAndPublish)
    ->ArgNames({"units", "seconds", "mqtt"})
    ->Args({32, 20, 1})
    ->Args({32, 20, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_PublishRate(benchmark::State &state)
{
    const int readings = int(state.range(0));
    MqttBroker broker;
    QString error;
    if (!broker.start(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    MqttUrl url;
    MqttUrl::parse(broker.url(QStringLiteral("bench")), &url, &error);
    const QDateTime stamp = QDateTime::currentDateTime();
    Stopwatch watch;
    for (auto _ : state) {
        MqttPublisher publisher(url, QStringLiteral("RATE%1").arg(state.iterations()));
        publisher.setQueueLimit(readings);
        if (!publisher.start(&error) || !QTest::qWaitFor([&] { return publisher.isConnected(); }, 10000)) {
            state.SkipWithError("no connection to the broker");
            return;
        }
        watch.start();
        for (int i = 0; i < readings; ++i)
            publisher.publishReading(stamp.addMSecs(i), 293.15);
        const bool delivered = QTest::qWaitFor([&] { return publisher.deliveredReadings() == readings; }, 60000);
        watch.stop();
        if (!delivered) {
            state.SkipWithError("readings not delivered");
            return;
        }
    }
    const double rate = double(readings) * double(state.iterations()) / watch.seconds();
    state.counters["readings_per_s"] = rate;
    state.counters["ratio_to_32_units"] = rate / readingsPerSecondNeeded;
}
BENCHMARK(BM_PublishRate)->ArgName("readings")->Arg(20000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
