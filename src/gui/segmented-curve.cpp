/*
 * Splits a curve at break indexes, each the first point of a new stretch, and draws each stretch
 * on its own so no line joins across a gap. drawSeries walks the ascending breaks and hands each
 * stretch of two or more points to drawSegment, which subclasses override; a lone point is drawn
 * as a dot.
 */
#include "segmented-curve.h"

#include <QPainter>
#include <qwt_painter.h>
#include <qwt_scale_map.h>

#include <algorithm>

SegmentedCurve::SegmentedCurve(const QString &title) : QwtPlotCurve(title) {}

void SegmentedCurve::setBreaks(const QVector<int> &breaks)
{
    m_breaks = breaks;
    itemChanged();
}

QVector<QPair<int, int>> SegmentedCurve::segments() const
{
    QVector<QPair<int, int>> pieces;
    const int count = int(dataSize());
    int first = 0;
    for (const int index : m_breaks) {
        // Breaks at or before the current start, or past the end, are skipped; count 10 with
        // breaks 3 and 7 gives 0–2, 3–6 and 7–9.
        if (index <= first || index >= count)
            continue;
        pieces.append({first, index - 1});
        first = index;
    }
    if (first < count)
        pieces.append({first, count - 1});
    return pieces;
}

void SegmentedCurve::drawSeries(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap,
                                const QRectF &canvasRect, int from, int to) const
{
    if (to < 0)
        to = int(dataSize()) - 1;
    from = qMax(from, 0);
    // upper_bound needs the breaks in ascending order; it finds the first stretch that starts
    // after from.
    auto next = std::upper_bound(m_breaks.cbegin(), m_breaks.cend(), from);
    int start = from;
    while (start <= to) {
        const int end = next == m_breaks.cend() || *next - 1 > to ? to : *next - 1;
        if (end > start) {
            drawSegment(painter, xMap, yMap, canvasRect, start, end);
        } else {
            // A reading alone between two gaps has no line to draw, yet it was there.
            const QPointF point = sample(start);
            painter->setPen(pen());
            QwtPainter::drawPoint(painter, QPointF(xMap.transform(point.x()), yMap.transform(point.y())));
        }
        start = end + 1;
        if (next != m_breaks.cend())
            ++next;
    }
}

void SegmentedCurve::drawSegment(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap,
                                 const QRectF &canvasRect, int from, int to) const
{
    QwtPlotCurve::drawSeries(painter, xMap, yMap, canvasRect, from, to);
}
