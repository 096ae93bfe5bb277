#include "recordedrows.h"

#include "testfiles.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

QVector<FileRow> fileRows(const QString &path)
{
    QStringList lines = QString::fromUtf8(readFile(path)).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QRegularExpression row(
        QStringLiteral("\\A\"?(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\"?[;\\t] *(\\d+\\.\\d{3})[;\\t] *"
                       "(\\d+\\.\\d{3})\\z"));
    QVector<FileRow> rows;
    for (const QString &line : qAsConst(lines)) {
        if (line.startsWith(QLatin1String("\"Timestamp\"")) || line.startsWith(QLatin1String("Timestamp\t")))
            continue;
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            return {};
        rows.append({match.captured(1), match.captured(2).toDouble(), match.captured(3)});
    }
    return rows;
}

QStringList kelvins(const QVector<FileRow> &rows)
{
    QStringList values;
    for (const FileRow &row : rows)
        values << row.kelvin;
    return values;
}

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
    result.err.prepend(errSoFar);
    return result;
}
