// Reads a recording this program wrote (CSV, tab-separated, the ".tmp" of an XLSX recording, or the workbook
// itself where no ".tmp" lies beside it) into time stamps and temperatures, and afterwards only what was
// appended, so a running recording can be followed. It notes where readings are missing.
#pragma once

#include "recording-statistics.h"
#include "recording.h"
#include "workbook-reader.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// Readings handed over by RecordingReader::takeReadings().
struct RecordingReadings
{
    // What was handed over before is void: the file was cut, replaced or written again.
    bool restarted = false;
    QVector<double> times;
    QVector<double> temperatures;
    // Each reading's time on the statistics' clock (RecordingTimeline), which never goes back.
    QVector<double> seconds;
    // Counted from the first reading of the recording, not of this batch.
    QVector<int> breaks;
};

class RecordingReader
{
public:
    enum class Result { Read, Restarted, Failed, Cancelled };

    // fileName as the user chose it; a workbook is read from the ".tmp" beside it while there is one.
    explicit RecordingReader(const QString &fileName);

    QString path() const { return m_path; }
    // Whether the file's size differs from what was read: something was appended, or it was cut or replaced.
    bool hasChanged() const;
    // Why the file cannot be opened ("Cannot open ..."), or nothing.
    QString openProblem() const;
    // Reads the lines completed since the last call; a line still being written waits for its end. A file
    // shorter than what was read was cut or replaced, and is read again from its start (Restarted). Failed
    // when it cannot be read (errorString says why); what was read before stays. progress, if given, is told
    // the bytes read of the file (or of a workbook's sheets) and may stop the read (Cancelled): the readings
    // read until then stay, and the next call goes on from there (a workbook is read again from its start).
    Result readMore(const ReadProgress &progress = {});

    // Milliseconds since the epoch (the local time stamps of the file) and kelvin, in file order: every reading,
    // or those since the last takeReadings().
    const QVector<double> &times() const { return m_times; }
    const QVector<double> &temperatures() const { return m_temperatures; }
    // Their times on the statistics' clock: seconds from the first reading, never going back.
    const QVector<double> &seconds() const { return m_seconds; }
    // Hands over the readings and breaks read since the last call and lets go of them, so that a reader on one
    // thread gives a window on another only what is new; it goes on counting from them.
    RecordingReadings takeReadings();
    // Lines that are neither readings, a header nor blank.
    qint64 skippedLines() const { return m_skipped; }
    // The readings that begin a new piece of the recording: after a gap (judged on "Seconds since start") or
    // where the seconds go back (the recording was started again). Rising indices from the recording's first
    // reading (into times() while nothing was taken).
    const QVector<int> &breaks() const { return m_breaks; }
    // The longest of them in seconds: "Seconds since start" across a gap, the time stamps across a restart.
    double longestGapSeconds() const { return m_longestGap; }
    QString errorString() const { return m_error; }
    // The bytes of the file read so far (a line still being written among them), or the workbook's size.
    qint64 bytesRead() const { return m_workbook ? qMax<qint64>(0, m_workbookSize) : m_offset; }

private:
    void clear();
    void takeLine(const char *line, int length);
    Result readWorkbook(const ReadProgress &progress);

    QString m_path;
    bool m_workbook = false;
    // The workbook as it was read, to tell when it was written again.
    qint64 m_workbookSize = -1;
    qint64 m_workbookModified = -1;
    // Places the readings in time and decides where readings are missing.
    RecordingTimeline m_timeline;
    QVector<int> m_breaks;
    double m_longestGap = 0.0;
    double m_lastSeconds = 0.0;
    // Readings since the start or the last restart, and the last one's time, taken or not.
    int m_count = 0;
    double m_lastTime = 0.0;
    bool m_restarted = false;
    RecordingLineParser m_parser;
    qint64 m_offset = 0;
    QByteArray m_unfinished;
    bool m_discardingLongLine = false;
    QVector<double> m_times;
    QVector<double> m_temperatures;
    QVector<double> m_seconds;
    qint64 m_skipped = 0;
    QString m_error;
};
