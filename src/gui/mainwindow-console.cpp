// The instrument console: one window for the whole session, following whichever port is open.
#include "mainwindow.h"

#include "instrument-console.h"

void MainWindow::instrumentConsoleTriggered()
{
    // Created on first use, so that nobody who never opens it pays for a log of every line; kept when
    // closed, so that reopening it shows what came meanwhile.
    if (!instrumentConsole) {
        instrumentConsole = new InstrumentConsole(this);
        attachConsole();
    }
    instrumentConsole->show();
    instrumentConsole->raise();
    instrumentConsole->activateWindow();
}

void MainWindow::attachConsole()
{
    if (instrumentConsole)
        instrumentConsole->setDevice(device);
}
