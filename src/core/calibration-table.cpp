/*
 * Reads a calibration table, two numbers per line, into temperature and voltage vectors, noting
 * the lines it skips in an optional report; checks the points; and packs them into a binary image.
 * parseCalibrationTable() puts one line number per point into the report's pointLines, which
 * calibrationTableProblems() uses to name lines, so both need the same vectors for the numbers to
 * match. buildCalibrationImage() writes a little-endian header of magic, count and a 16-byte name,
 * then one pair of integers per point: the temperature times 1000 and the voltage times a million.
 */
#include "calibration-table.h"

#include "int32-conversion.h"
#include "logging.h"

#include <QHash>
#include <QStringRef>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {

const quint32 calibrationImageMagic = 0x05DE41D4;
const int calibrationNameSize = 16;

// Splits at runs of white space, dropping empty fields, and stops early once a third field shows
// that the line cannot be a point. Hand-written because a regular expression per line is slow for
// tables of many thousands of lines.
int splitFields(const QStringRef &line, QStringRef fields[2])
{
    // Only two fields are stored; a third returns 3 at once. "  300.0\t1.25 " gives "300.0" and
    // "1.25", count 2; "1 2 3" gives 3.
    int count = 0;
    const int length = line.size();
    int pos = 0;
    while (pos < length) {
        while (pos < length && line.at(pos).isSpace())
            ++pos;
        // Trailing white space ends the line without an empty field.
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

void noteSkipped(CalibrationFileReport *report, int line, int fieldCount, const QStringRef &first)
{
    using Reason = SkippedCalibrationLine::Reason;
    // Blank lines, comments and a heading above the first point ("T V") are how people lay out a table, not
    // something it lost.
    if (fieldCount == 0 || first.startsWith(QLatin1Char('#')) ||
        (report->pointLines.isEmpty() && first.at(0).isLetter()))
        return;
    // The field text is kept only for NotANumber, where it is the field quoted.
    const Reason reason = fieldCount == 1   ? Reason::OneField
                          : fieldCount == 2 ? Reason::NotANumber
                                            : Reason::MoreFields;
    report->skipped.append({line, reason, reason == Reason::NotANumber ? first.toString() : QString()});
}

QString skippedText(const SkippedCalibrationLine &skipped)
{
    switch (skipped.reason) {
    case SkippedCalibrationLine::Reason::OneField:
        return QStringLiteral("line %1 skipped: one field, not two numbers").arg(skipped.line);
    case SkippedCalibrationLine::Reason::MoreFields:
        return QStringLiteral("line %1 skipped: more than two fields").arg(skipped.line);
    case SkippedCalibrationLine::Reason::NotANumber:
        // Falls through to the final return, which quotes the field.
        break;
    }
    return QStringLiteral("line %1 skipped: \"%2\" is not a number").arg(skipped.line).arg(skipped.field);
}

QString number(double value)
{
    // Ten significant digits, so 273.15 prints as 273.15, not with trailing zeros.
    return QString::number(value, 'g', 10);
}

void appendWord(QByteArray &image, qint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    image.append(bytes, sizeof bytes);
}

} // namespace

void parseCalibrationTable(const QByteArray &fileData, QVector<double> &x, QVector<double> &y,
                           CalibrationFileReport *report)
{
    // Anything after the first NUL byte is ignored.
    const int nul = fileData.indexOf('\0');
    QString text = QString::fromUtf8(fileData.constData(), nul < 0 ? fileData.size() : nul);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));

    // Asked once, not once per line.
    const bool logPoints = lcCalibration().isDebugEnabled();
    int lineStart = 0;
    int lineNumber = 0;
    // "<=" reads a last line without its line feed; a text ending in "\n" gives one more, empty,
    // line of zero fields, which is ignored.
    while (lineStart <= text.size()) {
        ++lineNumber;
        int lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        QStringRef fields[2];
        const int fieldCount = splitFields(text.midRef(lineStart, lineEnd - lineStart), fields);
        if (report && fieldCount != 2)
            noteSkipped(report, lineNumber, fieldCount, fields[0]);
        if (fieldCount == 2) {
            bool okX = false;
            bool okY = false;
            const double valueX = fields[0].toDouble(&okX);
            const double valueY = fields[1].toDouble(&okY);
            if (report && !(okX && okY))
                noteSkipped(report, lineNumber, fieldCount, okX ? fields[1] : fields[0]);
            if (okX && okY) {
                // pointLines grows only here, one entry per point, parallel to x and y.
                if (report)
                    report->pointLines.append(lineNumber);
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
    // Points beyond the shorter vector are left out of count and image.
    const int count = qMin(temperatures.size(), voltages.size());
    QByteArray image;
    // 4 bytes magic, 4 bytes count, 16 bytes name, then 8 bytes per point.
    image.reserve(8 + calibrationNameSize + 8 * count);

    char magic[4];
    qToLittleEndian(calibrationImageMagic, magic);
    image.append(magic, sizeof magic);
    appendWord(image, count);

    QByteArray nameField = name.toUtf8().left(calibrationNameSize);
    // Padded with NULs to exactly 16 bytes; a name of 16 bytes or more gets no NUL.
    nameField.append(QByteArray(calibrationNameSize - nameField.size(), '\0'));
    image.append(nameField);

    for (int i = 0; i < count; ++i) {
        // A point of 77.355 K and 0.5 V becomes 77355 and 500000 before truncateToInt32().
        appendWord(image, truncateToInt32(temperatures.at(i) * 1000.0));
        appendWord(image, truncateToInt32(voltages.at(i) * 1000000.0));
    }
    return image;
}

QStringList calibrationTableProblems(const QVector<double> &temperatures, const QVector<double> &voltages,
                                     const CalibrationFileReport &report)
{
    QVector<QPair<int, QString>> problems;
    for (const SkippedCalibrationLine &skipped : report.skipped)
        problems.append({skipped.line, skippedText(skipped)});

    const int count = qMin(temperatures.size(), voltages.size());
    // Gives 0 when no line was recorded for a point, e.g. vectors not made by
    // parseCalibrationTable().
    const auto lineOf = [&report](int index) {
        return index < report.pointLines.size() ? report.pointLines.at(index) : 0;
    };
    // The table's direction is that of its ends; where they are equal, that of its first step that moves.
    int direction = 0;
    // Ends 4.2 and 300 give 1; ends 300 and 300 leave 0 for the loop below, where 300, 290 gives
    // -1.
    if (count > 1)
        direction = temperatures.last() > temperatures.first()   ? 1
                    : temperatures.last() < temperatures.first() ? -1
                                                                 : 0;
    for (int i = 1; i < count && direction == 0; ++i)
        direction = temperatures.at(i) > temperatures.at(i - 1)   ? 1
                    : temperatures.at(i) < temperatures.at(i - 1) ? -1
                                                                  : 0;

    QHash<double, int> firstIndexOf;
    for (int i = 0; i < count; ++i) {
        const int line = lineOf(i);
        const double temperature = temperatures.at(i);
        const double voltage = voltages.at(i);
        if (!(temperature > 0.0 && std::isfinite(temperature)))
            problems.append(
                {line, QStringLiteral("line %1: temperature %2 K is not positive").arg(line).arg(number(temperature))});
        if (!(voltage > 0.0 && std::isfinite(voltage)))
            problems.append(
                {line, QStringLiteral("line %1: voltage %2 V is not positive").arg(line).arg(number(voltage))});
        // Exact equality of doubles; a repeat is reported against its first line and skips the
        // direction check.
        const auto seen = firstIndexOf.constFind(temperature);
        if (seen != firstIndexOf.constEnd()) {
            problems.append({line, QStringLiteral("line %1: temperature %2 K already on line %3")
                                       .arg(line)
                                       .arg(number(temperature))
                                       .arg(lineOf(seen.value()))});
        } else {
            firstIndexOf.insert(temperature, i);
            // Compared with the point just before, even when that one was itself out of order or a
            // repeat.
            const double previous = i > 0 ? temperatures.at(i - 1) : temperature;
            if ((direction > 0 && temperature < previous) || (direction < 0 && temperature > previous))
                problems.append(
                    {line, QStringLiteral("line %1: temperature %2 K after %3 K on line %4, where the table %5")
                               .arg(line)
                               .arg(number(temperature))
                               .arg(number(previous))
                               .arg(lineOf(i - 1))
                               .arg(direction > 0 ? QStringLiteral("rises") : QStringLiteral("falls"))});
        }
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const QPair<int, QString> &a, const QPair<int, QString> &b) { return a.first < b.first; });
    QStringList texts;
    texts.reserve(problems.size());
    for (const auto &problem : problems)
        texts.append(problem.second);
    return texts;
}
