/*
 * Serves the benchmarks with the data and figures they share: synthetic receive-buffer bytes and
 * recording files, benchmark counters that relate a measured rate to the serial line's limits, and
 * memory and CPU readings parsed from /proc. PtyWriter owns both ends of a raw pseudo-terminal.
 * The benchmark writes the instrument's side on the non-blocking master, while the program under
 * test opens the slave by portName(); check isOpen() first.
 */
#include "benchsupport.h"

#include "recording-reader.h"
#include "recording.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace Bench {

const QByteArray readingLine = QByteArrayLiteral("*T = 293.150 K\r\n");
const QByteArray readingLineAsBuffered = QByteArrayLiteral("*T = 293.150 K\n\n");

QByteArray bufferedLines(int count, int parameterEvery)
{
    QByteArray lines;
    // The reserve assumes reading lines of readingLineBytes each; readingLineAsBuffered has that
    // same length.
    lines.reserve(count * readingLineBytes);
    for (int i = 1; i <= count; ++i) {
        if (parameterEvery > 0 && i % parameterEvery == 0)
            lines += "relay1:temp = 300.000\n\n";
        else
            lines += readingLineAsBuffered;
    }
    return lines;
}

void setLineRateCounters(benchmark::State &state, double lines, double seconds)
{
    // Zero elapsed time gives rate 0 instead of a division by zero; e.g. 1440 lines in 1 s gives a
    // ratio of 2.0 to the 720-per-second limit.
    const double rate = seconds > 0 ? lines / seconds : 0.0;
    state.counters["lines_per_s"] = rate;
    state.counters["ratio_to_line_limit"] = rate / readingsPerSecondLimit;
}

void setPerReadingCounters(benchmark::State &state, double readings, double seconds)
{
    // E.g. 1000 readings in 0.5 s give 500 us, 0.005 of the 100 ms period and about 0.36 of the
    // 1389 us line time.
    const double micros = readings > 0 ? seconds * 1e6 / readings : 0.0;
    state.counters["us_per_reading"] = micros;
    state.counters["ratio_to_100ms_period"] = micros / fastestPeriodMicroseconds;
    state.counters["ratio_to_line_1.39ms"] = micros / lineMicrosecondsPerReading;
}

namespace {

qint64 statusField(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // Takes the first blank-separated token after the name, so "VmRSS:   12345 kB" yields
        // 12345.
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 residentKib()
{
    return statusField("VmRSS:");
}

qint64 peakResidentKib()
{
    return statusField("VmHWM:");
}

bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // True only when the single byte "5" was accepted.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

double processCpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // After ") ", indexes 11 and 12 are utime and stime in clock ticks, which are converted to
    // seconds.
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

QString scratchPath(const QString &name)
{
    // Created on first call and shared by every name; its destruction at exit removes it.
    static QTemporaryDir dir;
    return dir.filePath(name);
}

QDateTime recordedStamp(int line)
{
    static const QDateTime start = QDateTime::fromString(QStringLiteral("2023-04-05T17:03:09.042"), Qt::ISODateWithMs);
    return start.addMSecs(qint64(line) * 100);
}

double recordedTemperature(int line)
{
    return 4.2 + 289.0 * std::exp(-line / 200000.0);
}

void writeRecordingLines(const QString &path, int lines, RecordingFormat format)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QByteArray chunk;
    for (int i = 0; i < lines; ++i) {
        chunk += recordingDataLine(format, recordedStamp(i), i * 0.1, recordedTemperature(i));
        // Flushing past 1 MiB bounds memory for long recordings; an unopenable path leaves no
        // file.
        if (chunk.size() > (1 << 20)) {
            file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
}

PtyWriter::PtyWriter()
{
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        // Both descriptors at -1 make isOpen() false and the destructor a no-op.
        m_master = m_slave = -1;
        return;
    }
    termios attributes;
    if (tcgetattr(m_slave, &attributes) == 0) {
        // Raw mode keeps CR, LF and other bytes from being translated or echoed on their way to
        // the reader.
        cfmakeraw(&attributes);
        tcsetattr(m_slave, TCSANOW, &attributes);
    }
    // Non-blocking master lets write() poll, writeSome() return 0 and drain() stop when nothing is
    // pending.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_portName = QString::fromLocal8Bit(name);
}

PtyWriter::~PtyWriter()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

bool PtyWriter::write(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(m_master, data, size_t(left));
        if (written > 0) {
            data += written;
            left -= written;
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            // EAGAIN or a zero-byte write waits up to 100 ms for room, then retries.
            pollfd wait{m_master, POLLOUT, 0};
            poll(&wait, 1, 100);
        }
    }
    return true;
}

qint64 PtyWriter::writeSome(const QByteArray &bytes)
{
    const ssize_t written = ::write(m_master, bytes.constData(), size_t(bytes.size()));
    if (written < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return written;
}

void PtyWriter::drain()
{
    char buffer[4096];
    while (::read(m_master, buffer, sizeof buffer) > 0) {
    }
}

StatisticsSettings coolDownSettings()
{
    StatisticsSettings settings;
    // The cool-down starts near 293 K, above high, and ends near 4.2 K, below low.
    settings.limits.high = 250.0;
    settings.limits.low = 100.0;
    settings.limits.delaySeconds = 10.0;
    settings.limits.hysteresis = 0.5;
    return settings;
}

bool timeViewerRead(const QString &path, int lines, Stopwatch *watch)
{
    RecordingReader reader(path);
    watch->start();
    // One readMore() call must take every line for the result to be true.
    reader.readMore();
    watch->stop();
    return reader.times().size() == lines;
}

} // namespace Bench
