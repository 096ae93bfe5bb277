#include "recording-plot.h"

#include "reduced-curve.h"
#include "report-output.h"
#include "series-statistics.h"

#include <QLocale>
#include <QPainter>
#include <qwt_date.h>
#include <qwt_date_scale_draw.h>
#include <qwt_date_scale_engine.h>
#include <qwt_plot_grid.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_map.h>

#include <cmath>

namespace {

// Qwt aligns a span of less than a second that crosses a whole second to an empty or shifted interval, so a
// short recording or view showed no time axis; milliseconds are decimal, and the linear alignment serves them.
class TimeScaleEngine : public QwtDateScaleEngine
{
public:
    using QwtDateScaleEngine::QwtDateScaleEngine;

    void autoScale(int maxNumSteps, double &x1, double &x2, double &stepSize) const override
    {
        if (intervalType(toDateTime(qMin(x1, x2)), toDateTime(qMax(x1, x2)), maxNumSteps) == QwtDate::Millisecond)
            QwtLinearScaleEngine::autoScale(maxNumSteps, x1, x2, stepSize);
        else
            QwtDateScaleEngine::autoScale(maxNumSteps, x1, x2, stepSize);
    }
};

const QColor gapColour(0, 0, 0, 28);
const QColor highColour(200, 90, 0);
const QColor lowColour(0, 90, 200);

} // namespace

// Shades the time between the last reading before each gap and the first after it, at least a pixel wide so
// that a short gap in a long view still shows.
class RecordingPlot::GapBands : public QwtPlotItem
{
public:
    GapBands() : QwtPlotItem(QwtText(QStringLiteral("Gaps"))) { setZ(5.0); }

    int rtti() const override { return QwtPlotItem::Rtti_PlotUserItem + 1; }

    void draw(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &, const QRectF &canvasRect) const override
    {
        const double low = qMin(xMap.s1(), xMap.s2());
        const double high = qMax(xMap.s1(), xMap.s2());
        painter->setPen(Qt::NoPen);
        painter->setBrush(gapColour);
        for (const QPair<double, double> &gap : gaps) {
            if (gap.second < low || gap.first > high)
                continue;
            double left = xMap.transform(gap.first);
            double right = xMap.transform(gap.second);
            if (right - left < 1.0) {
                const double middle = (left + right) / 2.0;
                left = middle - 0.5;
                right = middle + 0.5;
            }
            left = qMax(left, canvasRect.left());
            right = qMin(right, canvasRect.right());
            if (right > left)
                painter->drawRect(QRectF(left, canvasRect.top(), right - left, canvasRect.height()));
        }
    }

    QVector<QPair<double, double>> gaps;
};

// A horizontal line at a limit, labelled; its value joins the automatic scale, so the line is never outside.
class RecordingPlot::LimitLine : public QwtPlotMarker
{
public:
    LimitLine(const QString &name, const QColor &colour) : m_name(name)
    {
        setLineStyle(QwtPlotMarker::HLine);
        setLinePen(QPen(colour, 1.0, Qt::DashLine));
        setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
        setItemAttribute(QwtPlotItem::AutoScale, true);
        setZ(15.0);
        hide();
    }

    void setLimit(const std::optional<double> &kelvin)
    {
        setVisible(kelvin.has_value());
        if (!kelvin)
            return;
        setYValue(*kelvin);
        QwtText label(QStringLiteral("%1 %2").arg(m_name, reportKelvinText(*kelvin)));
        label.setColor(linePen().color());
        setLabel(label);
    }

    // A negative width keeps the time axis out of it: only the limit's temperature counts.
    QRectF boundingRect() const override
    {
        return isVisible() ? QRectF(0.0, yValue(), -1.0, 0.0) : QRectF(1.0, 1.0, -2.0, -2.0);
    }

private:
    QString m_name;
};

RecordingPlot::RecordingPlot(QWidget *parent) : QwtPlot(parent)
{
    setAxisTitle(QwtPlot::yLeft, QStringLiteral("T, K"));
    auto *scaleDraw = new QwtDateScaleDraw(Qt::LocalTime);
    scaleDraw->setDateFormat(QwtDate::Second, QStringLiteral("hh:mm:ss"));
    scaleDraw->setDateFormat(QwtDate::Minute, QStringLiteral("hh:mm"));
    scaleDraw->setDateFormat(QwtDate::Hour, QStringLiteral("hh:mm"));
    scaleDraw->setDateFormat(QwtDate::Day, QStringLiteral("yyyy-MM-dd"));
    setAxisScaleDraw(QwtPlot::xBottom, scaleDraw);
    setAxisScaleEngine(QwtPlot::xBottom, new TimeScaleEngine(Qt::LocalTime));
    m_grid = new QwtPlotGrid;
    m_grid->setPen(QColor(0, 0, 0, 40), 0.0, Qt::DotLine);
    m_grid->attach(this);

    m_gapBands = new GapBands;
    m_gapBands->attach(this);
    m_curve = new ReducedCurve(QStringLiteral("T"));
    m_curve->setPen(QPen(QBrush(Qt::red), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    m_curve->setZ(20.0);
    m_curve->attach(this);
    m_highLine = new LimitLine(QStringLiteral("high"), highColour);
    m_highLine->attach(this);
    m_lowLine = new LimitLine(QStringLiteral("low"), lowColour);
    m_lowLine->attach(this);
}

void RecordingPlot::setReadings(const RecordedSeries &series)
{
    m_curve->setSeries(series.times, series.temperatures);
    m_curve->setBreaks(series.breaks);
    QVector<QPair<double, double>> &gaps = m_gapBands->gaps;
    gaps.clear();
    gaps.reserve(series.breaks.size());
    for (const int index : series.breaks) {
        if (index > 0 && index < series.size())
            gaps.append({series.times.at(index - 1), series.times.at(index)});
    }
}

void RecordingPlot::setGridPen(const QPen &pen)
{
    m_grid->setPen(pen);
}

void RecordingPlot::setLimits(const AlarmLimits &limits)
{
    m_limits = limits;
    m_highLine->setLimit(limits.high);
    m_lowLine->setLimit(limits.low);
}

const QVector<QPair<double, double>> &RecordingPlot::gaps() const
{
    return m_gapBands->gaps;
}

QString RecordingPlot::timeText(double msecsSinceEpoch)
{
    return QLocale::c().toString(QwtDate::toDateTime(msecsSinceEpoch, Qt::LocalTime),
                                 QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
