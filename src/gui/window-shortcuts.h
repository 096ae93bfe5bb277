// The keys added in code to the program's windows (the form is fixed): the main window's actions and the
// closing keys of the windows beside it.
#pragma once

#include <QKeySequence>

class QWidget;

namespace WindowShortcuts {

// Functions, since the platform's standard keys are known only once the application exists. Quit and Close
// are named keys: not every platform theme has them as standard keys.
inline QKeySequence quit()
{
    return QKeySequence(Qt::CTRL | Qt::Key_Q);
}
inline QKeySequence openRecording()
{
    return QKeySequence(QKeySequence::Open);
}
// Ctrl+Shift+C: free in the window, whose copy is Ctrl+C.
inline QKeySequence instrumentConsole()
{
    return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C);
}
inline QKeySequence closeWindow()
{
    return QKeySequence(Qt::CTRL | Qt::Key_W);
}

} // namespace WindowShortcuts

// Esc and Ctrl+W close window, a window of its own beside the main one.
void addCloseShortcuts(QWidget *window);
