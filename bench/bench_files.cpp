// Files the user brings: calibration tables and signed firmware images.
#include "benchsupport.h"

#include "calibration-table.h"
#include "firmware-pack.h"
#include "firmware.h"
#include "logging.h"

#include <sodium.h>

using namespace Bench;

namespace {

// Debug logging on (as the program runs) or off: each point of a table is logged.
void BM_CalibrationTable(benchmark::State &state)
{
    auto &category = const_cast<QLoggingCategory &>(lcCalibration());
    category.setEnabled(QtDebugMsg, state.range(0) != 0);
    const int lines = 100000;
    QByteArray file;
    for (int i = 0; i < lines; ++i)
        file +=
            QByteArray::number(1.5 + i * 0.003, 'f', 3) + "\t" + QByteArray::number(1.6 - i * 1e-5, 'f', 6) + "\r\n";

    Stopwatch watch;
    for (auto _ : state) {
        QVector<double> x;
        QVector<double> y;
        watch.start();
        parseCalibrationTable(file, x, y);
        watch.stop();
        if (x.size() != lines) {
            state.SkipWithError("points lost");
            break;
        }
    }
    category.setEnabled(QtDebugMsg, true);
    state.counters["points_per_s"] = double(lines) * double(state.iterations()) / watch.seconds();
    state.counters["ms_per_100k_lines"] = watch.seconds() * 1e3 / double(state.iterations());
}
BENCHMARK(BM_CalibrationTable)->ArgName("debug_log")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

const int imageBytes = 1 << 20;
const int entries = 8;

// 1 MiB of signed image: eight entries of equal size, the unit's revision last, so that the walk
// passes every entry before it finds its own.
QByteArray firmwareImage()
{
    const StatusOr<QByteArray> key = readHexKeyFile(QStringLiteral(THERMAVIK_BENCH_KEY_DIR "/test-firmware.sk"), 64);
    if (!key)
        return QByteArray();
    const QByteArray &secretKey = key.value();
    const int entryData = (imageBytes - 64 - 128) / entries - kFirmwareEntryHeaderSize;
    QList<FirmwareEntry> list;
    for (int i = 0; i < entries; ++i) {
        QByteArray compat = uuidBytes(uuid_compat_stm32g070kb_r2);
        if (i < entries - 1)
            compat[15] = char(i);
        else
            compat = uuidBytes(uuid_compat_stm32g071kb_r1);
        QByteArray data(entryData, Qt::Uninitialized);
        for (int b = 0; b < entryData; ++b)
            data[b] = char(b * 7 + i);
        list.append({compat, data});
    }
    return packFirmwareImage(QStringLiteral("1.8.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"), list,
                             secretKey);
}

void setMibCounters(benchmark::State &state, int bytes, double seconds)
{
    state.counters["MiB_per_s"] = double(bytes) * double(state.iterations()) / (1 << 20) / seconds;
    state.counters["image_MiB"] = double(bytes) / (1 << 20);
}

// Verification, unscrambling and the entry walk: what opening an image file costs.
void BM_FirmwareImage(benchmark::State &state)
{
    const QByteArray image = firmwareImage();
    const QByteArray compat = uuidBytes(uuid_compat_stm32g071kb_r1);
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        FirmwareImpl firmware(image, compat);
        watch.stop();
        if (!firmware.valid()) {
            state.SkipWithError("the image was refused");
            break;
        }
        benchmark::DoNotOptimize(firmware.blob().constData());
    }
    setMibCounters(state, image.size(), watch.seconds());
}
BENCHMARK(BM_FirmwareImage)->Unit(benchmark::kMillisecond);

// The signature check alone, to tell its share from the unscrambling and the walk.
void BM_FirmwareSignatureOnly(benchmark::State &state)
{
    const QByteArray image = firmwareImage();
    QByteArray message(image.size(), Qt::Uninitialized);
    Stopwatch watch;
    for (auto _ : state) {
        unsigned long long length = 0;
        watch.start();
        const int result = crypto_sign_open(reinterpret_cast<unsigned char *>(message.data()), &length,
                                            reinterpret_cast<const unsigned char *>(image.constData()),
                                            quint64(image.size()), zqt_firmware_pk);
        watch.stop();
        if (result != 0) {
            state.SkipWithError("the signature was refused");
            break;
        }
    }
    setMibCounters(state, image.size(), watch.seconds());
}
BENCHMARK(BM_FirmwareSignatureOnly)->Unit(benchmark::kMillisecond);

} // namespace
