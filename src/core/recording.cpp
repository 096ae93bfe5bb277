/*
 * Writes recording lines in the tab-separated and CSV forms and reads them back. The file's
 * extension picks the form, and an XLSX recording is written as tab-separated lines without a
 * header into "<name>.tmp". splitRecordingLine cuts a line into exactly three fields, parseNumber
 * reads the numbers, and RecordingLineParser turns whole lines into readings. The parser keeps the
 * last reading it accepted to place the next time stamp, so one parser must be fed a file's lines
 * in order. countRecordedReadings runs such a parser over a file, or over its first bytes only.
 */
#include "recording.h"

#include <QFile>
#include <QLocale>

#include <cmath>
#include <cstring>

namespace {

// Its 23 characters are the only time stamp length parseTimestamp accepts.
const char timestampPattern[] = "yyyy-MM-dd hh:mm:ss.zzz";
// A step in seconds since start beyond this (over 30 years) is damage, not a reading to expect a time from.
constexpr double maxExpectedStepSeconds = 1e9;

// The six characters C's isspace accepts in the C locale, with no dependence on the current
// locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An all-blank range ends with begin == end, which callers take as an empty field or line.
void trim(const char *&begin, const char *&end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
}

// The numbers a recording writes ("%5.3lf") are read digit by digit: a long recording has millions of them.
// Anything else a number may be (an exponent, "inf") goes through the C-locale conversion.
bool parseNumber(const char *begin, const char *end, double *value)
{
    trim(begin, end);
    const char *p = begin;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+'))
        ++p;
    quint64 mantissa = 0;
    int digits = 0;
    int decimals = 0;
    bool point = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9') {
            mantissa = mantissa * 10 + quint64(*p - '0');
            ++digits;
            // Counts the digits after the point. For "21.500": mantissa 21500, digits 5, decimals
            // 3.
            decimals += point;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Up to 15 digits the mantissa and the power of ten are exact doubles, so the quotient is rounded once,
    // as the C library would round it.
    if (p == end && digits > 0 && digits <= 15) {
        static const double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        // decimals ≤ digits ≤ 15, so the index stays inside the 16 powers. For example, 21500 /
        // 1e3 gives 21.5.
        const double magnitude = double(mantissa) / powersOfTen[decimals];
        *value = negative ? -magnitude : magnitude;
        return true;
    }
    // Exponents, "inf", more than 15 digits or trailing text land here. An empty field fails
    // because begin == end.
    bool ok = false;
    *value = QByteArray::fromRawData(begin, int(end - begin)).toDouble(&ok);
    return ok && begin < end;
}

} // namespace

// Comparison ignores case, and any other extension falls back to tab-separated.
RecordingFormat recordingFormatFor(const QString &fileName)
{
    const QString lower = fileName.toLower();
    if (lower.endsWith(QLatin1String(".dat")) || lower.endsWith(QLatin1String(".tsv")) ||
        lower.endsWith(QLatin1String(".txt")))
        return RecordingFormat::TabSeparated;
    if (lower.endsWith(QLatin1String(".csv")))
        return RecordingFormat::Csv;
    if (lower.endsWith(QLatin1String(".xlsx")))
        return RecordingFormat::Xlsx;
    return RecordingFormat::TabSeparated;
}

QString recordingFilePath(const QString &fileName)
{
    // The workbook builder later reads this ".tmp" and makes the named workbook from it.
    if (recordingFormatFor(fileName) == RecordingFormat::Xlsx)
        return fileName + QLatin1String(".tmp");
    return fileName;
}

QByteArray recordingHeaderLine(RecordingFormat format)
{
    switch (format) {
    case RecordingFormat::TabSeparated:
        return QByteArrayLiteral("Timestamp\tSeconds since start\tTemperature, K\r\n");
    case RecordingFormat::Csv:
        return QByteArrayLiteral("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n");
    case RecordingFormat::Xlsx:
        // No header for XLSX: its ".tmp" holds data lines only, and a parser given an empty header
        // skips the header check.
        break;
    }
    return QByteArray();
}

QByteArray recordingDataLine(RecordingFormat format, const QDateTime &stamp, double secondsSinceStart,
                             double temperature)
{
    // QDateTime::toString would use the system locale's digits (Arabic-Indic under ar_EG, for one).
    const QString stampText = QLocale::c().toString(stamp, QLatin1String(timestampPattern));
    // XLSX takes the tab-separated branch, the form its ".tmp" is read back in. Each number is
    // written with three decimals, and each line ends in CR LF.
    if (format == RecordingFormat::Csv)
        return QString::asprintf("\"%s\";%5.3lf;%5.3lf\r\n", qUtf8Printable(stampText), secondsSinceStart, temperature)
            .toUtf8();
    return QString::asprintf("%s\t%5.3lf\t%5.3lf\r\n", qUtf8Printable(stampText), secondsSinceStart, temperature)
        .toUtf8();
}

StatusOr<qint64> countRecordedReadings(const QString &fileName, qint64 bytes)
{
    // A missing file counts as zero readings, not as a failure.
    QFile file(recordingFilePath(fileName));
    if (!file.exists())
        return qint64(0);
    if (!file.open(QIODevice::ReadOnly))
        return Status::system(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
    RecordingLineParser parser(recordingFormatFor(fileName));
    RecordedReading reading;
    qint64 count = 0;
    QByteArray line;
    // A negative bytes reads to the end of the file; otherwise reading stops at that offset.
    while (!file.atEnd() && (bytes < 0 || file.pos() < bytes)) {
        // The limit leaves room for a full line plus its CR LF, so a line of allowed length always
        // arrives whole.
        line = file.readLine(maxRecordingLineLength + 2);
        // What was appended after the limit was set belongs to someone else's count.
        if (bytes >= 0 && file.pos() > bytes)
            break;
        if (!line.endsWith('\n') && !file.atEnd()) {
            // A damaged, overlong line: skip the rest of it.
            while (!file.atEnd() && !file.readLine(maxRecordingLineLength).endsWith('\n')) {
            }
            continue;
        }
        // Blank, header and unreadable lines are not counted.
        if (parser.parse(line.constData(), line.size(), &reading) == RecordingLineParser::Line::Reading)
            ++count;
    }
    if (file.error() != QFileDevice::NoError)
        return Status::system(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
    return count;
}

namespace {

// Returns -1 on any non-digit, which callers catch with a "< 0" test.
int digitsValue(const char *text, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

RecordingLineFields splitRecordingLine(const char *line, int length, char separator, RecordingField fields[3])
{
    const char *begin = line;
    const char *end = line + length;
    trim(begin, end);
    // The fields are not trimmed here; parseNumber trims its own range.
    if (begin == end)
        return RecordingLineFields::Blank;
    const char *first = static_cast<const char *>(std::memchr(begin, separator, size_t(end - begin)));
    const char *second =
        first ? static_cast<const char *>(std::memchr(first + 1, separator, size_t(end - first - 1))) : nullptr;
    // A third separator anywhere makes the line Other, as does fewer than two.
    if (!second || std::memchr(second + 1, separator, size_t(end - second - 1)))
        return RecordingLineFields::Other;
    fields[0] = {begin, first};
    fields[1] = {first + 1, second};
    fields[2] = {second + 1, end};
    return RecordingLineFields::Three;
}

bool parseRecordingNumber(const RecordingField &field, double *value)
{
    return parseNumber(field.begin, field.end, value);
}

// Trimming drops the header's CR LF, so it compares equal to a trimmed line.
RecordingLineParser::RecordingLineParser(RecordingFormat format)
    : m_format(format), m_header(recordingHeaderLine(format).trimmed())
{
}

bool RecordingLineParser::parseTimestamp(const char *text, int length, double secondsSinceStart,
                                         qint64 *msecsSinceEpoch)
{
    // "yyyy-MM-dd hh:mm:ss.zzz", as timestampPattern writes it.
    if (length != int(sizeof timestampPattern) - 1 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.')
        return false;
    // Month and day are only checked to be digits here; hour, minute and second get bounds below.
    const int year = digitsValue(text, 4);
    const int month = digitsValue(text + 5, 2);
    const int day = digitsValue(text + 8, 2);
    const int hour = digitsValue(text + 11, 2);
    const int minute = digitsValue(text + 14, 2);
    const int second = digitsValue(text + 17, 2);
    const int millisecond = digitsValue(text + 20, 3);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59 || millisecond < 0)
        return false;
    // Seconds since start that go back belong to another recording appended to the file: nothing to expect then.
    std::optional<qint64> expected;
    // With no previous reading the step is -1, so nothing is expected. For example, a previous
    // reading at 10.0 s with stamp T and this one at 12.5 s expect T + 2500 ms.
    const double step = m_previous ? secondsSinceStart - m_previous->secondsSinceStart : -1.0;
    if (step >= 0.0 && step < maxExpectedStepSeconds)
        expected = m_previous->msecsSinceEpoch + qint64(std::llround(step * 1000.0));
    return m_localTime.toMSecsSinceEpoch(year, month, day, hour, minute, second, millisecond, expected,
                                         msecsSinceEpoch);
}

RecordingLineParser::Line RecordingLineParser::parse(const char *line, int length, RecordedReading *reading)
{
    const char *begin = line;
    const char *end = line + length;
    trim(begin, end);
    if (begin == end)
        return Line::Blank;
    // The header is recognised only as the exact trimmed text, so a reworded or re-cased header is
    // treated as Unreadable.
    if (!m_header.isEmpty() && end - begin == m_header.size() &&
        std::memcmp(begin, m_header.constData(), size_t(end - begin)) == 0)
        return Line::Header;

    RecordingField fields[3];
    // XLSX ".tmp" lines use tabs, like tab-separated ones.
    if (splitRecordingLine(begin, int(end - begin), m_format == RecordingFormat::Csv ? ';' : '\t', fields) !=
        RecordingLineFields::Three)
        return Line::Unreadable;

    const char *stamp = fields[0].begin;
    const char *stampEnd = fields[0].end;
    if (m_format == RecordingFormat::Csv) {
        // Only the time stamp is quoted.
        if (stampEnd - stamp < 2 || *stamp != '"' || stampEnd[-1] != '"')
            return Line::Unreadable;
        // Strips the quotes so the time stamp text matches the unquoted form.
        ++stamp;
        --stampEnd;
    }
    RecordedReading result;
    // A reading must have a finite temperature, and the time stamp is parsed last because it needs
    // the seconds since start.
    if (!parseRecordingNumber(fields[1], &result.secondsSinceStart) ||
        !parseRecordingNumber(fields[2], &result.temperature) || !std::isfinite(result.temperature) ||
        !parseTimestamp(stamp, int(stampEnd - stamp), result.secondsSinceStart, &result.msecsSinceEpoch))
        return Line::Unreadable;
    *reading = result;
    // Only accepted readings move m_previous, so an unreadable line in between does not shift the
    // next expected time.
    m_previous = result;
    return Line::Reading;
}
