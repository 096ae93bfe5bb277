// A curve for recordings of any length: for every pixel column it draws one stroke from the lowest to the
// highest point in it, joined in time order, so a repaint costs about as much as the canvas is wide. The line
// breaks where the recording has gaps.
#pragma once

#include "segmented-curve.h"
#include <QPolygonF>
#include <QVector>

class QwtScaleMap;

class ReducedCurve : public SegmentedCurve
{
public:
    explicit ReducedCurve(const QString &title);

    // Shares the vectors (no copy). Increasing x lets a zoomed view look only at the points it shows.
    void setSeries(const QVector<double> &x, const QVector<double> &y);

protected:
    void drawSegment(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &canvasRect,
                     int from, int to) const override;
};

// What the curve draws of count points: for each run of points in one pixel column, its first, lowest, highest
// and last point, the lowest and highest in the order they came.
QPolygonF reducedPolyline(const double *x, const double *y, int count, const QwtScaleMap &xMap,
                          const QwtScaleMap &yMap);
