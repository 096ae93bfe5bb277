// What tests of the record command read back: a recording's rows by an independent pattern, where they stand in
// what the instrument sent, the tool's JSON summary and its standard error while it runs.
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
// Waits until the running tool wrote text to standard error, collected in *err.
bool waitForError(QProcess &tool, QByteArray *err, const QByteArray &text, int timeoutMs);
// Ends a running tool with SIGINT and collects everything it wrote.
CliResult interrupt(QProcess &tool, const QByteArray &errSoFar, int timeoutMs);
