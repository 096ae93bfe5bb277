#include "recording-scan.h"

#include "recording-reader.h"
#include "workbook-reader.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr qint64 chunkSize = 1 << 20;
// A recording's lines are some 45 bytes; anything this long is no recording line, whatever follows.
constexpr int maxLineLength = 4096;

class LineTaker
{
public:
    LineTaker(RecordingFormat format, const std::function<void(const RecordedReading &)> &takeReading,
              RecordingScan *scan)
        : m_parser(format), m_takeReading(takeReading), m_scan(scan)
    {
    }

    void take(const char *line, int length)
    {
        RecordedReading reading;
        switch (m_parser.parse(line, length, &reading)) {
        case RecordingLineParser::Line::Reading:
            ++m_scan->readings;
            m_takeReading(reading);
            break;
        case RecordingLineParser::Line::Unreadable:
            ++m_scan->skippedLines;
            break;
        case RecordingLineParser::Line::Header:
        case RecordingLineParser::Line::Blank:
            break;
        }
    }

private:
    RecordingLineParser m_parser;
    const std::function<void(const RecordedReading &)> &m_takeReading;
    RecordingScan *m_scan;
};

Status scanLines(QFile &file, LineTaker &taker, RecordingScan *scan)
{
    QByteArray buffer(int(chunkSize) + maxLineLength, Qt::Uninitialized);
    // Bytes of an unfinished line at the buffer's start, carried over from the chunk before.
    int carried = 0;
    bool discarding = false;
    for (;;) {
        const qint64 read = file.read(buffer.data() + carried, chunkSize);
        if (read < 0)
            return Status::system(QStringLiteral("Cannot read %1: %2").arg(scan->path, file.errorString()));
        const char *data = buffer.constData();
        const char *end = data + carried + read;
        const char *line = data;
        if (read == 0) {
            // A last line without its end is still being written, or was cut off: no reading either way.
            if (!discarding && std::any_of(line, end, [](char c) { return !std::isspace(uchar(c)); }))
                ++scan->skippedLines;
            return Status();
        }
        while (const char *newline = static_cast<const char *>(std::memchr(line, '\n', size_t(end - line)))) {
            if (discarding)
                discarding = false;
            else
                taker.take(line, int(newline - line));
            line = newline + 1;
        }
        carried = int(end - line);
        if (carried > maxLineLength) {
            // Counted once now; its rest is dropped up to its end, wherever that comes.
            if (!discarding)
                ++scan->skippedLines;
            discarding = true;
            carried = 0;
        } else {
            std::memmove(buffer.data(), line, size_t(carried));
        }
    }
}

} // namespace

Status scanRecording(const QString &fileName, const std::function<void(const RecordedReading &)> &takeReading,
                     RecordingScan *scan)
{
    *scan = RecordingScan();
    // The reader knows which file holds a recording's readings.
    scan->path = RecordingReader(fileName).path();
    const bool workbook = recordingFormatFor(scan->path) == RecordingFormat::Xlsx;
    // A workbook's rows come as the ".tmp" lines they were built from, its header row included.
    LineTaker taker(workbook ? RecordingFormat::TabSeparated : recordingFormatFor(fileName), takeReading, scan);
    if (workbook) {
        return readWorkbookRows(
            scan->path, [](qint64) {}, [&taker](const QByteArray &row) { taker.take(row.constData(), row.size()); });
    }
    QFile file(scan->path);
    if (!file.open(QIODevice::ReadOnly))
        return Status::system(QStringLiteral("Cannot open %1: %2").arg(scan->path, file.errorString()));
    return scanLines(file, taker, scan);
}
