// The firmware upgrade workflow and the progress bar of both transfers.
#include "mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::firmwareUpgradeButtonClicked()
{
}

void MainWindow::deviceProgress(int, int)
{
}
