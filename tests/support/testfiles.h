// Files that tests write as input and read back as output, without going through the code under test.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

// The whole file; a file that cannot be opened reads as "<unreadable>", so it never equals an empty one.
QByteArray readFile(const QString &path);
// Replaces the file's content with bytes; false unless all of them were written.
bool writeFile(const QString &path, const QByteArray &bytes);
// Adds bytes at the end of the file (creating it), as another program writing to it would.
bool appendFile(const QString &path, const QByteArray &bytes);

// Whether text is the system's own description of an error number (strerror), as a refusal passes it on.
bool isSystemErrorText(const QString &text);

// A data row of a recording as written: a CSV or tab-separated file, or an XLSX recording's ".tmp".
struct RecordingRow
{
    QString stamp;
    double seconds = 0.0;
    QString kelvin;
};
// The data rows of a recording, read by a pattern of its formats, the header left out; any other line makes
// the list empty, which the callers' counts catch.
QVector<RecordingRow> recordingRows(const QString &path);
// The temperatures of the rows, as written ("293.150").
QStringList kelvinsOf(const QVector<RecordingRow> &rows);

// Writes a CSV recording as the program writes one: readings {seconds since start, kelvin} stamped from start
// (local time) on by their seconds; false unless all of it was written.
bool writeCsvRecording(const QString &path, const QVector<QPair<double, double>> &readings, const QDateTime &start);

// Writes a recording's temporary file of `lines` lines, "2023-04-05 17:03:09.042", i, "293.150" for i from 1,
// tab-separated; false unless all of them were written.
bool writeNumberedLines(const QString &path, int lines);

// For workbooks too large to load: sheet names and row counts from openpyxl's read-only mode, every row of
// the sheets given after the path, and the row count and last row of each sheet's XML, streamed from the zip.
extern const char inspectLargeWorkbookScript[];

// Runs THERMAVIK_PYTHON on an inline script with arguments and parses what it prints as JSON.
// A script that fails or outlasts timeoutMs gives a null document and a warning with the reason.
QJsonDocument runPythonJson(const char *script, const QStringList &arguments, int timeoutMs);
