// What tests of the record command read back beside a recording's rows (testfiles.h) and its readings
// (recordinglines.h): the tool's summary, workbooks through openpyxl, and an interrupted run's output.
#pragma once

#include "cliprocess.h"
#include "recordinglines.h"
#include "testfiles.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

// The summary of a --json run: its last line.
QJsonObject summary(const CliResult &result);

// Rows of every sheet of a workbook, as "type:value" cells, printed by openpyxl (runPythonJson).
extern const char workbookRowsScript[];
// Ends a running tool with SIGINT and collects everything it wrote.
CliResult interrupt(QProcess &tool, const QByteArray &errSoFar, int timeoutMs);
