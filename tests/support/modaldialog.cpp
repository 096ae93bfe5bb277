#include "modaldialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// Handlers waiting for their dialog.
int pendingHandlers = 0;

// A modal dialog that nobody answers would block its exec() and hang the test program. This
// watchdog closes one that stays unanswered, so the test fails at its checks instead of hanging.
void startWatchdog()
{
    static QTimer *watchdog = nullptr;
    if (watchdog)
        return;
    watchdog = new QTimer(qApp);
    watchdog->setInterval(100);
    QObject::connect(watchdog, &QTimer::timeout, watchdog, [] {
        static QPointer<QWidget> seen;
        static QElapsedTimer seenFor;
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || pendingHandlers > 0) {
            seen = nullptr;
            return;
        }
        if (seen != modal) {
            seen = modal;
            seenFor.start();
        } else if (seenFor.elapsed() > unansweredModalMs) {
            qWarning("closing a modal dialog that no test answered: %s", modal->metaObject()->className());
            seen = nullptr;
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
    });
    watchdog->start();
}

} // namespace

void answerNextModal(ModalHandler handler, int timeoutMs)
{
    startWatchdog();
    ++pendingHandlers;
    auto *timer = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    timer->setInterval(10);
    // The handler runs from the dialog's own event loop, once the dialog is shown.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, handler = std::move(handler)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            --pendingHandlers;
            handler(modal);
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            --pendingHandlers;
        }
    });
    timer->start();
}

void acceptFile(QFileDialog *dialog, const QString &path)
{
    // selectFile() leaves the name field alone while it has the keyboard focus, and whether the
    // dialog got the focus by now depends on timing; without the name, accept() does nothing.
    if (QWidget *focused = dialog->focusWidget())
        focused->clearFocus();
    dialog->selectFile(path);
    static_cast<QDialog *>(dialog)->accept();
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
            acceptFile(dialog, path);
        }
    });
}
