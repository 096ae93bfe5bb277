/*
 * Takes over a status bar's painting while it shows a message, by filtering the bar's events. The
 * filter draws the bar's panel and its visible items' frames itself, then the message cut down
 * with "…" to fit the room left of the permanent widgets. A tool tip over that room shows the
 * whole message when it was shortened. With no message, all events go on to QStatusBar unchanged.
 */
#include "status-message-elider.h"

#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>

namespace {

// The widgets a message leaves visible: the permanent ones (QStatusBar hides the others while it shows one).
QList<QWidget *> visibleItems(const QStatusBar *bar)
{
    QList<QWidget *> items;
    // Only direct children count: the size grip is handled in messageRect, and top-level windows
    // parented to the bar are skipped.
    for (QWidget *child : bar->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible() && !qobject_cast<QSizeGrip *>(child) && !child->isWindow())
            items << child;
    }
    return items;
}

} // namespace

StatusMessageElider::StatusMessageElider(QStatusBar *bar) : QObject(bar), bar(bar)
{
    bar->installEventFilter(this);
}

QRect StatusMessageElider::messageRect() const
{
    // The margins QStatusBar keeps around its message.
    const bool leftToRight = bar->layoutDirection() == Qt::LeftToRight;
    // For example, on an 800-pixel bar with one permanent item at x = 650 and no grip, right
    // becomes 648. The message then gets 642 pixels.
    int left = 6;
    int right = bar->width() - 12;
    for (QWidget *item : bar->findChildren<QSizeGrip *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (item->isVisible()) {
            // In a right-to-left layout the grip and items sit on the left, so they push the left
            // edge instead of the right one.
            if (leftToRight)
                right = qMin(right, item->x());
            else
                left = qMax(left, item->geometry().right() + 1);
        }
    }
    for (QWidget *item : visibleItems(bar)) {
        if (leftToRight)
            right = qMin(right, item->x() - 2);
        else
            left = qMax(left, item->geometry().right() + 3);
    }
    // When the items fill the bar, the width is held at zero rather than going negative.
    return QRect(left, 0, qMax(0, right - left), bar->height());
}

QString StatusMessageElider::shownText() const
{
    // One line, as QStatusBar paints it.
    QString message = bar->currentMessage();
    // Newlines become spaces before eliding, so the width is measured on the single line that gets
    // drawn.
    message.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return bar->fontMetrics().elidedText(message, Qt::ElideRight, messageRect().width());
}

bool StatusMessageElider::eventFilter(QObject *watched, QEvent *event)
{
    // Returning false here lets the bar handle the event itself, as it does whenever no message is
    // shown.
    if (watched != bar || bar->currentMessage().isEmpty())
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Paint) {
        paint(static_cast<QPaintEvent *>(event));
        // Taking the paint event stops QStatusBar from also drawing the message uncut.
        return true;
    }
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QRect rect = messageRect();
        // The tool tip appears only inside the message's room, and only when the text was
        // shortened; otherwise the event goes on to the bar.
        if (rect.contains(help->pos()) && shownText() != bar->currentMessage()) {
            QToolTip::showText(help->globalPos(), bar->currentMessage(), bar, rect);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void StatusMessageElider::paint(const QPaintEvent *event)
{
    // What QStatusBar paints with a message, but for the message's text.
    QPainter painter(bar);
    QStyleOption panel;
    panel.initFrom(bar);
    bar->style()->drawPrimitive(QStyle::PE_PanelStatusBar, &panel, &painter, bar);
    for (QWidget *item : visibleItems(bar)) {
        const QRect frame = item->geometry().adjusted(-2, -1, 2, 1);
        // Frames outside the area being repainted are skipped.
        if (!event->rect().intersects(frame))
            continue;
        QStyleOption option(0);
        option.rect = frame;
        option.palette = bar->palette();
        option.state = QStyle::State_None;
        bar->style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &option, &painter, item);
    }
    painter.setPen(bar->palette().windowText().color());
    painter.drawText(messageRect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}
