// The recording viewer's reads, on a thread of their own, so that a recording of millions of readings or a
// workbook of any size never holds up the window: the viewer starts a read, sees its progress, may cancel it
// and takes the readings when it has ended. Between reads the reader waits here for the next.
#pragma once

#include "recording-reader.h"

#include <QObject>
#include <QString>

#include <memory>

class BackgroundRecordingRead : public QObject
{
    Q_OBJECT

public:
    // What a read brought.
    struct Outcome
    {
        RecordingReader::Result result = RecordingReader::Result::Read;
        RecordingReadings readings;
        QString error;
        qint64 skippedLines = 0;
        double longestGapSeconds = 0.0;
        qint64 bytesRead = 0;
    };

    explicit BackgroundRecordingRead(const QString &fileName, QObject *parent = nullptr);
    // A running read is cancelled and ends on its thread without this object.
    ~BackgroundRecordingRead() override;

    QString path() const { return m_path; }
    bool isRunning() const { return m_running; }
    // While no read runs: as RecordingReader's.
    QString openProblem() const;
    bool hasChanged() const;

    // Reads what is new, unless a read runs.
    void start();
    void cancel();
    // Of the running read, from 0 to 1000.
    int permille() const;
    // After finished(): what the read brought.
    Outcome takeOutcome();

signals:
    void progressed(int permille);
    void finished();

private:
    struct Shared;

    void tellProgress();
    void end();

    QString m_path;
    std::shared_ptr<Shared> m_shared;
    bool m_running = false;
    Outcome m_outcome;
};
