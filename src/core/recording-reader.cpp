/*
 * Follows a recording file step by step. readMore reads from m_offset in chunks and splits off
 * complete lines, and takeLine parses each one, places it on m_timeline and notes breaks and the
 * longest gap. An unfinished tail waits in m_unfinished for the next call, and a file that has
 * shrunk goes through clear() and is read from its start. A workbook is instead read whole again
 * by readWorkbook whenever its size or modification time changes. takeReadings swaps out the
 * gathered vectors while the counts go on.
 */
#include "recording-reader.h"

#include "workbook-reader.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

// Each read asks for 1 MiB; with the carried tail capped at maxLineLength, the buffer stays
// bounded.
constexpr qint64 chunkSize = 1 << 20;
// A recording's lines are some 45 bytes; anything this long is no recording line, whatever follows.
constexpr int maxLineLength = 4096;
// For reserving room: a line of the shortest kind a recording writes.
constexpr qint64 shortestLine = 40;

} // namespace

namespace {

// A copied workbook travels without its ".tmp"; then the workbook itself is read. Without either, the ".tmp" is
// what is missing: a recording that has not begun.
bool readsWorkbook(const QString &fileName)
{
    return recordingFormatFor(fileName) == RecordingFormat::Xlsx && !QFileInfo::exists(recordingFilePath(fileName)) &&
           QFileInfo::exists(fileName);
}

QString cannotOpenText(const QFile &file)
{
    return QStringLiteral("Cannot open %1: %2").arg(file.fileName(), file.errorString());
}

} // namespace

// m_parser is declared after m_workbook, so its initializer already sees the flag set.
RecordingReader::RecordingReader(const QString &fileName)
    : m_path(readsWorkbook(fileName) ? fileName : recordingFilePath(fileName)), m_workbook(readsWorkbook(fileName)),
      // A workbook's rows are read as the ".tmp" lines they were built from, its header row included.
      m_parser(m_workbook ? RecordingFormat::TabSeparated : recordingFormatFor(fileName))
{
}

bool RecordingReader::hasChanged() const
{
    const QFileInfo info(m_path);
    // A rewritten workbook may keep its size, so its modification time is compared too;
    // m_workbookSize starts at -1, so an existing workbook counts as changed before its first
    // read.
    if (m_workbook)
        return info.size() != m_workbookSize || info.lastModified().toMSecsSinceEpoch() != m_workbookModified;
    return info.size() != m_offset;
}

QString RecordingReader::openProblem() const
{
    QFile file(m_path);
    return file.open(QIODevice::ReadOnly) ? QString() : cannotOpenText(file);
}

// swap empties the member vectors without copying, while m_count and m_timeline stay, so later
// break indices still count from the recording's first reading.
RecordingReadings RecordingReader::takeReadings()
{
    RecordingReadings readings;
    readings.restarted = m_restarted;
    readings.times.swap(m_times);
    readings.temperatures.swap(m_temperatures);
    readings.seconds.swap(m_seconds);
    readings.breaks.swap(m_breaks);
    // The restart is reported once; later batches add to what the caller holds.
    m_restarted = false;
    return readings;
}

void RecordingReader::clear()
{
    m_count = 0;
    m_restarted = true;
    // After a cut or replacement, no line of the new content is judged against the parser's last
    // reading from the old one.
    m_parser.forgetPreviousReading();
    m_offset = 0;
    m_unfinished.clear();
    m_discardingLongLine = false;
    m_times.clear();
    m_temperatures.clear();
    m_seconds.clear();
    m_skipped = 0;
    m_timeline = RecordingTimeline();
    m_breaks.clear();
    m_longestGap = 0.0;
}

void RecordingReader::takeLine(const char *line, int length)
{
    RecordedReading reading;
    switch (m_parser.parse(line, length, &reading)) {
    case RecordingLineParser::Line::Reading: {
        const StatisticsReading placed = m_timeline.take(reading);
        // m_count > 0 keeps the first reading after a start or restart from opening a break, even
        // when the timeline marks it after a gap.
        if (placed.afterGap && m_count > 0) {
            m_breaks.append(m_count);
            const bool restarted = reading.secondsSinceStart < m_lastSeconds;
            // When the seconds go back, the recording was restarted and the gap is measured by
            // time stamps: readings stamped 300000 ms apart give 300 s. Otherwise seconds since
            // start are used: 100 then 160 gives 60.
            const double length = restarted ? (double(reading.msecsSinceEpoch) - m_lastTime) / 1000.0
                                            : reading.secondsSinceStart - m_lastSeconds;
            m_longestGap = qMax(m_longestGap, length);
        }
        m_lastSeconds = reading.secondsSinceStart;
        m_lastTime = double(reading.msecsSinceEpoch);
        ++m_count;
        m_times.append(m_lastTime);
        m_temperatures.append(reading.temperature);
        m_seconds.append(placed.seconds);
        break;
    }
    case RecordingLineParser::Line::Unreadable:
        ++m_skipped;
        break;
    case RecordingLineParser::Line::Header:
    case RecordingLineParser::Line::Blank:
        break;
    }
}

RecordingReader::Result RecordingReader::readWorkbook(const ReadProgress &progress)
{
    // A workbook is written whole at Stop, so a changed one is read again from its start.
    const QFileInfo info(m_path);
    // This is taken before clear() resets m_count and before the size below is overwritten; it
    // decides between Restarted and Read.
    const bool again = m_workbookSize >= 0 || m_count > 0;
    clear();
    m_workbookSize = info.size();
    m_workbookModified = info.lastModified().toMSecsSinceEpoch();
    const auto reserve = [this](qint64 rows) {
        // The cap of 2^28 rows keeps the int cast from overflowing; the other vectors follow the
        // first one's capacity.
        m_times.reserve(int(qMin<qint64>(rows, 1 << 28)));
        m_temperatures.reserve(m_times.capacity());
        m_seconds.reserve(m_times.capacity());
    };
    const auto takeRow = [this](const QByteArray &line) { takeLine(line.constData(), line.size()); };
    bool cancelled = false;
    // The wrapper remembers that the caller asked to stop, since a failed read alone cannot tell a
    // cancellation from an error.
    const ReadProgress watched = [&progress, &cancelled](qint64 done, qint64 total) {
        cancelled = cancelled || !progress(done, total);
        return !cancelled;
    };
    if (!readWorkbookRows(m_path, reserve, takeRow, &m_error, progress ? watched : ReadProgress())) {
        if (!cancelled)
            return Result::Failed;
        // Not read whole: the next read begins again.
        m_workbookSize = -1;
        // A cancellation is no error, so errorString stays empty.
        m_error.clear();
        return Result::Cancelled;
    }
    m_error.clear();
    return again ? Result::Restarted : Result::Read;
}

RecordingReader::Result RecordingReader::readMore(const ReadProgress &progress)
{
    // An unchanged workbook returns Read without opening the file.
    if (m_workbook)
        return hasChanged() ? readWorkbook(progress) : Result::Read;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = cannotOpenText(file);
        return Result::Failed;
    }
    m_error.clear();
    Result result = Result::Read;
    const qint64 size = file.size();
    if (size < m_offset) {
        // clear() sets m_offset to 0, so the seek below starts at the file's beginning.
        clear();
        result = Result::Restarted;
    }
    // Room is reserved only before the first reading: size / 40 + 1 estimates the lines, so a
    // 4000000-byte file reserves 100001 entries.
    if (m_count == 0 && m_times.isEmpty()) {
        m_times.reserve(int(qMin<qint64>(size / shortestLine + 1, 1 << 28)));
        m_temperatures.reserve(m_times.capacity());
        m_seconds.reserve(m_times.capacity());
    }
    if (!file.seek(m_offset)) {
        m_error = QStringLiteral("Cannot read %1: %2").arg(m_path, file.errorString());
        return Result::Failed;
    }

    // The unfinished line kept from the previous call comes first, so a line split across calls or
    // chunks is parsed whole.
    QByteArray data = m_unfinished;
    for (;;) {
        const QByteArray chunk = file.read(chunkSize);
        if (chunk.isEmpty())
            break;
        // m_offset counts bytes read, not parsed; the tail it includes is held in m_unfinished
        // rather than read again.
        m_offset += chunk.size();
        data.append(chunk);
        int start = 0;
        for (;;) {
            const int end = data.indexOf('\n', start);
            if (end < 0)
                break;
            // This line ends one already counted as skipped, so it is dropped.
            if (m_discardingLongLine)
                m_discardingLongLine = false;
            else
                takeLine(data.constData() + start, end - start);
            start = end + 1;
        }
        data.remove(0, start);
        // Only an unfinished line remains here; beyond maxLineLength it is dropped rather than
        // buffered.
        if (data.size() > maxLineLength) {
            // Counted once now; its rest is dropped up to its end, wherever that comes.
            if (!m_discardingLongLine)
                ++m_skipped;
            m_discardingLongLine = true;
            data.clear();
        }
        // The total is the larger of the size at opening and the offset, because the file may grow
        // while it is read.
        if (progress && !progress(m_offset, qMax(size, m_offset))) {
            result = Result::Cancelled;
            break;
        }
    }
    // This is kept on cancellation as well, so the next call resumes at m_offset with this tail.
    m_unfinished = data;
    // QFile::read also returns an empty array on error, so the loop's end is checked here for a
    // failed read.
    if (file.error() != QFileDevice::NoError) {
        m_error = QStringLiteral("Cannot read %1: %2").arg(m_path, file.errorString());
        return Result::Failed;
    }
    return result;
}
