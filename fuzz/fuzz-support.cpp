// Start-up shared by every fuzz target: the library's debug output is formatted but not printed, so that
// the formatting is fuzzed too while the log stays readable.
#include "fuzz-support.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void dropMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fatal: %s\n", qPrintable(message));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropMessages);
    return 0;
}

// Reports what broke and ends the run as a crash, so that libFuzzer keeps the input.
void failIf(const QString &failure)
{
    if (failure.isEmpty())
        return;
    std::fprintf(stderr, "fuzz target failure: %s\n", qPrintable(failure));
    std::abort();
}
