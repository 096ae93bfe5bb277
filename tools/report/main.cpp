// thermavik-report: a recording's report page as a PDF without the window, drawn with the viewer's plot on the
// offscreen platform, so that it runs where there is no display.
#include "application.h"
#include "report-options.h"
#include "report-page.h"
#include "report-source.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>

#include <cstdio>
#include <cstring>

namespace {

// The same name appears in every message, as the application name and in the page's madeBy text.
constexpr char programName[] = "thermavik-report";

QString description()
{
    return QStringLiteral(
               "Writes the report of a recording (CSV, tab-separated, an XLSX recording's \".tmp\", or the workbook "
               "where no \".tmp\" lies beside it) as a PDF page: the title (the file's name, the instrument's serial "
               "number when the file is named by it, or --title), the range, the plot with the limits and the gaps, "
               "the statistics that thermavik-cli report prints, the gaps and the excursions (the first 50 of each, "
               "with the count of the rest), the file's size and SHA-256, the time the report was made and this "
               "program's version. It needs no display: without a platform given it draws on Qt's offscreen "
               "platform.\n") +
           reportMethodDescription() +
           QStringLiteral("\nExit status 1 when the recording cannot be read or holds no readings, or the PDF cannot "
                          "be written (the file is named on standard error); 2 for a usage error.");
}

// Qt's own option, which the application object takes out of the arguments.
bool platformGiven(int argc, char **argv)
{
    // Runs on the raw argv before QApplication takes Qt's options out. It matches both "-platform
    // NAME" and "-platform=NAME"; 10 is the length of "-platform=".
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    }
    // A non-empty QT_QPA_PLATFORM also counts as a given platform, so a user's choice there is not
    // overridden.
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// Usage problems exit with 2 and a hint to try --help; failure below exits with 1 and no hint, as
// the description's exit statuses state.
int usageError(const QString &problem)
{
    std::fprintf(stderr, "%s: %s\nTry %s --help.\n", programName, qPrintable(problem), programName);
    return 2;
}

int failure(const QString &problem)
{
    std::fprintf(stderr, "%s: %s\n", programName, qPrintable(problem));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The variable has to be set before QApplication is constructed, because the platform plugin
    // is chosen during construction.
    if (!platformGiven(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(programName));
    QCoreApplication::setApplicationVersion(QLatin1String(Application::version));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The recording."));
    parser.addOption({QStringLiteral("pdf"),
                      QStringLiteral("The PDF to write; a file of that name is replaced once the new one is whole. "
                                     "Required."),
                      QStringLiteral("OUT.pdf")});
    parser.addOption({QStringLiteral("title"), QStringLiteral("The page's title in place of the file's name."),
                      QStringLiteral("TEXT")});
    parser.addOptions(reportCommandLineOptions());
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // The help text is printed and 0 returned here, rather than through showHelp, so main itself
    // returns.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", programName, Application::version);
        return 0;
    }
    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        return usageError(QStringLiteral("no recording given"));
    if (files.size() > 1)
        return usageError(QStringLiteral("one recording at a time; %1 given").arg(files.size()));
    // "--pdf=" with an empty value counts as missing, the same as leaving the option out.
    if (!parser.isSet(QStringLiteral("pdf")) || parser.value(QStringLiteral("pdf")).isEmpty())
        return usageError(QStringLiteral("--pdf OUT.pdf is required"));
    ReportOptions options;
    const QString problem = readReportOptions(parser, &options);
    if (!problem.isEmpty())
        return usageError(problem);

    const QString file = files.first();
    ReportPage page;
    QString error;
    // readReportPage fills the page and its error text; the message is prefixed with the
    // recording's file name.
    if (!readReportPage(file, options, &page, &error))
        return failure(QStringLiteral("%1: %2").arg(file, error));
    // Assigned unconditionally, so whatever readReportPage put in title is replaced, with an empty
    // string when --title is absent.
    page.title = parser.value(QStringLiteral("title"));
    // The local time at the moment the page is written, not a time from the recording.
    page.madeAt = QDateTime::currentDateTime();
    page.madeBy = QStringLiteral("%1 %2").arg(QLatin1String(programName), QLatin1String(Application::version));
    // writeReportPdf's error is printed as it is, without the recording's name in front.
    if (!writeReportPdf(page, parser.value(QStringLiteral("pdf")), &error))
        return failure(error);
    return 0;
}
