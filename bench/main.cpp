// Runs the benchmarks inside an offscreen QApplication, so that the window benchmarks can build
// and paint the real window. Settings go to a test store, never the user's.
#include "application.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

namespace {

QtMessageHandler defaultHandler = nullptr;

// The program logs every received line at debug level; the messages are still formatted, as in the
// program, but not printed, so that the figures stay readable. So are the offscreen platform's
// notes that every window repeats.
void dropDebugMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (message.startsWith(QLatin1String("This plugin does not support")) ||
        message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    if (defaultHandler)
        defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char **argv)
{
    // As the window runs.
    Application::keepLargeBuffersMapped();
    if (sodium_init() < 0)
        return 1;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Application::setIdentity();
    QStandardPaths::setTestModeEnabled(true);
    defaultHandler = qInstallMessageHandler(dropDebugMessages);

    QApplication app(argc, argv);
    QSettings().clear();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QSettings().clear();
    return 0;
}
