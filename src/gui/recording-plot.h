// The plot of a recording, the same in the recording viewer and on the report page: the readings against their
// local time stamps, drawn per pixel column (ReducedCurve), the line broken and the time shaded where readings
// are missing, and the alarm limits as lines that the automatic scale takes in.
#pragma once

#include "alarm-limits.h"

#include <QPen>
#include <QVector>
#include <qwt_plot.h>

class QwtPlotGrid;
class QwtPlotMarker;
class ReducedCurve;
struct RecordedSeries;

class RecordingPlot : public QwtPlot
{
public:
    explicit RecordingPlot(QWidget *parent = nullptr);

    // Shares the series' vectors (no copy).
    void setReadings(const RecordedSeries &series);
    void setLimits(const AlarmLimits &limits);
    const AlarmLimits &limits() const { return m_limits; }
    // Solid for a PDF, where a dotted line is written as one path per dot: the page grows and slows tenfold.
    void setGridPen(const QPen &pen);
    ReducedCurve *curve() const { return m_curve; }
    // The gaps shaded, as time stamp intervals in milliseconds since the epoch.
    const QVector<QPair<double, double>> &gaps() const;

    // "2026-12-13 17:00:00", as the time axis and the cursor show a moment.
    static QString timeText(double msecsSinceEpoch);

private:
    class GapBands;
    class LimitLine;

    QwtPlotGrid *m_grid = nullptr;
    ReducedCurve *m_curve = nullptr;
    GapBands *m_gapBands = nullptr;
    LimitLine *m_highLine = nullptr;
    LimitLine *m_lowLine = nullptr;
    AlarmLimits m_limits;
};
