// The high and low alarm limits drawn across a temperature plot as dashed lines in the alarm colour.
#pragma once

#include "alarm-limits.h"

#include <QObject>

class QwtPlot;
class QwtPlotMarker;

// A child of its plot, whose items the lines are.
class AlarmLimitLines : public QObject
{
    Q_OBJECT

public:
    explicit AlarmLimitLines(QwtPlot *plot);

    // Shows the limits given (an absent one is not drawn) and replots.
    void setLimits(const AlarmLimits &limits);

private:
    QwtPlot *plot;
    QwtPlotMarker *high;
    QwtPlotMarker *low;
};
