// The service pages: ADC input and DAC output calibration.
#include "mainwindow.h"

#include "device-serial.h"
#include "service-calibration.h"
#include "ui_mainwindow.h"

// Runs the service pages: a two-point ADC calibration and a DAC calibration. An R1 or R2 Measure
// press marks which point, 0 or 1, waits for the instrument's uncalibrated reading and then asks
// for it. The reply comes back through adcUncalibratedReceived, which stores that point's voltage
// and recomputes offset and slope from both measured voltages and both spin-box voltages.
// Calibrate sends the last pair that was computed, and Reset sends zeros. On the DAC page, each
// point's code goes to the instrument as soon as it changes, and Calibrate sends codes only when
// computeDacCalibration allows it.
void MainWindow::adcCalibrationR1MeasureButtonClicked()
{
    if (!device)
        return;
    adcMeasurePoint = 0;
    device->measureUncalibrated();
}

void MainWindow::adcCalibrationR2MeasureButtonClicked()
{
    if (!device)
        return;
    adcMeasurePoint = 1;
    device->measureUncalibrated();
}

void MainWindow::adcCalibrationValueChanged(double)
{
    // Both spin boxes take part, whichever of them changed.
    recomputeAdcCalibration();
}

void MainWindow::adcCalibrationRealMeasureButtonClicked()
{
    if (device)
        device->measureCalibrated();
}

void MainWindow::adcCalibrationButtonClicked()
{
    if (device)
        device->sendADCCalibration(adcOffset, adcSlope);
}

void MainWindow::adcCalibrationResetButtonClicked()
{
    if (device)
        device->sendADCCalibration(0.0, 0.0);
}

void MainWindow::adcUncalibratedReceived(const QString &value)
{
    double volts = 0.0;
    // A reply that does not parse leaves the pending point waiting for a proper one.
    if (!parseVunc(value, &volts))
        return;
    if (adcMeasurePoint == 0) {
        adcVoltage1 = volts;
        ui->adcCalibrationR1->setText(formatVolts(volts));
        recomputeAdcCalibration();
    } else if (adcMeasurePoint == 1) {
        adcVoltage2 = volts;
        ui->adcCalibrationR2->setText(formatVolts(volts));
        recomputeAdcCalibration();
    }
    // Cleared after any reply that parses, so a second Vunc with no new Measure press changes
    // neither point.
    adcMeasurePoint = -1;
}

void MainWindow::adcCalibratedReceived(const QString &value)
{
    double volts = 0.0;
    QString stateWord;
    if (!parseVcor(value, &volts, &stateWord))
        return;
    ui->adcCalibrationRealValue->setText(QStringLiteral("%1 (%2)").arg(formatVolts(volts), stateWord));
}

void MainWindow::recomputeAdcCalibration()
{
    // The real voltages are read here instead of being passed in, so a new measurement and a
    // spin-box edit both use the latest of all four values.
    realVoltage1 = ui->adcCalibrationV1->value();
    realVoltage2 = ui->adcCalibrationV2->value();
    // Coinciding points give no calibration; the last one stays shown and is what "Calibrate" sends.
    if (!computeAdcCalibration(adcVoltage1, adcVoltage2, realVoltage1, realVoltage2, &adcOffset, &adcSlope))
        return;
    ui->adcCalibrationSlope->setText(formatAdcSlope(adcSlope));
    ui->adcCalibrationOffset->setText(formatVolts(adcOffset));
}

void MainWindow::dacModeComboIndexChanged(int idx)
{
    // An emptied combo reports -1, which must not reach the instrument.
    if (device && (idx == 0 || idx == 1))
        device->setDACMode(idx);
}

void MainWindow::dacPoint1ValueChanged(int value)
{
    if (device)
        device->setDACValue(value);
}

void MainWindow::dacPoint2ValueChanged(int value)
{
    if (device)
        device->setDACValue(value);
}

void MainWindow::dacCalibrateButtonClicked()
{
    if (!device)
        return;
    ui->dacResultEdit->clear();
    // The values and voltages of the two points are read straight from the form, so what is
    // computed is exactly what the user sees.
    const DacCalibrationResult result =
        computeDacCalibration(ui->dacPoint1Value->value(), ui->dacPoint1Voltage->value(), ui->dacPoint2Value->value(),
                              ui->dacPoint2Voltage->value());
    for (const QString &line : result.lines)
        ui->dacResultEdit->append(line);
    // When the result says not to send, its lines still explain why, and the instrument keeps the
    // calibration it already has.
    if (!result.send)
        return;
    device->sendDACCalibration(result.offsetCode, result.slopeCode);
    ui->dacResultEdit->append(QStringLiteral("Done"));
}
