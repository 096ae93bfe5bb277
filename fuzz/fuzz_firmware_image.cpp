#include "fuzz-support.h"
#include "fuzz-targets.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray secretKey = [] {
        QString error;
        const QByteArray key = readHexKeyFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"), 64, &error);
        if (key.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            std::abort();
        }
        return key;
    }();
    failIf(fuzz::firmwareImage(data, size, secretKey));
    return 0;
}
