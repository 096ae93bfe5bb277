/*
 * Reads back a record run: the last JSON line of its output, a script that lists workbook cells,
 * and an interrupt that sends SIGINT and gathers the rest of the output.
 */
#include "recordedrows.h"

#include "testfiles.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

QJsonObject summary(const CliResult &result)
{
    const QList<QByteArray> lines = result.lines();
    return lines.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(lines.last()).object();
}

const char workbookRowsScript[] = R"(
import json, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
print(json.dumps([[c.data_type + ':' + str(c.value) for c in row] for sheet in book.worksheets
                  for row in sheet.iter_rows()]))
)";

CliResult interrupt(QProcess &tool, const QByteArray &errSoFar, int timeoutMs)
{
    ::kill(pid_t(tool.processId()), SIGINT);
    CliResult result = finishCli(tool, timeoutMs);
    // Standard error already read while the tool ran goes in front of what remains.
    result.err.prepend(errSoFar);
    return result;
}
