// Helpers shared by the benchmarks: the serial line's limits, counters that put a figure beside
// its limit, a pseudo-terminal writer, resident-memory readings and a scratch directory.
#pragma once

#include "recording-statistics.h"
#include "recording.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <benchmark/benchmark.h>

#include <chrono>

namespace Bench {

// 115200 baud, 8N1: ten bit times per byte.
constexpr double lineBytesPerSecond = 11520.0;
// "*T = 293.150 K" CR LF.
constexpr int readingLineBytes = 16;
constexpr double readingsPerSecondLimit = lineBytesPerSecond / readingLineBytes;
constexpr double lineMicrosecondsPerReading = 1e6 / readingsPerSecondLimit;
// The instrument's shortest automatic output period.
constexpr double fastestPeriodMicroseconds = 100000.0;

// The reading line as the instrument sends it, and the same line after serialRead turned CR into LF.
extern const QByteArray readingLine;
extern const QByteArray readingLineAsBuffered;
// count lines as they reach serialParse: readings, with a parameter reply in place of every
// parameterEvery-th line (0: none).
QByteArray bufferedLines(int count, int parameterEvery);

// Wall-clock stopwatch around the measured part of an iteration, for figures per item that
// Google Benchmark's own counters cannot express as a ratio.
class Stopwatch
{
public:
    void start() { m_start = std::chrono::steady_clock::now(); }
    void stop() { m_total += std::chrono::steady_clock::now() - m_start; }
    double seconds() const { return std::chrono::duration<double>(m_total).count(); }

private:
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::duration m_total{};
};

// lines_per_s and ratio_to_line_limit (how many times the line's 720 readings per second).
void setLineRateCounters(benchmark::State &state, double lines, double seconds);
// us_per_reading with its share of the fastest period and of the line's 1.39 ms per reading.
void setPerReadingCounters(benchmark::State &state, double readings, double seconds);

// Resident memory of this process from /proc/self/status (VmRSS, VmHWM), in KiB; -1 if unknown.
qint64 residentKib();
qint64 peakResidentKib();
// Resets VmHWM to the current resident size; false where the kernel does not allow it.
bool resetPeakResident();

// CPU seconds (user and system) a running process has used, from /proc/<pid>/stat; -1 if unknown.
double processCpuSeconds(qint64 pid);

// A directory for the benchmarks' files, removed at exit.
QString scratchPath(const QString &name);

// Writes lines recording lines of the format (no header), a reading every 100 ms of a slow cool-down:
// line i holds recordedStamp(i), i / 10 seconds and recordedTemperature(i).
void writeRecordingLines(const QString &path, int lines, RecordingFormat format);
QDateTime recordedStamp(int line);
double recordedTemperature(int line);
// Limits for that cool-down: it starts above the high one and ends below the low one, so that both
// excursions are followed.
StatisticsSettings coolDownSettings();
// One read of path in the recording viewer's reader, timed; false when it took other than `lines` readings.
bool timeViewerRead(const QString &path, int lines, Stopwatch *watch);

// The instrument's end of a pseudo-terminal in raw mode; the slave path is opened with QSerialPort.
class PtyWriter
{
public:
    PtyWriter();
    ~PtyWriter();
    PtyWriter(const PtyWriter &) = delete;
    PtyWriter &operator=(const PtyWriter &) = delete;

    bool isOpen() const { return m_master >= 0; }
    QString portName() const { return m_portName; }
    // Writes everything; waits while the terminal's buffer is full. False on error.
    bool write(const QByteArray &bytes);
    // Writes what the terminal takes now, without waiting; the count written, -1 on error.
    qint64 writeSome(const QByteArray &bytes);
    // Reads and drops whatever the program wrote.
    void drain();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_portName;
};

} // namespace Bench
