#include "modaldialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>

void answerNextModal(std::function<void(QWidget *)> handler, int timeoutMs)
{
    auto *timer = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    timer->setInterval(10);
    // The handler runs from the dialog's own event loop, once the dialog is shown.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, handler = std::move(handler)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            handler(modal);
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}
