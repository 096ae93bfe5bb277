/*
 * Parses recordings and published readings into plain strings, so a test can compare a file, the
 * instrument's lines and MQTT payloads by the same "stamp kelvin" key.
 */
#include "recordinglines.h"

#include "testfiles.h"

#include <QJsonDocument>
#include <QSet>

QJsonObject jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

QList<QStringList> recordedLines(const QString &path, bool csv)
{
    // Splitting after a final newline leaves an empty last element, which is dropped here.
    // Carriage returns from CRLF endings are chopped line by line.
    QList<QByteArray> lines = readFile(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QList<QStringList> rows;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString text = QString::fromUtf8(line);
        if (csv && text.startsWith(QLatin1String("\"Timestamp\"")))
            continue;
        QStringList fields = text.split(csv ? QLatin1Char(';') : QLatin1Char('\t'));
        // Only the first field, the time stamp, loses its quotes.
        fields.first().remove(QLatin1Char('"'));
        for (QString &field : fields)
            field = field.trimmed();
        rows << fields;
    }
    return rows;
}

QString fileStamp(const QString &isoTime)
{
    return isoTime.left(23).replace(QLatin1Char('T'), QLatin1Char(' '));
}

QString readingKey(const QString &stamp, double kelvin)
{
    return stamp + QLatin1Char(' ') + QString::number(kelvin, 'f', 3);
}

QStringList firstArrivals(const QList<QByteArray> &payloads, int *repeats)
{
    QStringList keys;
    QSet<QByteArray> seen;
    for (const QByteArray &payload : payloads) {
        // Payloads count as the same only when they are byte-identical: five payloads with one of
        // them sent three times give three keys and *repeats 2.
        if (seen.contains(payload))
            continue;
        seen.insert(payload);
        const QJsonObject reading = jsonLine(payload);
        keys << readingKey(fileStamp(reading.value(QStringLiteral("time")).toString()),
                           reading.value(QStringLiteral("kelvin")).toDouble());
    }
    if (repeats)
        *repeats = payloads.size() - keys.size();
    return keys;
}

int runIn(const QStringList &readings, const QStringList &sent)
{
    const int first = readings.isEmpty() ? -1 : sent.indexOf(readings.first());
    // Only the first occurrence of the first reading is tried. With sent a,b,c,d, readings b,c
    // give 1 and readings b,d give -1; empty readings give -1.
    if (first < 0 || sent.mid(first, readings.size()) != readings)
        return -1;
    return first;
}
