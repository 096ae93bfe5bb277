// The service pages: ADC input and DAC output calibration.
#include "mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::adcCalibrationR1MeasureButtonClicked()
{
}

void MainWindow::adcCalibrationR2MeasureButtonClicked()
{
}

void MainWindow::adcCalibrationValueChanged(double)
{
}

void MainWindow::adcCalibrationRealMeasureButtonClicked()
{
}

void MainWindow::adcCalibrationButtonClicked()
{
}

void MainWindow::adcCalibrationResetButtonClicked()
{
}

// Receives the value of the instrument's "Vunc" reply, which deviceParameterReceived routes here.
void MainWindow::adcUncalibratedReceived(const QString &)
{
}

// Receives the value of the "Vcor" reply, routed here by deviceParameterReceived.
void MainWindow::adcCalibratedReceived(const QString &)
{
}

void MainWindow::recomputeAdcCalibration()
{
}

void MainWindow::dacModeComboIndexChanged(int)
{
}

void MainWindow::dacPoint1ValueChanged(int)
{
}

void MainWindow::dacPoint2ValueChanged(int)
{
}

void MainWindow::dacCalibrateButtonClicked()
{
}
