// A curve whose line breaks where readings are missing: points marked as breaks are not joined to the point
// before them, and a point alone between two breaks is drawn as a dot.
#pragma once

#include <QPair>
#include <QVector>
#include <qwt_plot_curve.h>

class SegmentedCurve : public QwtPlotCurve
{
public:
    explicit SegmentedCurve(const QString &title);

    // Indices of the points that begin a new piece of the line, rising; set after the samples they belong to.
    void setBreaks(const QVector<int> &breaks);
    const QVector<int> &breaks() const { return m_breaks; }
    // The pieces of the line, as the first and last index of each.
    QVector<QPair<int, int>> segments() const;

    void drawSeries(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &canvasRect,
                    int from, int to) const override;

protected:
    // Draws the points from..to as one unbroken line (at least two points).
    virtual void drawSegment(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap,
                             const QRectF &canvasRect, int from, int to) const;

private:
    QVector<int> m_breaks;
};
