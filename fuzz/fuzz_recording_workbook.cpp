/*
 * Fuzz entry point that passes each input to the recording-workbook target, with one temporary
 * directory shared by all inputs.
 */
#include "fuzz-support.h"
#include "fuzz-targets.h"

#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QTemporaryDir dir;
    if (!dir.isValid())
        failIf(QStringLiteral("cannot create a temporary directory"));
    failIf(fuzz::recordingWorkbook(data, size, QDir(dir.path())));
    return 0;
}
