/*
 * Keeps one running position, m_y, inside a body rectangle cut from the paper. Each block measures
 * its height, ensureSpace breaks to a new page when the block would cross the body's bottom, and
 * the block then advances m_y. A null painter skips all drawing and the device's newPage but keeps
 * the same arithmetic, so a measuring pass breaks at the same places as the drawing pass.
 */
#include "page-layout.h"

#include <QFontMetricsF>
#include <QPagedPaintDevice>
#include <QPainter>

namespace {

constexpr int wrapFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

} // namespace

PageLayout::PageLayout(QPagedPaintDevice *device, QPainter *painter, double marginMm, int pages, Footer footer)
    : m_device(device), m_painter(painter), m_pages(pages), m_footer(std::move(footer))
{
    const double margin = mm(marginMm);
    const QRectF paper(0.0, 0.0, device->width(), device->height());
    const double footerHeight = mm(8.0);
    // The body is the paper less the margin on each side, with 8 mm more taken at the bottom for
    // the footer.
    m_body = paper.adjusted(margin, margin, -margin, -margin - footerHeight);
    // The footer area starts 3 mm below the body and is 5 mm high.
    m_footerArea = QRectF(m_body.left(), m_body.bottom() + mm(3.0), m_body.width(), footerHeight - mm(3.0));
    m_y = m_body.top();
}

double PageLayout::mm(double millimetres) const
{
    // The vertical resolution is used for both directions; for example, 8 mm at 300 dpi is 8 × 300
    // / 25.4 ≈ 94.5 units.
    return millimetres * m_device->logicalDpiY() / 25.4;
}

void PageLayout::paragraph(const QFont &font, const QString &text, const QColor &colour)
{
    const QFontMetricsF metrics(font, m_device);
    // The 1e9 height leaves wrapping unbounded, so the result is the text's full wrapped height at
    // the body's width.
    const QRectF bounds = metrics.boundingRect(QRectF(0.0, 0.0, m_body.width(), 1e9), wrapFlags, text);
    ensureSpace(bounds.height());
    if (m_painter) {
        m_painter->setFont(font);
        m_painter->setPen(colour);
        m_painter->drawText(QRectF(m_body.left(), m_y, m_body.width(), bounds.height()), wrapFlags, text);
    }
    m_y += bounds.height();
}

double PageLayout::cellsHeight(const QFont &font, const QVector<double> &shares, const QStringList &cells) const
{
    const QFontMetricsF metrics(font, m_device);
    double height = metrics.height();
    for (int i = 0; i < cells.size() && i < shares.size(); ++i) {
        // Each column leaves 1.5 mm free on its right as a gap. drawCells wraps in the same width,
        // so measured and drawn heights agree. Cells beyond the shares are ignored.
        const double columnWidth = shares.at(i) * m_body.width() - mm(1.5);
        height =
            qMax(height, metrics.boundingRect(QRectF(0.0, 0.0, columnWidth, 1e9), wrapFlags, cells.at(i)).height());
    }
    return height + mm(0.8);
}

void PageLayout::drawCells(const QFont &font, const QVector<double> &shares, const QStringList &cells, bool header)
{
    const double height = cellsHeight(font, shares, cells);
    if (m_painter) {
        m_painter->setFont(font);
        m_painter->setPen(Qt::black);
        double x = m_body.left();
        for (int i = 0; i < cells.size() && i < shares.size(); ++i) {
            const double columnWidth = shares.at(i) * m_body.width();
            m_painter->drawText(QRectF(x, m_y, columnWidth - mm(1.5), height), wrapFlags, cells.at(i));
            x += columnWidth;
        }
        if (header) {
            m_painter->setPen(QPen(Qt::black, mm(0.2)));
            m_painter->drawLine(QPointF(m_body.left(), m_y + height - mm(0.4)),
                                QPointF(m_body.right(), m_y + height - mm(0.4)));
        }
    }
    m_y += height;
}

void PageLayout::row(const QFont &font, const QVector<double> &shares, const QStringList &cells, bool header)
{
    if (header) {
        m_headerFont = font;
        m_headerShares = shares;
        m_header = cells;
    }
    const double height = cellsHeight(font, shares, cells);
    // A header keeps at least one row beneath it.
    ensureSpace(header ? 2.0 * height : height);
    drawCells(font, shares, cells, header);
}

void PageLayout::endTable()
{
    m_header.clear();
}

void PageLayout::picture(double height, const std::function<void(QPainter *, const QRectF &)> &draw)
{
    ensureSpace(height);
    if (m_painter)
        draw(m_painter, QRectF(m_body.left(), m_y, m_body.width(), height));
    m_y += height;
}

void PageLayout::space(double millimetres)
{
    m_y += mm(millimetres);
}

void PageLayout::keepRoom(double millimetres)
{
    ensureSpace(mm(millimetres));
}

void PageLayout::ensureSpace(double height)
{
    // A block is placed anyway on a page that is still empty, so a block taller than a whole page
    // runs past the bottom instead of breaking without end.
    if (m_y + height <= m_body.bottom() || m_y == m_body.top())
        return;
    newPage();
    // The header is repeated through drawCells rather than row, so it cannot start another break.
    if (!m_header.isEmpty())
        drawCells(m_headerFont, m_headerShares, m_header, true);
}

void PageLayout::newPage()
{
    if (m_painter) {
        m_footer(m_painter, m_footerArea, m_page, m_pages);
        m_device->newPage();
    }
    // The page number counts up in both passes, which is how the measuring pass learns the page
    // count.
    ++m_page;
    m_y = m_body.top();
}

int PageLayout::finish()
{
    // Draws the last page's footer, which newPage never reaches.
    if (m_painter)
        m_footer(m_painter, m_footerArea, m_page, m_pages);
    return m_page;
}
