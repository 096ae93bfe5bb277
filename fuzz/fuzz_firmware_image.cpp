/*
 * Fuzz entry point that hands each input, with a key read once from a hex key file, to the
 * firmware-image target.
 */
#include "fuzz-support.h"
#include "fuzz-targets.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray secretKey = [] {
        const StatusOr<QByteArray> key = readHexKeyFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"), 64);
        // A key that cannot be read stops the whole run, rather than fuzzing without one.
        if (!key) {
            std::fprintf(stderr, "%s\n", qPrintable(key.text()));
            std::abort();
        }
        return key.value();
    }();
    failIf(fuzz::firmwareImage(data, size, secretKey));
    return 0;
}
