// Reads a recording this program wrote (CSV, tab-separated, the ".tmp" of an XLSX recording, or the workbook
// itself where no ".tmp" lies beside it) into time stamps and temperatures, and afterwards only what was
// appended, so a running recording can be followed. It notes where readings are missing.
#pragma once

#include "reading-gaps.h"
#include "recording.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class RecordingReader
{
public:
    enum class Result { Read, Restarted, Failed };

    // fileName as the user chose it; a workbook is read from the ".tmp" beside it while there is one.
    explicit RecordingReader(const QString &fileName);

    QString path() const { return m_path; }
    // Whether the file's size differs from what was read: something was appended, or it was cut or replaced.
    bool hasChanged() const;
    // Reads the lines completed since the last call; a line still being written waits for its end. A file
    // shorter than what was read was cut or replaced, and is read again from its start (Restarted). Failed
    // when it cannot be read (errorString says why); what was read before stays.
    Result readMore();

    // Milliseconds since the epoch (the local time stamps of the file) and kelvin, in file order.
    const QVector<double> &times() const { return m_times; }
    const QVector<double> &temperatures() const { return m_temperatures; }
    // Lines that are neither readings, a header nor blank.
    qint64 skippedLines() const { return m_skipped; }
    // The readings that begin a new piece of the recording: after a gap (judged on "Seconds since start") or
    // where the seconds go back (the recording was started again). Rising indices into times().
    const QVector<int> &breaks() const { return m_breaks; }
    // The longest of them in seconds: "Seconds since start" across a gap, the time stamps across a restart.
    double longestGapSeconds() const { return m_longestGap; }
    QString errorString() const { return m_error; }

private:
    void clear();
    void takeLine(const char *line, int length);
    Result readWorkbook();

    QString m_path;
    bool m_workbook = false;
    // The workbook as it was read, to tell when it was written again.
    qint64 m_workbookSize = -1;
    qint64 m_workbookModified = -1;
    GapRule m_gaps;
    QVector<int> m_breaks;
    double m_longestGap = 0.0;
    double m_lastSeconds = 0.0;
    RecordingLineParser m_parser;
    qint64 m_offset = 0;
    QByteArray m_unfinished;
    bool m_discardingLongLine = false;
    QVector<double> m_times;
    QVector<double> m_temperatures;
    qint64 m_skipped = 0;
    QString m_error;
};
