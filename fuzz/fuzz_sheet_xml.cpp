/*
 * Fuzz entry point that passes each input to the sheet-XML target.
 */
#include "fuzz-support.h"
#include "fuzz-targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    failIf(fuzz::sheetXml(data, size));
    return 0;
}
