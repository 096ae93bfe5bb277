// Arithmetic and reply parsing behind the ADC and DAC calibration pages.
#pragma once

#include <QString>
#include <QStringList>

// Offset (volts) and slope such that (adc + offset) * slope maps both measured points onto their real
// voltages. False, leaving the outputs untouched, when the two ADC readings or the two real voltages
// coincide (within 1e-7 V) or the result is not finite.
bool computeAdcCalibration(double adcVoltage1, double adcVoltage2, double realVoltage1, double realVoltage2,
                           double *offset, double *slope);

QString formatAdcSlope(double slope);
QString formatVolts(double volts);

// "Vcor" reply: microvolts with an optional " C" (calibrated) or " U" (uncalibrated) suffix.
bool parseVcor(const QString &value, double *volts, QString *stateWord);
// "Vunc" reply: microvolts.
bool parseVunc(const QString &value, double *volts);

struct DacCalibrationResult
{
    QStringList lines; // for the result box, in order
    bool send = false; // whether offsetCode and slopeCode are to be sent to the instrument
    qint32 offsetCode = 0;
    qint32 slopeCode = 0;
};

// Offset and slope words of the DAC from two codes and the output voltages measured at them.
DacCalibrationResult computeDacCalibration(int code1, double volts1, int code2, double volts2);
