/*
 * Draws a series by keeping, for each run of points that fall in one pixel column, at most four of
 * them: the first, the lowest, the highest and the last. VectorSeries holds the curve's x and y
 * vectors, their bounding box and whether x never decreases. drawSegment is called per unbroken
 * stretch; it narrows the stretch to the visible x range when x never decreases, reduces it with
 * reducedPolyline and clips the result before drawing.
 */
#include "reduced-curve.h"

#include <QPainter>
#include <qwt_clipper.h>
#include <qwt_painter.h>
#include <qwt_scale_map.h>
#include <qwt_series_data.h>

#include <algorithm>
#include <cmath>

namespace {

class VectorSeries : public QwtSeriesData<QPointF>
{
public:
    VectorSeries(const QVector<double> &x, const QVector<double> &y) : x(x), y(y)
    {
        // Only the first min(x, y) pairs count, here and in size(); with none, the bounding
        // rectangle keeps the base class's value and increasing stays true.
        const int count = qMin(x.size(), y.size());
        if (count == 0)
            return;
        double yMin = y.at(0);
        double yMax = y.at(0);
        double xMin = x.at(0);
        double xMax = x.at(0);
        for (int i = 1; i < count; ++i) {
            // Equal neighbours still count as increasing, which is enough for the lower_bound and
            // upper_bound in drawSegment.
            increasing = increasing && x.at(i) >= x.at(i - 1);
            xMin = qMin(xMin, x.at(i));
            xMax = qMax(xMax, x.at(i));
            yMin = qMin(yMin, y.at(i));
            yMax = qMax(yMax, y.at(i));
        }
        d_boundingRect = QRectF(xMin, yMin, xMax - xMin, yMax - yMin);
    }

    size_t size() const override { return size_t(qMin(x.size(), y.size())); }
    QPointF sample(size_t i) const override { return QPointF(x.at(int(i)), y.at(int(i))); }
    QRectF boundingRect() const override { return d_boundingRect; }

    const QVector<double> x;
    const QVector<double> y;
    bool increasing = true;
};

} // namespace

ReducedCurve::ReducedCurve(const QString &title) : SegmentedCurve(title)
{
    setData(new VectorSeries({}, {}));
}

void ReducedCurve::setSeries(const QVector<double> &x, const QVector<double> &y)
{
    setData(new VectorSeries(x, y));
}

void ReducedCurve::drawSegment(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap,
                               const QRectF &canvasRect, int from, int to) const
{
    // Relies on the data being a VectorSeries, as the constructor and setSeries set it.
    const auto *series = static_cast<const VectorSeries *>(data());
    const double *x = series->x.constData();
    const double *y = series->y.constData();
    if (series->increasing) {
        // Only what is shown, and one point beyond each side for the lines that leave the canvas.
        const double low = qMin(xMap.s1(), xMap.s2());
        const double high = qMax(xMap.s1(), xMap.s2());
        // Example: x = 0, 10, 20, 30, 40 and a view of 15 to 25: lower_bound finds 20 at index 2,
        // so from becomes 1; upper_bound finds 30 at index 3, so to becomes 3, keeping 10 and 30
        // as the points just outside.
        from = qMax(from, int(std::lower_bound(x + from, x + to + 1, low) - x) - 1);
        to = qMin(to, int(std::upper_bound(x + from, x + to + 1, high) - x));
    }
    QPolygonF line = reducedPolyline(x + from, y + from, to - from + 1, xMap, yMap);
    // Far outside points are cut at the canvas, where the painter's fixed-point coordinates would overflow.
    const double margin = pen().widthF() + 1.0;
    line = QwtClipper::clipPolygonF(canvasRect.adjusted(-margin, -margin, margin, margin), line);
    painter->setPen(pen());
    painter->setBrush(Qt::NoBrush);
    QwtPainter::drawPolyline(painter, line);
}

QPolygonF reducedPolyline(const double *x, const double *y, int count, const QwtScaleMap &xMap, const QwtScaleMap &yMap)
{
    QPolygonF line;
    // Each column yields at most four points, so the reserve is about four per pixel of width, or
    // count when that is smaller.
    line.reserve(qMin(count, 4 * (int(xMap.pDist()) + 3)));
    const auto add = [&](int index) { line.append(QPointF(xMap.transform(x[index]), yMap.transform(y[index]))); };
    int i = 0;
    while (i < count) {
        const double column = std::floor(xMap.transform(x[i]));
        const int first = i;
        int lowest = i;
        int highest = i;
        for (++i; i < count; ++i) {
            const double pixel = xMap.transform(x[i]);
            // A point whose pixel lies outside the half-open column [column, column + 1) ends the
            // run, so x stepping back also starts a new run.
            if (!(pixel >= column && pixel < column + 1.0))
                break;
            if (y[i] < y[lowest])
                lowest = i;
            if (y[i] > y[highest])
                highest = i;
        }
        const int last = i - 1;
        add(first);
        int previous = first;
        // Example: y = 5, 2, 8, 3 in one column gives first 0, lowest 1, highest 2, last 3, all
        // added; with y = 1, 5, 3 the lowest is the first and is skipped, giving 0, 1, 2.
        for (const int index : {qMin(lowest, highest), qMax(lowest, highest), last}) {
            if (index != previous)
                add(index);
            previous = index;
        }
    }
    return line;
}
