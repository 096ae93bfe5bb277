#include "alarm-limit-lines.h"

#include "window-alarms.h"

#include <QPen>
#include <qwt_plot.h>
#include <qwt_plot_marker.h>

namespace {

// A line across the plot that the y axis's automatic scale takes in, so that a limit is always in sight: only
// its height counts, as its x is no time of any reading.
class LimitLine : public QwtPlotMarker
{
public:
    explicit LimitLine(const QString &title) : QwtPlotMarker(title) { setItemAttribute(AutoScale, true); }
    QRectF boundingRect() const override { return QRectF(0.0, yValue(), -1.0, 0.0); }
};

QwtPlotMarker *limitLine(const QString &title, QwtPlot *plot)
{
    auto *line = new LimitLine(title);
    line->setLineStyle(QwtPlotMarker::HLine);
    line->setLinePen(QPen(WindowAlarms::alarmColour(), 1.5, Qt::DashLine));
    line->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    line->attach(plot);
    line->hide();
    return line;
}

void show(QwtPlotMarker *line, const std::optional<double> &value)
{
    line->setVisible(value.has_value());
    if (value)
        line->setYValue(*value);
}

} // namespace

AlarmLimitLines::AlarmLimitLines(QwtPlot *plot)
    : QObject(plot), plot(plot), high(limitLine(QStringLiteral("high limit"), plot)),
      low(limitLine(QStringLiteral("low limit"), plot))
{
}

void AlarmLimitLines::setLimits(const AlarmLimits &limits)
{
    show(high, limits.high);
    show(low, limits.low);
    plot->replot();
}
