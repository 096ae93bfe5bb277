#include "wheel-guard.h"

#include <QEvent>
#include <QWidget>

void WheelGuard::guard(QWidget *field)
{
    // A wheel would otherwise give the field the focus before the field sees it, and then turn it.
    field->setFocusPolicy(Qt::StrongFocus);
    field->installEventFilter(this);
}

bool WheelGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Wheel || static_cast<QWidget *>(watched)->hasFocus())
        return QObject::eventFilter(watched, event);
    // Ignored and taken: the application hands an ignored wheel event on to the parent widget.
    event->ignore();
    return true;
}
