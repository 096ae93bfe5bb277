// The build-workbook subcommand: the workbook of an XLSX recording from the ".tmp" that a killed recorder or a
// power cut left behind.
#include "cli.h"

#include "build-signals.h"
#include "recording-workbook.h"
#include "recording.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>

#include <atomic>
#include <thread>

namespace {

const char description[] =
    "Builds the workbook FILE.xlsx from FILE.xlsx.tmp, as a recording builds it at its end (with a message and its "
    "progress): for a recording whose process was killed or lost its power before the end. The \".tmp\" holds every "
    "row the workbook had, so an existing workbook is replaced; the \".tmp\" is kept, for further recordings to the "
    "same name. The window's recording viewer opens a \".tmp\" as it is.\n"
    "SIGINT or SIGTERM while it builds is acknowledged and the build goes on; a second one leaves the workbook "
    "unbuilt, its rows in the \".tmp\" for a later build-workbook (exit status 1).\n"
    "Exit status 1 when the \".tmp\" is missing, a recording still writes it, or the workbook cannot be saved.";

// Builds on a thread of its own while the event loop shows the progress and takes SIGINT and SIGTERM by the rule
// of every build; *left tells that a second signal left the workbook unbuilt.
StatusOr<WorkbookResult> buildWithSignals(const QString &workbook, bool *left)
{
    // Taken from before the announcement on: a signal that follows it must find the rule in place.
    StopSignals stopSignals;
    Output::message(buildingWorkbookText(workbook, recordingFilePath(workbook)));
    ProgressDisplay progress({workbook});
    QEventLoop loop;
    QObject display;
    std::atomic<bool> cancel{false};
    StatusOr<WorkbookResult> result = WorkbookResult::NoData;
    std::thread builder([&] {
        result = buildRecordingWorkbook(
            workbook, worksheetRowLimit,
            [&display, &progress](int percent) {
                QMetaObject::invokeMethod(
                    &display, [&progress, percent] { progress.update(0, percent); }, Qt::QueuedConnection);
            },
            WorkbookTmpLock::Take, &cancel);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    BuildSignals buildSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &loop, [&] {
        if (buildSignals.signalled(1)) {
            *left = true;
            cancel = true;
        }
    });
    loop.exec();
    builder.join();
    // The last percents, which came after the end.
    QCoreApplication::sendPostedEvents(&display);
    return result;
}

} // namespace

int buildWorkbookCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("build-workbook");
    const int parsed =
        parseCommandLine(command, QStringLiteral("FILE.xlsx"), QString::fromLatin1(description), parser, arguments);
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
    bool ok = false;
    if (!QFileInfo(tmp).isFile()) {
        error = QStringLiteral("%1 does not exist: there is nothing to build %2 from").arg(tmp, workbook);
    } else {
        bool left = false;
        const StatusOr<WorkbookResult> result = buildWithSignals(workbook, &left);
        ok = result == WorkbookResult::Written;
        if (left)
            error = workbookLeftText(workbook, tmp);
        else if (!result)
            error = result.text();
        else if (!ok)
            error = QStringLiteral("cannot read %1").arg(tmp);
    }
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
