// Answers a modal dialog that the code under test is about to open and run with exec().
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

using ModalHandler = std::function<void(QWidget *)>;

// Call right before the action that opens the dialog. Once the application has an active
// modal widget, handler receives it and must close it (for example accept() or reject(),
// QMessageBox::button(...)->click(), or QFileDialog::selectFile() then accept()).
// If no modal widget appears within timeoutMs the handler is dropped without being called;
// a test can notice that through whatever state its handler sets. A modal dialog that stays
// unanswered for unansweredModalMs while no handler waits is closed, so that no test hangs.
constexpr int unansweredModalMs = 10000;
void answerNextModal(ModalHandler handler, int timeoutMs = 5000);

// Chooses path in a shown file dialog and accepts it, as a user typing the name and pressing Open would.
void acceptFile(QFileDialog *dialog, const QString &path);

// What a file dialog looked like when it was answered.
struct SeenFileDialog
{
    bool shown = false;
    QString directory;
    QStringList nameFilters;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptSave;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    bool hasParent = true;
};

// Answers the next file dialog by choosing path (or cancels it when path is empty), recording it in
// seen; next, if given, then answers the modal dialog that follows. Any other modal is just closed.
void answerFileDialog(const QString &path, const std::shared_ptr<SeenFileDialog> &seen, ModalHandler next = {});
