// A recording's rows read back with a pattern of its format, not with the program's reader, to be compared with
// what a simulator sent (its trace).
#pragma once

#include "cliprocess.h"
#include "recordinglines.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

struct FileRow
{
    QString stamp;
    double seconds = 0.0;
    QString kelvin;
};

// The data lines of a recording by a pattern of its format; the header of a CSV or tab-separated file is left
// out, and any other line makes the list empty, which the callers' counts catch.
QVector<FileRow> fileRows(const QString &path);
QStringList kelvins(const QVector<FileRow> &rows);
// The summary of a --json run: its last line.
QJsonObject summary(const CliResult &result);

// Rows of every sheet of a workbook, as "type:value" cells, printed by openpyxl (runPythonJson).
extern const char workbookRowsScript[];
// Ends a running tool with SIGINT and collects everything it wrote.
CliResult interrupt(QProcess &tool, const QByteArray &errSoFar, int timeoutMs);
