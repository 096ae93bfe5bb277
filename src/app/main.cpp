// Entry point: memory policy, signature library, application identity, the one main window.
#include "application.h"
#include "firmware.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace {

const char help[] =
    "Usage: thermavik [options] [Qt options]\n"
    "\n"
    "Configures and monitors TALVO ZQTMV500 temperature monitors on their serial ports: the live temperature\n"
    "and its recording to CSV, tab-separated text or an XLSX workbook, alarm limits per instrument with an alarm\n"
    "log, the instrument's settings, custom sensor calibration tables, firmware upgrades from signed images, and\n"
    "the ADC and DAC calibration pages.\n"
    "\n"
    "Options:\n"
    "  -h, --help       Shows this help.\n"
    "  -v, --version    Shows the version and the fingerprint of the key firmware images must be signed with.\n"
    "  --port NAME      Selects the port NAME in the port list without opening it (a name such as ttyUSB0, a\n"
    "                   device path or a /dev/serial/by-id link); a name the list does not show is added to it.\n"
    "\n"
    "Qt's own options apply too, such as -platform NAME and -style NAME. thermavik-cli does the same without a\n"
    "window, for many instruments at once.\n";

bool isOption(const char *argument, const char *shortName, const char *longName)
{
    return std::strcmp(argument, shortName) == 0 || std::strcmp(argument, longName) == 0;
}

// What the command line asks of the program besides Qt's own options.
struct StartOptions
{
    int answered = -1; // the exit status once --help, --version or a mistake has been answered
    QString port;
};

// A port given by a relative path is remembered, once opened, by its absolute one, so that the next run from
// another folder finds it; a bare name ("ttyUSB0") is a name in /dev.
QString portArgument(const char *argument)
{
    const QString port = QFile::decodeName(argument);
    if (port.contains(QLatin1Char('/')))
        return QDir::cleanPath(QDir::current().absoluteFilePath(port));
    return port;
}

int usageError(const char *message)
{
    std::fprintf(stderr, "thermavik: %s\nTry thermavik --help.\n", message);
    return 2;
}

// Read before any window, display or settings store is touched, so that --help, --version and a mistake are
// answered without a display, as a packager's or a script's check runs them.
StartOptions startOptions(int argc, char **argv)
{
    StartOptions options;
    for (int i = 1; i < argc; ++i) {
        if (isOption(argv[i], "-h", "--help")) {
            std::fputs(help, stdout);
            options.answered = 0;
            return options;
        }
        if (isOption(argv[i], "-v", "--version")) {
            std::printf("thermavik %s\ntrusts firmware images signed with key %s\n", Application::version,
                        qPrintable(trustedKeyFingerprint()));
            options.answered = 0;
            return options;
        }
        const char *port = nullptr;
        if (std::strcmp(argv[i], "--port") == 0)
            port = i + 1 < argc ? argv[++i] : "";
        else if (std::strncmp(argv[i], "--port=", 7) == 0)
            port = argv[i] + 7;
        if (port && port[0] == '\0') {
            options.answered = usageError("--port needs the name of a port");
            return options;
        }
        if (port)
            options.port = portArgument(port);
    }
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    Application::keepLargeBuffersMapped();
    if (sodium_init() != 0)
        return 1;
    const StartOptions options = startOptions(argc, argv);
    if (options.answered >= 0)
        return options.answered;

    Application::setIdentity();

    // The window goes before the application object: it is declared after it.
    QApplication app(argc, argv);
    MainWindow window;
    window.selectNamedPort(options.port);
    window.show();
    return app.exec();
}
