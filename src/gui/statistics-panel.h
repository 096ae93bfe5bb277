// The recording viewer's statistics: the limits, the delay, the hysteresis and ΔH the user sets, and the figures
// of the range the plot shows (the whole recording until the view is moved), worked out beside the window and
// shown as the tool's text report words them.
#pragma once

#include "recording-report.h"
#include "series-statistics.h"

#include <QWidget>

class BackgroundJob;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QTimer;
class QScrollArea;

class StatisticsPanel : public QWidget
{
    Q_OBJECT

public:
    explicit StatisticsPanel(QWidget *parent = nullptr);

    // The recording shown: as the user named it, the file read, its readings (shared, not copied) and the lines
    // skipped.
    void setRecording(const QString &fileName, const QString &path, const RecordedSeries &series, qint64 skippedLines);
    // The range the figures are for.
    void setRange(const RecordingRange &range);
    const RecordingRange &range() const { return m_range; }

    // Fills the limit fields, as the main window does with the instrument's remembered alarm limits; the figures
    // and the plot's lines follow.
    void setLimits(const AlarmLimits &limits);
    // The figures' settings as the fields give them, and what is wrong with the fields (empty when nothing).
    StatisticsSettings settings() const;
    QString settingsProblem() const;
    // The report's title as given; empty for the file's name.
    QString title() const;

    bool isComputing() const;
    // The figures shown, once worked out.
    const RecordingReport &report() const { return m_report; }

signals:
    void limitsChanged(const AlarmLimits &limits);

private:
    void settingsEdited();
    void scheduleUpdate();
    void startUpdate();
    void showReport(const RecordingReport &report);
    void updateRangeLabel();

    QString m_fileName;
    QString m_path;
    RecordedSeries m_series;
    qint64 m_skippedLines = 0;
    RecordingRange m_range;
    RecordingReport m_report;

    QLineEdit *m_highEdit = nullptr;
    QLineEdit *m_lowEdit = nullptr;
    QDoubleSpinBox *m_delaySpin = nullptr;
    QDoubleSpinBox *m_hysteresisSpin = nullptr;
    QDoubleSpinBox *m_deltaHSpin = nullptr;
    QLineEdit *m_titleEdit = nullptr;
    QLabel *m_problemLabel = nullptr;
    QLabel *m_rangeLabel = nullptr;
    QScrollArea *m_figures = nullptr;
    QTimer *m_updateTimer = nullptr;
    BackgroundJob *m_job = nullptr;
};
