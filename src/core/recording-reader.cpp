#include "recording-reader.h"

#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 chunkSize = 1 << 20;
// A recording's lines are some 45 bytes; anything this long is no recording line, whatever follows.
constexpr int maxLineLength = 4096;
// For reserving room: a line of the shortest kind a recording writes.
constexpr qint64 shortestLine = 40;

} // namespace

RecordingReader::RecordingReader(const QString &fileName)
    : m_path(recordingFilePath(fileName)), m_parser(recordingFormatFor(fileName))
{
}

bool RecordingReader::hasChanged() const
{
    return QFileInfo(m_path).size() != m_offset;
}

void RecordingReader::clear()
{
    m_parser.forgetPreviousReading();
    m_offset = 0;
    m_unfinished.clear();
    m_discardingLongLine = false;
    m_times.clear();
    m_temperatures.clear();
    m_skipped = 0;
}

void RecordingReader::takeLine(const char *line, int length)
{
    RecordedReading reading;
    switch (m_parser.parse(line, length, &reading)) {
    case RecordingLineParser::Line::Reading:
        m_times.append(double(reading.msecsSinceEpoch));
        m_temperatures.append(reading.temperature);
        break;
    case RecordingLineParser::Line::Unreadable:
        ++m_skipped;
        break;
    case RecordingLineParser::Line::Header:
    case RecordingLineParser::Line::Blank:
        break;
    }
}

RecordingReader::Result RecordingReader::readMore()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("Cannot open %1: %2").arg(m_path, file.errorString());
        return Result::Failed;
    }
    m_error.clear();
    Result result = Result::Read;
    if (file.size() < m_offset) {
        clear();
        result = Result::Restarted;
    }
    if (m_times.isEmpty()) {
        m_times.reserve(int(qMin<qint64>(file.size() / shortestLine + 1, 1 << 28)));
        m_temperatures.reserve(m_times.capacity());
    }
    if (!file.seek(m_offset)) {
        m_error = QStringLiteral("Cannot read %1: %2").arg(m_path, file.errorString());
        return Result::Failed;
    }

    QByteArray data = m_unfinished;
    for (;;) {
        const QByteArray chunk = file.read(chunkSize);
        if (chunk.isEmpty())
            break;
        m_offset += chunk.size();
        data.append(chunk);
        int start = 0;
        for (;;) {
            const int end = data.indexOf('\n', start);
            if (end < 0)
                break;
            if (m_discardingLongLine)
                m_discardingLongLine = false;
            else
                takeLine(data.constData() + start, end - start);
            start = end + 1;
        }
        data.remove(0, start);
        if (data.size() > maxLineLength) {
            // Counted once now; its rest is dropped up to its end, wherever that comes.
            if (!m_discardingLongLine)
                ++m_skipped;
            m_discardingLongLine = true;
            data.clear();
        }
    }
    m_unfinished = data;
    if (file.error() != QFileDevice::NoError) {
        m_error = QStringLiteral("Cannot read %1: %2").arg(m_path, file.errorString());
        return Result::Failed;
    }
    return result;
}
