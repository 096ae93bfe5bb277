// The report subcommand: the statistics of recordings (minimum, maximum, mean, mean kinetic temperature, gaps,
// time beyond limits and excursions), as text or JSON, without a window.
#include "cli.h"

#include "recording-report.h"
#include "report-options.h"
#include "report-output.h"

#include <QCommandLineParser>

namespace {

// The help text has three parts: the fixed paragraph, then reportMethodDescription()'s text, then
// the exit statuses that reportCommand returns.
QString description()
{
    return QStringLiteral(
               "Reads each recording once (CSV, tab-separated, an XLSX recording's \".tmp\", or the workbook where no "
               "\".tmp\" lies beside it) and prints its statistics: readings, first and last time stamp, span, minimum "
               "and maximum with their times, mean and standard deviation (every reading once; the standard deviation "
               "of a sample, n - 1), the mean kinetic temperature, the gaps in the readings, and with limits the time "
               "above and below them and every excursion. Each file is reported on its own.\n") +
           reportMethodDescription() +
           QStringLiteral("\nExit status 1 when a file cannot be read or holds no readings (named on standard error; "
                          "the other files are reported all the same), 2 for a usage error.");
}

} // namespace

int reportCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("report");
    parser.addOptions(reportCommandLineOptions());
    const int parsed = parseCommandLine(command, QStringLiteral("FILE...") + reportOptionsSynopsis(), description(),
                                        parser, arguments);
    // A non-negative result is an exit status to return at once; only a negative one lets the
    // command go on.
    if (parsed >= 0)
        return parsed;
    const QStringList files = parser.positionalArguments();
    // The files are checked before the options are read, so a command line with neither reports
    // the missing recording.
    if (files.isEmpty())
        return Output::usageError(command, QStringLiteral("no recording given"));
    ReportOptions options;
    // An empty problem means the options were read into options; any other text is the usage error
    // itself.
    const QString problem = readReportOptions(parser, &options);
    if (!problem.isEmpty())
        return Output::usageError(command, problem);
    const bool json = parser.isSet(QStringLiteral("json"));

    bool allRead = true;
    for (const QString &file : files) {
        RecordingReport report;
        QString error;
        // Each file is read on its own, and a failure does not stop the loop. allRead only
        // remembers that one failed.
        const bool read = reportRecording(file, options.settings, options.range, &report, &error);
        allRead = allRead && read;
        if (json) {
            // In JSON a file that could not be read still gets an object, holding "file", "ok":
            // false and "error", so there is one object per file in the order given. The warning
            // below goes out as well.
            QJsonObject object = read ? reportJson(report) : QJsonObject{{QStringLiteral("file"), file}};
            object.insert(QStringLiteral("ok"), read);
            if (!read)
                object.insert(QStringLiteral("error"), error);
            Output::object(object);
        }
        if (!read) {
            Output::warning(QStringLiteral("thermavik-cli: %1: %2").arg(file, error));
            continue;
        }
        // Each text line is prefixed with its file, so the lines of several files can be told
        // apart.
        if (!json) {
            for (const QString &line : reportText(report))
                Output::line(file + QStringLiteral(": ") + line);
        }
    }
    // A single unreadable file makes the exit status 1, although every other file was reported.
    return allRead ? ExitSuccess : ExitFailure;
}
