/*
 * File helpers for tests: reading and writing whole files, building recordings in the program's
 * CSV form, writing large files of numbered lines, running Python snippets that print JSON, and
 * parsing recordings back into rows. readFile gives the text "<unreadable>" for a file it cannot
 * open, so a comparison of contents fails visibly instead of matching empty data.
 */
#include "testfiles.h"

#include "childprocess.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cmath>
#include <cstring>

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool isSystemErrorText(const QString &text)
{
    // Linux numbers its errors below 134; strerror names each, and only those.
    for (int error = 1; error < 134; ++error) {
        if (text == QString::fromLocal8Bit(std::strerror(error)))
            return true;
    }
    return false;
}

bool writeCsvRecording(const QString &path, const QVector<QPair<double, double>> &readings, const QDateTime &start)
{
    QByteArray text = "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n";
    for (const auto &[seconds, kelvin] : readings) {
        // Seconds are rounded to milliseconds: 1.5 s after 10:00:00.000 gives a stamp ending in
        // 10:00:01.500 and the row ending in ;1.500;293.150 with CRLF.
        const QString stamp =
            start.addMSecs(qint64(std::llround(seconds * 1000.0))).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        text += QStringLiteral("\"%1\";%2;%3\r\n").arg(stamp).arg(seconds, 0, 'f', 3).arg(kelvin, 0, 'f', 3).toUtf8();
    }
    return writeFile(path, text);
}

bool writeNumberedLines(const QString &path, int lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray chunk;
    for (int i = 1; i <= lines; ++i) {
        chunk += "2023-04-05 17:03:09.042\t" + QByteArray::number(i) + ".000\t293.150\r\n";
        // Written in pieces of just over 1 MiB and at the last line, so memory stays bounded; zero
        // lines leaves an empty file.
        if (chunk.size() > (1 << 20) || i == lines) {
            if (file.write(chunk) != chunk.size())
                return false;
            chunk.clear();
        }
    }
    return true;
}

// For each sheet the script counts "<row " in its XML, read 1 MiB at a time; the previous piece's
// last four bytes are prepended so an occurrence split across pieces is counted, and one cannot
// fit wholly in four bytes to be counted twice. lastRow holds the t and v values after the last
// "<row " in the final 4096 bytes, and sheets whose index from 0 is listed in the arguments also
// get every cell as "type:value".
const char inspectLargeWorkbookScript[] = R"(
import json, re, sys, zipfile, openpyxl
path = sys.argv[1]
full = set(int(i) for i in sys.argv[2:])
wb = openpyxl.load_workbook(path, read_only=True)
out = []
with zipfile.ZipFile(path) as z:
    for index, ws in enumerate(wb.worksheets):
        sheet = {'name': ws.title, 'maxRow': ws.max_row}
        if index in full:
            sheet['rows'] = [[c.data_type + ':' + str(c.value) for c in row] for row in ws.iter_rows()]
        count = 0
        tail = b''
        with z.open('xl/worksheets/sheet%d.xml' % (index + 1)) as xml:
            while True:
                chunk = xml.read(1 << 20)
                if not chunk:
                    break
                count += (tail[-4:] + chunk).count(b'<row ')
                tail = (tail + chunk)[-4096:]
        sheet['xmlRows'] = count
        last = tail[tail.rfind(b'<row '):].decode()
        sheet['lastRow'] = re.findall(r'<(?:t|v)>([^<]*)</(?:t|v)>', last)
        out.append(sheet)
print(json.dumps(out))
)";

bool appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

QJsonDocument runPythonJson(const char *script, const QStringList &arguments, int timeoutMs)
{
    ChildProcess python;
    python.start(QStringLiteral(THERMAVIK_PYTHON),
                 QStringList{QStringLiteral("-c"), QString::fromUtf8(script)} + arguments);
    // On timeout the process is killed and reaped; a timeout, a crash, a nonzero exit or output
    // that is not JSON all give a null document.
    if (!python.waitForFinished(timeoutMs)) {
        python.kill();
        python.waitForFinished();
        qWarning() << "python did not finish";
        return QJsonDocument();
    }
    if (python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        qWarning() << "python failed:" << python.readAllStandardError();
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}

QVector<RecordingRow> recordingRows(const QString &path)
{
    // Accepts both the CSV form (quoted stamp, ';') and the tab form, with optional spaces after
    // each separator.
    const QRegularExpression row(
        QStringLiteral("\\A\"?(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\"?[;\\t] *(\\d+\\.\\d{3})[;\\t] *"
                       "(\\d+\\.\\d{3})\\z"));
    QVector<RecordingRow> rows;
    for (QString line : QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1String("\"Timestamp\"")) || line.startsWith(QLatin1String("Timestamp\t")))
            continue;
        const QRegularExpressionMatch match = row.match(line);
        // Any other line empties the whole result, so a stray line shows as a mismatch instead of
        // a shorter list.
        if (!match.hasMatch())
            return {};
        // The kelvin is kept as text so comparisons see exactly the three decimals written.
        rows.append({match.captured(1), match.captured(2).toDouble(), match.captured(3)});
    }
    return rows;
}

QStringList kelvinsOf(const QVector<RecordingRow> &rows)
{
    QStringList kelvins;
    for (const RecordingRow &row : rows)
        kelvins << row.kelvin;
    return kelvins;
}
