/*
 * Gives a side window two shortcuts, its close key and Esc, each calling the window's close().
 */
#include "window-shortcuts.h"

#include <QShortcut>
#include <QWidget>

void addCloseShortcuts(QWidget *window)
{
    for (const QKeySequence &keys : {WindowShortcuts::closeWindow(), QKeySequence(Qt::Key_Escape)}) {
        auto *shortcut = new QShortcut(keys, window);
        QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
    }
}
