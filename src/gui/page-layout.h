// Lays out text, tables and pictures down printed pages, breaking to a new page where the next block does not
// fit, with a footer on each. Run once to count the pages (without a painter), then again to draw them, so that
// every footer can say "page 2 of 3".
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QStringList>
#include <QVector>

#include <functional>

class QPagedPaintDevice;
class QPainter;

class PageLayout
{
public:
    // painter null: only measures and counts pages. footer is drawn into each page's footer area.
    using Footer = std::function<void(QPainter *painter, const QRectF &area, int page, int pages)>;

    PageLayout(QPagedPaintDevice *device, QPainter *painter, double marginMm, int pages, Footer footer);

    // Device units of a length on paper.
    double mm(double millimetres) const;
    double width() const { return m_body.width(); }
    int page() const { return m_page; }

    // A paragraph, wrapped at the body's width.
    void paragraph(const QFont &font, const QString &text, const QColor &colour = Qt::black);
    // One table row: cells in columns of the given shares of the width, each wrapped within its column. A row
    // never breaks across pages; a header row is repeated at the top of a table's next page.
    void row(const QFont &font, const QVector<double> &shares, const QStringList &cells, bool header = false);
    // Ends the table: the next rows are no longer a continuation.
    void endTable();
    // A picture of the given height drawn across the body's width.
    void picture(double height, const std::function<void(QPainter *painter, const QRectF &rect)> &draw);
    void space(double millimetres);
    // Goes on to a new page unless this much room is left: a heading stays with what follows it.
    void keepRoom(double millimetres);
    // Draws the last footer; the number of pages.
    int finish();

private:
    void ensureSpace(double height);
    void newPage();
    double cellsHeight(const QFont &font, const QVector<double> &shares, const QStringList &cells) const;
    void drawCells(const QFont &font, const QVector<double> &shares, const QStringList &cells, bool header);

    QPagedPaintDevice *m_device;
    QPainter *m_painter;
    QRectF m_body;
    QRectF m_footerArea;
    int m_page = 1;
    int m_pages;
    Footer m_footer;
    double m_y;
    // The header of the table being written, to repeat on a new page.
    QFont m_headerFont;
    QVector<double> m_headerShares;
    QStringList m_header;
};
