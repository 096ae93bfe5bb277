// Entry point: memory policy, signature library, application identity, the one main window.
#include "application.h"
#include "firmware.h"
#include "mainwindow.h"

#include <QApplication>
#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace {

const char help[] =
    "Usage: thermavik [options] [Qt options]\n"
    "\n"
    "Configures and monitors TALVO ZQTMV500 temperature monitors on their serial ports: the live temperature\n"
    "and its recording to CSV, tab-separated text or an XLSX workbook, the instrument's settings, custom sensor\n"
    "calibration tables, firmware upgrades from signed images, and the ADC and DAC calibration pages.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Shows this help.\n"
    "  -v, --version  Shows the version and the fingerprint of the key firmware images must be signed with.\n"
    "\n"
    "Qt's own options apply too, such as -platform NAME and -style NAME. thermavik-cli does the same without a\n"
    "window, for many instruments at once.\n";

bool isOption(const char *argument, const char *shortName, const char *longName)
{
    return std::strcmp(argument, shortName) == 0 || std::strcmp(argument, longName) == 0;
}

// --help and --version are answered before any window, display or settings store is touched, so that they work
// without a display, as a packager's or a script's check runs them.
int answeredOption(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (isOption(argv[i], "-h", "--help")) {
            std::fputs(help, stdout);
            return 0;
        }
        if (isOption(argv[i], "-v", "--version")) {
            std::printf("thermavik %s\ntrusts firmware images signed with key %s\n", Application::version,
                        qPrintable(trustedKeyFingerprint()));
            return 0;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    Application::keepLargeBuffersMapped();
    if (sodium_init() != 0)
        return 1;
    const int answered = answeredOption(argc, argv);
    if (answered >= 0)
        return answered;

    Application::setIdentity();

    auto *app = new QApplication(argc, argv);
    auto *window = new MainWindow(nullptr);
    window->show();
    const int status = app->exec();
    delete window;
    delete app;
    return status;
}
