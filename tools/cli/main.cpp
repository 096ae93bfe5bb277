// thermavik-cli: scripts and unattended logging for many instruments at once, on the window's library.
#include "application.h"
#include "cli.h"
#include "firmware.h"

#include <QCoreApplication>
#include <sodium.h>

#include <map>

namespace {

using Command = int (*)(const QStringList &);

// Built on the first call and shared by every later one, so the find and the end compared in main
// come from the same map; a name missing from it is a usage error, not a failure.
const std::map<QString, Command> &commands()
{
    static const std::map<QString, Command> table = {
        {QStringLiteral("ports"), portsCommand},     {QStringLiteral("info"), infoCommand},
        {QStringLiteral("get"), getCommand},         {QStringLiteral("set"), setCommand},
        {QStringLiteral("record"), recordCommand},   {QStringLiteral("upload-table"), uploadTableCommand},
        {QStringLiteral("upgrade"), upgradeCommand}, {QStringLiteral("build-workbook"), buildWorkbookCommand},
        {QStringLiteral("report"), reportCommand},
    };
    return table;
}

const char overview[] =
    "Usage: thermavik-cli [--verbose] SUBCOMMAND [options] [arguments]\n"
    "\n"
    "Configures and monitors TALVO ZQTMV500 temperature monitors without a window, many at once: every\n"
    "subcommand that takes ports works on all of them at the same time and prints one result per port.\n"
    "Ports are device paths (/dev/ttyUSB0, or a simulator's /dev/pts/N). A lost port is opened again only\n"
    "where it is known to be the same device, never by its name alone: name a USB adapter by its\n"
    "/dev/serial/by-id link (see 'thermavik-cli record --help').\n"
    "\n"
    "Subcommands:\n"
    "  ports                                    the serial ports and the announced simulators\n"
    "  info PORT...                             vendor, model, version, serial number, compatibility\n"
    "  get PORT... [KEY...]                     the instrument's settings\n"
    "  set PORT... KEY=VALUE... [--save]        changes settings and reads them back\n"
    "  record PORT... --output PATH [--duration SECONDS | --count N] [--mqtt URL]\n"
    "                                           records readings to files (and an MQTT broker)\n"
    "  upload-table PORT... FILE [--name NAME] [--transpose] [--force]\n"
    "                                           uploads a custom sensor calibration table\n"
    "  upgrade IMAGE PORT... [--yes]            upgrades the firmware from a signed image\n"
    "  build-workbook FILE.xlsx                 builds an XLSX recording's workbook from its .tmp (after a\n"
    "                                           killed or interrupted recording)\n"
    "  report FILE... [--low K] [--high K] [--from T] [--to T]\n"
    "                                           statistics of recordings: extremes, mean, mean kinetic\n"
    "                                           temperature, gaps, excursions beyond limits\n"
    "\n"
    "--version prints the version and the fingerprint of the key firmware images must be signed with.\n"
    "'thermavik-cli SUBCOMMAND --help' explains each. --json prints one JSON object per line. --verbose (here\n"
    "or after the subcommand) logs every line exchanged with the instruments, received and sent, each with its\n"
    "port and a time stamp, on standard error.\n"
    "Exit status: 0 when every port succeeded, 1 when an instrument failed, 2 for a usage error\n"
    "(nothing is sent then).\n";

} // namespace

int main(int argc, char **argv)
{
    // The library is set up before any argument is read, so a failure ends the run before a word
    // is printed or the command line is looked at.
    if (sodium_init() < 0)
        return ExitFailure;
    // Qt looks again at the system's time zone file (a stat of /etc/localtime) for every local time it makes,
    // several per reading: named once, the zone is read once, and the event loop that serves every port is spared
    // thousands of calls a second. An explicit TZ, even an empty one (UTC), stays as it is.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    Application::setIdentity();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("thermavik-cli"));
    // Drops the program's own name, so that the first element is either --verbose or the
    // subcommand.
    QStringList arguments = QCoreApplication::arguments().mid(1);
    // --verbose is recognised here only in the first place; written after the subcommand it stays
    // among the arguments and is left to that subcommand.
    const bool verbose = !arguments.isEmpty() && arguments.first() == QLatin1String(verboseOption);
    if (verbose)
        arguments.removeFirst();
    // Called in every run, with false too, before any subcommand can exchange a line with an
    // instrument.
    setVerboseLog(verbose);
    // The value of Output::usageError becomes the exit status.
    if (arguments.isEmpty())
        return Output::usageError(QString(), QStringLiteral("no subcommand given"));
    // Taken out of the list, so the command sees only its own words: "--verbose get /dev/ttyUSB0
    // unit" gives verbose true, the subcommand "get" and the arguments ["/dev/ttyUSB0", "unit"].
    const QString subcommand = arguments.takeFirst();
    // Checked before the table, so these names need no entry in it; a --help after a subcommand is
    // that command's to answer.
    if (subcommand == QLatin1String("--help") || subcommand == QLatin1String("-h") ||
        subcommand == QLatin1String("help")) {
        // The usage text is trimmed, so its final newline does not become an empty line.
        Output::line(QString::fromLatin1(overview).trimmed());
        return ExitSuccess;
    }
    // Handled before the table like the help, so "--version" needs no entry there either.
    if (subcommand == QLatin1String("--version")) {
        Output::line(QStringLiteral("thermavik-cli %1").arg(QLatin1String(Application::version)));
        // So that a service technician can tell which images this build takes.
        Output::line(QStringLiteral("trusts firmware images signed with key %1").arg(trustedKeyFingerprint()));
        return ExitSuccess;
    }
    const auto command = commands().find(subcommand);
    if (command == commands().end())
        return Output::usageError(QString(), QStringLiteral("unknown subcommand %1").arg(subcommand));
    // Whatever the command returns is the process's exit status.
    return command->second(arguments);
}
