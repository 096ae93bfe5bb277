// Recording of temperature readings to CSV, tab-separated text or an XLSX workbook. The format follows
// from the file name; an XLSX recording gathers tab-separated lines in "<name>.tmp" until it is built.
#pragma once

#include "local-time.h"
#include "status.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <optional>

enum class RecordingFormat { TabSeparated, Csv, Xlsx };

// A line written by a recording is well under a kilobyte; longer ones are damage and are skipped. The bound also
// keeps the time stamp within the longest text a worksheet cell takes.
constexpr int maxRecordingLineLength = 32767;

RecordingFormat recordingFormatFor(const QString &fileName);
// The file that readings are appended to: the name itself, or "<name>.tmp" for XLSX.
QString recordingFilePath(const QString &fileName);
// The first line of a new recording file; empty for the temporary file of an XLSX recording.
QByteArray recordingHeaderLine(RecordingFormat format);
QByteArray recordingDataLine(RecordingFormat format, const QDateTime &stamp, double secondsSinceStart,
                             double temperature);

// Appends one reading (and the header when the file is new) and closes the file again.
Status appendRecording(const QString &fileName, const QDateTime &stamp, double secondsSinceStart, double temperature);

// The readings a recording holds (in its ".tmp" for a workbook) within its first `bytes` bytes (all of them when
// negative), read with RecordingLineParser; 0 when there is no file yet. Fails when it cannot be read.
StatusOr<qint64> countRecordedReadings(const QString &fileName, qint64 bytes = -1);

// One reading as a recording line holds it; the local time stamp as milliseconds since the epoch.
struct RecordedReading
{
    qint64 msecsSinceEpoch = 0;
    double secondsSinceStart = 0.0;
    double temperature = 0.0;
};

// One field of a recording line: bytes of the line, not copied.
struct RecordingField
{
    const char *begin = nullptr;
    const char *end = nullptr;
};

enum class RecordingLineFields { Blank, Three, Other };

// Cuts a recording line (without its LF) at separator. White space around the line, such as its CR, is dropped;
// the fields keep theirs. Only a line of exactly three fields fills fields; the workbook build and the parser
// below both read lines this way.
RecordingLineFields splitRecordingLine(const char *line, int length, char separator, RecordingField fields[3]);
// A number field as the C locale reads it, white space around it ignored. value is what the conversion gave
// (0 for no number at all) also when it returns false.
bool parseRecordingNumber(const RecordingField &field, double *value);

// Reads the lines that recordingHeaderLine and recordingDataLine write back into readings. The time stamps are
// local wall-clock times, which repeat where clocks go back; such a stamp is read as the instant that follows
// the previous reading by the difference in their seconds since start.
class RecordingLineParser
{
public:
    enum class Line { Reading, Header, Blank, Unreadable };

    explicit RecordingLineParser(RecordingFormat format);
    // One line without its LF; white space around it, such as its CR, does not matter. A reading needs a
    // valid time stamp and a finite temperature.
    Line parse(const char *line, int length, RecordedReading *reading);
    // The next line starts afresh, with no reading before it (a file read again from its start).
    void forgetPreviousReading() { m_previous.reset(); }

private:
    bool parseTimestamp(const char *text, int length, double secondsSinceStart, qint64 *msecsSinceEpoch);

    RecordingFormat m_format;
    QByteArray m_header;
    LocalTimeConverter m_localTime;
    std::optional<RecordedReading> m_previous;
};
