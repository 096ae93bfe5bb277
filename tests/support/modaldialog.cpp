#include "modaldialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>

void answerNextModal(ModalHandler handler, int timeoutMs)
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

void answerFileDialog(const QString &path, const std::shared_ptr<SeenFileDialog> &seen, ModalHandler next)
{
    answerNextModal([path, seen, next](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        seen->shown = true;
        seen->directory = dialog->directory().absolutePath();
        seen->nameFilters = dialog->nameFilters();
        seen->acceptMode = dialog->acceptMode();
        seen->fileMode = dialog->fileMode();
        seen->hasParent = dialog->parentWidget() != nullptr;
        // A following dialog appears as soon as this one is answered; a short wait keeps a
        // handler whose dialog never comes from reaching into the next test.
        if (next)
            answerNextModal(next, 2000);
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept();
        }
    });
}
