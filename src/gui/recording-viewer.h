// The recording viewer: a window of its own that plots a whole recording against its time stamps, with the
// plots' zoom, pan and export, and follows a recording that is still being written. It reads off the window's
// thread, with a progress bar and Cancel. Beside the plot, the statistics of the range shown; "Export report..."
// writes them with the plot as a PDF page.
#pragma once

#include "series-statistics.h"

#include <QMainWindow>

class BackgroundJob;
class BackgroundRecordingRead;
class PlotInteraction;
class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QwtPlot;
struct ReportPage;
class RecordingPlot;
class StatisticsPanel;

class RecordingViewer : public QMainWindow
{
    Q_OBJECT

public:
    // How often "Follow" looks for appended readings.
    static constexpr int followIntervalMs = 500;

    explicit RecordingViewer(QWidget *parent = nullptr);
    ~RecordingViewer() override;

    // Starts reading the whole recording, which is shown when read; false, with the reason in the status line,
    // when it cannot be opened.
    bool openRecording(const QString &fileName);
    QString fileName() const { return m_fileName; }
    bool isReading() const;
    // Stops the read that runs: what was read is shown, and Follow stops.
    void cancelReading();

    void setFollowing(bool following);
    bool isFollowing() const;

    QwtPlot *plot() const;
    PlotInteraction *interaction() const { return m_interaction; }
    StatisticsPanel *statisticsPanel() const { return m_statistics; }
    // Whether the panel's figures are still to follow the latest view or settings.
    bool isWorkingOutFigures() const;
    // Readings, their time span and the lines skipped, or why the file cannot be read.
    QString statusText() const;

    // Asks for a file name and writes the report of the range shown there.
    void exportReport();
    // Writes the report of the range shown to fileName, beside the window; the status bar tells the outcome, a
    // message box a failure.
    void writeReport(const QString &fileName);
    bool isExporting() const;

private:
    void readAppended();
    void showProgress(int permille);
    void readFinished();
    void showReadings();
    void updateStatus();
    void viewChanged();
    void reportReady(const ReportPage &page, const QString &fileName, const QString &error);

    QString m_fileName;
    BackgroundRecordingRead *m_read = nullptr;
    // What the reads brought, as the curve shows it.
    RecordedSeries m_series;
    qint64 m_skippedLines = 0;
    // Of the file read, for the report's digest.
    qint64 m_bytesRead = 0;
    double m_longestGapSeconds = 0.0;
    QString m_error;
    // Where the last read was cancelled, in thousandths of the file; -1 when it was not.
    int m_cancelledAt = -1;
    RecordingPlot *m_plot = nullptr;
    PlotInteraction *m_interaction = nullptr;
    StatisticsPanel *m_statistics = nullptr;
    BackgroundJob *m_reportJob = nullptr;
    QTimer *m_viewTimer = nullptr;
    QAction *m_followAction = nullptr;
    QLabel *m_statusLabel = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QTimer *m_followTimer = nullptr;
};
