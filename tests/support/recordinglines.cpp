#include "recordinglines.h"

#include "testfiles.h"

#include <QJsonDocument>

QJsonObject jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

QList<QStringList> recordedLines(const QString &path, bool csv)
{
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

int runIn(const QStringList &readings, const QStringList &sent)
{
    const int first = readings.isEmpty() ? -1 : sent.indexOf(readings.first());
    if (first < 0 || sent.mid(first, readings.size()) != readings)
        return -1;
    return first;
}
