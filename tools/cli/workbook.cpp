// The build-workbook subcommand: the workbook of an XLSX recording from the ".tmp" that a killed recorder or a
// power cut left behind.
#include "cli.h"

#include "recording.h"

#include <QCommandLineParser>
#include <QFileInfo>

int buildWorkbookCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("build-workbook");
    const int parsed = parseCommandLine(
        command, QStringLiteral("FILE.xlsx"),
        QStringLiteral("Builds the workbook FILE.xlsx from FILE.xlsx.tmp, as a recording builds it at its end (with a "
                       "message and its progress): for a recording whose process was killed or lost its power before "
                       "the end. The \".tmp\" holds every row the workbook had, so an existing workbook is replaced; "
                       "the \".tmp\" is kept, for further recordings to the same name. The window's recording viewer "
                       "opens a \".tmp\" as it is.\n"
                       "Exit status 1 when the \".tmp\" is missing, a recording still writes it, or the workbook "
                       "cannot be saved."),
        parser, arguments);
    if (parsed >= 0)
        return parsed;
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        return Output::usageError(command, QStringLiteral("give one workbook name"));
    const QString workbook = files.first();
    if (recordingFormatFor(workbook) != RecordingFormat::Xlsx)
        return Output::usageError(command, QStringLiteral("%1 is no workbook name: it ends in .xlsx").arg(workbook));
    const bool json = parser.isSet(QStringLiteral("json"));
    const QString tmp = recordingFilePath(workbook);

    QString error;
    WorkbookResult result = WorkbookResult::NoData;
    if (!QFileInfo(tmp).isFile()) {
        error = QStringLiteral("%1 does not exist: there is nothing to build %2 from").arg(tmp, workbook);
    } else {
        Output::message(buildingWorkbookText(workbook, tmp));
        ProgressDisplay progress({workbook});
        result = buildRecordingWorkbook(workbook, &error, worksheetRowLimit,
                                        [&progress](int percent) { progress.update(0, percent); });
        if (result == WorkbookResult::NoData && error.isEmpty())
            error = QStringLiteral("cannot read %1").arg(tmp);
    }
    const bool ok = result == WorkbookResult::Written;
    if (json) {
        QJsonObject object{{QStringLiteral("file"), workbook}, {QStringLiteral("ok"), ok}};
        if (!ok)
            object.insert(QStringLiteral("error"), error);
        Output::object(object);
    } else if (ok) {
        Output::line(QStringLiteral("%1 built from %2").arg(workbook, tmp));
    } else {
        Output::warning(QStringLiteral("thermavik-cli: %1").arg(error));
    }
    return ok ? ExitSuccess : ExitFailure;
}
