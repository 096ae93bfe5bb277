// LiveIndicators: the status bar's lasting account of the live readings. The readout is greyed whenever what it
// shows is not a live reading (no port, a lost port, no reading yet on this link, or a silence past the stale
// time), with the time of the last reading beside it; a running recording shows its count and age, and the
// readings it could not write, in a warning colour while it receives nothing or its writes fail, and its stop
// says how many readings the file got.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QTime>

class QLabel;
class QStatusBar;
class QTimer;
class RecordingSession;
class StaleWatch;

class LiveIndicators : public QObject
{
    Q_OBJECT

public:
    // readout is the big temperature label; the two labels are added to statusBar as permanent widgets.
    LiveIndicators(QLabel *readout, QStatusBar *statusBar, const RecordingSession *session, QObject *parent);

    static QColor warningColour() { return QColor(0xb3, 0x3c, 0x00); }
    // "0:05:12": the age of a recording, to the second.
    static QString elapsedText(qint64 milliseconds);

    // A new link that should send readings was opened (Open, another instrument on a lost port): until its first
    // reading the readout shows no reading, so that nothing of the previous link passes for this one's.
    void linkOpened();
    // The lost link's own instrument is back: its last reading stays shown, greyed, until the next.
    void linkResumed();
    // The link was closed or lost, or a lost one is awaited: nothing arrives.
    void linkClosed();
    // The readout was just set from a reading (and the reading recorded, if a recording runs).
    void readingTaken();
    void recordingStarted();
    // Tells what the run wrote; the text stays until the next run starts.
    void recordingStopped();

    bool isLive() const;
    // Tells when the open link falls silent.
    StaleWatch *silenceWatch() const { return staleWatch; }
    QLabel *readingLabel() const { return readingStatus; }
    QLabel *recordingLabel() const { return recordingStatus; }

private:
    // The link as the readout sees it; only enterLink() changes it.
    enum class Link {
        Closed,
        // Open (again), and no reading has come on it yet.
        AwaitingReading,
        Receiving,
    };
    void enterLink(Link next);
    void refresh();
    void refreshRecording();
    // ", N not written" once this run lost readings, else nothing.
    QString unwrittenText() const;
    // Sets the recording label's warning colour when it changes.
    void setRecordingWarned(bool warned);

    QLabel *readout;
    // What the readout says before any reading.
    QString noReadingText;
    QLabel *readingStatus;
    QLabel *recordingStatus;
    const RecordingSession *session;
    StaleWatch *staleWatch;
    QTimer *recordingTick;
    QElapsedTimer recordingAge;
    QTime lastReadingAt;
    Link link = Link::Closed;
    bool recordingRuns = false;
    // Whether the recording label shows the warning colour, which changes far less often than its text.
    bool recordingWarned = false;
};
