// Answers a modal dialog that the code under test is about to open and run with exec().
#pragma once

#include <functional>

class QWidget;

// Call right before the action that opens the dialog. Once the application has an active
// modal widget, handler receives it and must close it (for example accept() or reject(),
// QMessageBox::button(...)->click(), or QFileDialog::selectFile() then accept()).
// If no modal widget appears within timeoutMs the handler is dropped without being called;
// a test can notice that through whatever state its handler sets.
void answerNextModal(std::function<void(QWidget *)> handler, int timeoutMs = 5000);
