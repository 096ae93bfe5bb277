#include "calibration-table.h"

#include "int32-conversion.h"
#include "logging.h"

#include <QStringRef>
#include <QtEndian>

namespace {

const quint32 calibrationImageMagic = 0x05DE41D4;
const int calibrationNameSize = 16;

// Splits at runs of white space, dropping empty fields, and stops early once a third field shows
// that the line cannot be a point. Hand-written because a regular expression per line is slow for
// tables of many thousands of lines.
int splitFields(const QStringRef &line, QStringRef fields[2])
{
    int count = 0;
    const int length = line.size();
    int pos = 0;
    while (pos < length) {
        while (pos < length && line.at(pos).isSpace())
            ++pos;
        if (pos == length)
            break;
        const int start = pos;
        while (pos < length && !line.at(pos).isSpace())
            ++pos;
        if (count == 2)
            return 3;
        fields[count++] = line.mid(start, pos - start);
    }
    return count;
}

void appendWord(QByteArray &image, qint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    image.append(bytes, sizeof bytes);
}

} // namespace

void parseCalibrationTable(const QByteArray &fileData, QVector<double> &x, QVector<double> &y)
{
    const int nul = fileData.indexOf('\0');
    QString text = QString::fromUtf8(fileData.constData(), nul < 0 ? fileData.size() : nul);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));

    const bool logPoints = lcCalibration().isDebugEnabled();
    int lineStart = 0;
    while (lineStart <= text.size()) {
        int lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        QStringRef fields[2];
        if (splitFields(text.midRef(lineStart, lineEnd - lineStart), fields) == 2) {
            bool okX = false;
            bool okY = false;
            const double valueX = fields[0].toDouble(&okX);
            const double valueY = fields[1].toDouble(&okY);
            if (okX && okY) {
                x.append(valueX);
                y.append(valueY);
                if (logPoints)
                    qCDebug(lcCalibration).noquote() << QString::asprintf("calibration data: %lf, %lf", valueX, valueY);
            }
        }
        lineStart = lineEnd + 1;
    }
}

QByteArray buildCalibrationImage(const QString &name, const QVector<double> &temperatures,
                                 const QVector<double> &voltages)
{
    const int count = qMin(temperatures.size(), voltages.size());
    QByteArray image;
    image.reserve(8 + calibrationNameSize + 8 * count);

    char magic[4];
    qToLittleEndian(calibrationImageMagic, magic);
    image.append(magic, sizeof magic);
    appendWord(image, count);

    QByteArray nameField = name.toUtf8().left(calibrationNameSize);
    nameField.append(QByteArray(calibrationNameSize - nameField.size(), '\0'));
    image.append(nameField);

    for (int i = 0; i < count; ++i) {
        appendWord(image, truncateToInt32(temperatures.at(i) * 1000.0));
        appendWord(image, truncateToInt32(voltages.at(i) * 1000000.0));
    }
    return image;
}
