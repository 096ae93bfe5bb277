// The recording viewer: a window of its own that plots a whole recording against its time stamps, with the
// plots' zoom, pan and export, and follows a recording that is still being written.
#pragma once

#include <QMainWindow>

#include <memory>

class PlotInteraction;
class QAction;
class QLabel;
class QTimer;
class QwtPlot;
class RecordingReader;
class ReducedCurve;

class RecordingViewer : public QMainWindow
{
    Q_OBJECT

public:
    // How often "Follow" looks for appended readings.
    static constexpr int followIntervalMs = 500;

    explicit RecordingViewer(QWidget *parent = nullptr);
    ~RecordingViewer() override;

    // Reads the whole recording and shows it; false, with the reason in the status line, when it cannot be read.
    bool openRecording(const QString &fileName);
    QString fileName() const { return m_fileName; }

    void setFollowing(bool following);
    bool isFollowing() const;

    QwtPlot *plot() const { return m_plot; }
    PlotInteraction *interaction() const { return m_interaction; }
    // Readings, their time span and the lines skipped, or why the file cannot be read.
    QString statusText() const;

private:
    void readAppended();
    void showReadings();
    void updateStatus();

    QString m_fileName;
    std::unique_ptr<RecordingReader> m_reader;
    QwtPlot *m_plot = nullptr;
    ReducedCurve *m_curve = nullptr;
    PlotInteraction *m_interaction = nullptr;
    QAction *m_followAction = nullptr;
    QLabel *m_statusLabel = nullptr;
    QTimer *m_followTimer = nullptr;
};
