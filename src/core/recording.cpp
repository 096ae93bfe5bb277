#include "recording.h"

#include "library-messages.h"
#include "logging.h"
#include "recording-lock.h"

#include <QFile>
#include <QLocale>
#include <QVector>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

namespace {

const char timestampPattern[] = "yyyy-MM-dd hh:mm:ss.zzz";
const char *const columnTitles[] = {"Timestamp", "Seconds since start", "Temperature, K"};
// A line written by a recording is well under a kilobyte; longer ones are damage and are skipped. The bound
// also keeps the time stamp within the longest text a worksheet cell takes.
const int maxTmpLineLength = 32767;
// A step in seconds since start beyond this (over 30 years) is damage, not a reading to expect a time from.
constexpr double maxExpectedStepSeconds = 1e9;
// Reading the lines takes about two thirds of a build; compressing the sheets into the saved file, which
// reports nothing while it runs, the rest.
const qint64 readingSharePercent = 67;

void setError(QString *errorMessage, const QString &message)
{
    if (errorMessage)
        *errorMessage = message;
}

bool startWorksheet(lxw_workbook *workbook, lxw_worksheet **sheet)
{
    *sheet = workbook_add_worksheet(workbook, nullptr);
    if (!*sheet)
        return false;
    if (worksheet_set_column(*sheet, 0, 0, 30.0, nullptr) != LXW_NO_ERROR ||
        worksheet_set_column(*sheet, 1, 2, 16.0, nullptr) != LXW_NO_ERROR)
        return false;
    for (lxw_col_t col = 0; col < 3; ++col) {
        if (worksheet_write_string(*sheet, 0, col, columnTitles[col], nullptr) != LXW_NO_ERROR)
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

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
        const double magnitude = double(mantissa) / powersOfTen[decimals];
        *value = negative ? -magnitude : magnitude;
        return true;
    }
    bool ok = false;
    *value = QByteArray::fromRawData(begin, int(end - begin)).toDouble(&ok);
    return ok && begin < end;
}

// Cell text is UTF-8: bytes that are none become replacement characters.
QByteArray cellText(const RecordingField &field)
{
    return QString::fromUtf8(field.begin, int(field.end - field.begin)).toUtf8();
}

// A value that is not finite has no valid form in a workbook's number cell, so it keeps its text; a field that
// is no number gives 0.
lxw_error writeNumber(lxw_worksheet *sheet, lxw_row_t row, lxw_col_t col, const RecordingField &field)
{
    double value = 0.0;
    parseRecordingNumber(field, &value);
    if (std::isfinite(value))
        return worksheet_write_number(sheet, row, col, value, nullptr);
    return worksheet_write_string(sheet, row, col, cellText(field).constData(), nullptr);
}

} // namespace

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
        break;
    }
    return QByteArray();
}

QByteArray recordingDataLine(RecordingFormat format, const QDateTime &stamp, double secondsSinceStart,
                             double temperature)
{
    // QDateTime::toString would use the system locale's digits (Arabic-Indic under ar_EG, for one).
    const QString stampText = QLocale::c().toString(stamp, QLatin1String(timestampPattern));
    if (format == RecordingFormat::Csv)
        return QString::asprintf("\"%s\";%5.3lf;%5.3lf\r\n", qUtf8Printable(stampText), secondsSinceStart, temperature)
            .toUtf8();
    return QString::asprintf("%s\t%5.3lf\t%5.3lf\r\n", qUtf8Printable(stampText), secondsSinceStart, temperature)
        .toUtf8();
}

qint64 countRecordedReadings(const QString &fileName, QString *errorMessage, qint64 bytes)
{
    QFile file(recordingFilePath(fileName));
    if (!file.exists())
        return 0;
    if (!file.open(QIODevice::ReadOnly)) {
        setError(errorMessage, QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
        return -1;
    }
    RecordingLineParser parser(recordingFormatFor(fileName));
    RecordedReading reading;
    qint64 count = 0;
    QByteArray line;
    while (!file.atEnd() && (bytes < 0 || file.pos() < bytes)) {
        line = file.readLine(maxTmpLineLength + 2);
        // What was appended after the limit was set belongs to someone else's count.
        if (bytes >= 0 && file.pos() > bytes)
            break;
        if (!line.endsWith('\n') && !file.atEnd()) {
            // A damaged, overlong line: skip the rest of it.
            while (!file.atEnd() && !file.readLine(maxTmpLineLength).endsWith('\n')) {
            }
            continue;
        }
        if (parser.parse(line.constData(), line.size(), &reading) == RecordingLineParser::Line::Reading)
            ++count;
    }
    if (file.error() != QFileDevice::NoError) {
        setError(errorMessage, QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
        return -1;
    }
    return count;
}

namespace {

// Why the workbook library failed: the system's reason where there is one, which the library tells only in the
// lines it prints (or leaves in errno), else the library's own word.
QString libraryFailure(lxw_error error, int systemError, const LibraryMessageCapture &messages)
{
    const QString reason = messages.systemError();
    if (!reason.isEmpty())
        return reason;
    switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
        if (systemError != 0)
            return qt_error_string(systemError);
        break;
    default:
        break;
    }
    return QString::fromUtf8(lxw_strerror(error));
}

WorkbookResult writeWorkbook(QFile &tmp, const QString &fileName, QString *errorMessage, qint64 maxRowsPerSheet,
                             const WorkbookProgress &progress, const LibraryMessageCapture &libraryMessages,
                             const std::atomic<bool> *cancel)
{
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    const qint64 tmpSize = tmp.size();
    int reportedPercent = -1;
    const auto report = [&](int percent) {
        if (progress && percent > reportedPercent) {
            reportedPercent = percent;
            progress(percent);
        }
    };
    report(0);

    const lxw_row_t rowsPerSheet = lxw_row_t(qBound<qint64>(2, maxRowsPerSheet, LXW_ROW_MAX));
    // Built beside the target and renamed over it only when complete, so a failed save cannot replace an
    // earlier workbook with a broken one.
    const QString partName = fileName + QLatin1String(".part");
    const QByteArray partPath = QFile::encodeName(partName);

    lxw_workbook_options options;
    std::memset(&options, 0, sizeof options);
    options.constant_memory = LXW_TRUE;
    options.tmpdir = nullptr;
    errno = 0;
    lxw_workbook *workbook = workbook_new_opt(partPath.constData(), &options);
    if (!workbook) {
        const int systemError = errno;
        setError(errorMessage,
                 QStringLiteral("Cannot create workbook %1: %2")
                     .arg(fileName, libraryFailure(LXW_ERROR_CREATING_XLSX_FILE, systemError, libraryMessages)));
        return WorkbookResult::Failed;
    }

    const auto abandon = [&](const QString &reason) {
        lxw_workbook_free(workbook);
        QFile::remove(partName);
        setError(errorMessage, QStringLiteral("Cannot save workbook %1: %2").arg(fileName, reason));
        return WorkbookResult::Failed;
    };

    lxw_worksheet *sheet = nullptr;
    if (!startWorksheet(workbook, &sheet))
        return abandon(QStringLiteral("cannot add a worksheet"));
    lxw_row_t row = 1;
    qint64 readings = 0;

    QByteArray buffer(maxTmpLineLength + 2, Qt::Uninitialized);
    for (;;) {
        qint64 length = tmp.readLine(buffer.data(), buffer.size());
        if (length <= 0)
            break;
        if (buffer.at(int(length) - 1) != '\n' && !tmp.atEnd()) {
            while (length > 0 && buffer.at(int(length) - 1) != '\n')
                length = tmp.readLine(buffer.data(), buffer.size());
            continue;
        }
        // A NUL ends the line's text.
        RecordingField fields[3];
        if (splitRecordingLine(buffer.constData(), int(qstrnlen(buffer.constData(), uint(length))), '\t', fields) !=
            RecordingLineFields::Three)
            continue;

        if (cancelled())
            return abandon(QStringLiteral("interrupted"));
        if (row == rowsPerSheet) {
            if (!startWorksheet(workbook, &sheet))
                return abandon(QStringLiteral("cannot add a worksheet"));
            row = 1;
        }
        lxw_error error = worksheet_write_string(sheet, row, 0, cellText(fields[0]).constData(), nullptr);
        if (error == LXW_NO_ERROR)
            error = writeNumber(sheet, row, 1, fields[1]);
        if (error == LXW_NO_ERROR)
            error = writeNumber(sheet, row, 2, fields[2]);
        if (error != LXW_NO_ERROR)
            return abandon(libraryFailure(error, 0, libraryMessages));
        ++row;
        ++readings;
        if (tmpSize > 0)
            report(int(tmp.pos() * readingSharePercent / tmpSize));
    }
    if (tmp.error() != QFileDevice::NoError)
        return abandon(QStringLiteral("cannot read %1: %2").arg(tmp.fileName(), tmp.errorString()));
    tmp.close();
    if (cancelled())
        return abandon(QStringLiteral("interrupted"));

    errno = 0;
    const lxw_error closeError = workbook_close(workbook);
    if (closeError != LXW_NO_ERROR) {
        const int systemError = errno;
        QFile::remove(partName);
        setError(errorMessage, QStringLiteral("Cannot save workbook %1: %2")
                                   .arg(fileName, libraryFailure(closeError, systemError, libraryMessages)));
        return WorkbookResult::Failed;
    }
    // Saving cannot be cut short, but what it saved is not put in the workbook's place.
    if (cancelled()) {
        QFile::remove(partName);
        setError(errorMessage, QStringLiteral("Cannot save workbook %1: interrupted").arg(fileName));
        return WorkbookResult::Failed;
    }
    // rename(2) replaces an existing workbook atomically; QFile::rename would refuse to.
    if (std::rename(partPath.constData(), QFile::encodeName(fileName).constData()) != 0) {
        const int renameError = errno;
        QFile::remove(partName);
        setError(errorMessage,
                 QStringLiteral("Cannot save workbook %1: %2").arg(fileName, qt_error_string(renameError)));
        return WorkbookResult::Failed;
    }
    qCDebug(lcRecording) << "workbook built:" << fileName << "with" << readings << "readings";
    report(100);
    return WorkbookResult::Written;
}

} // namespace

WorkbookResult buildRecordingWorkbook(const QString &fileName, QString *errorMessage, qint64 maxRowsPerSheet,
                                      const WorkbookProgress &progress, WorkbookTmpLock tmpLock,
                                      const std::atomic<bool> *cancel)
{
    QFile tmp(fileName + QLatin1String(".tmp"));
    if (!tmp.open(QIODevice::ReadOnly))
        return WorkbookResult::NoData;
    // A ".tmp" that a recording still writes would be read to a moment's end, and its rows that come after would
    // be missing from the workbook.
    std::unique_ptr<RecordingLock> lock;
    QString lockError;
    if (tmpLock == WorkbookTmpLock::Take &&
        RecordingLock::lockOpenFile(tmp.handle(), tmp.fileName(), &lock, &lockError) == RecordingLock::Result::InUse) {
        setError(errorMessage, QStringLiteral("Cannot build workbook %1: %2").arg(fileName, lockError));
        return WorkbookResult::Failed;
    }
    LibraryMessageCapture libraryMessages;
    const WorkbookResult result =
        writeWorkbook(tmp, fileName, errorMessage, maxRowsPerSheet, progress, libraryMessages, cancel);
    for (const QString &line : libraryMessages.lines())
        qCDebug(lcRecording) << "workbook library:" << line;
    return result;
}

namespace {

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
    if (begin == end)
        return RecordingLineFields::Blank;
    const char *first = static_cast<const char *>(std::memchr(begin, separator, size_t(end - begin)));
    const char *second =
        first ? static_cast<const char *>(std::memchr(first + 1, separator, size_t(end - first - 1))) : nullptr;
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
    if (!m_header.isEmpty() && end - begin == m_header.size() &&
        std::memcmp(begin, m_header.constData(), size_t(end - begin)) == 0)
        return Line::Header;

    RecordingField fields[3];
    if (splitRecordingLine(begin, int(end - begin), m_format == RecordingFormat::Csv ? ';' : '\t', fields) !=
        RecordingLineFields::Three)
        return Line::Unreadable;

    const char *stamp = fields[0].begin;
    const char *stampEnd = fields[0].end;
    if (m_format == RecordingFormat::Csv) {
        // Only the time stamp is quoted.
        if (stampEnd - stamp < 2 || *stamp != '"' || stampEnd[-1] != '"')
            return Line::Unreadable;
        ++stamp;
        --stampEnd;
    }
    RecordedReading result;
    if (!parseRecordingNumber(fields[1], &result.secondsSinceStart) ||
        !parseRecordingNumber(fields[2], &result.temperature) || !std::isfinite(result.temperature) ||
        !parseTimestamp(stamp, int(stampEnd - stamp), result.secondsSinceStart, &result.msecsSinceEpoch))
        return Line::Unreadable;
    *reading = result;
    m_previous = result;
    return Line::Reading;
}
