// A recording's rows read back with a pattern of its format, not with the program's reader, to be compared with
// what a simulator sent (its trace).
#pragma once

#include "cliprocess.h"

#include <QJsonObject>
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
// Where readings stand in what the instrument sent, one after the other; -1 when they do not.
int runIn(const QStringList &readings, const QStringList &sent);
// The summary of a --json run: its last line.
QJsonObject summary(const CliResult &result);

// Rows of every sheet of a workbook, as "type:value" cells, printed by openpyxl (runPythonJson).
extern const char workbookRowsScript[];
