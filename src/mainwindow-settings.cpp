// The settings page: read-back of the instrument's settings, editing and saving.
#include "mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::getParameters()
{
}

void MainWindow::deviceParameterReceived(const QString &, const QString &)
{
}

void MainWindow::sensorChanged(int)
{
}

void MainWindow::relay1TempSpinChanged(double)
{
}

void MainWindow::relay2TempSpinChanged(double)
{
}

void MainWindow::relay1HystSpinChanged(double)
{
}

void MainWindow::relay2HystSpinChanged(double)
{
}

void MainWindow::relay1DefaultStateChanged(int)
{
}

void MainWindow::relay2DefaultStateChanged(int)
{
}

void MainWindow::rs232AutomaticOutputChanged(int)
{
}

void MainWindow::rs232OutputPeriodSpinChanged(int)
{
}

void MainWindow::rs485AutomaticOutputChanged(int)
{
}

void MainWindow::rs485OutputPeriodSpinChanged(int)
{
}

void MainWindow::displayRefreshSpinChanged(int)
{
}

void MainWindow::saveButtonClicked()
{
}

void MainWindow::enableSerialOutputButtonClicked()
{
}
