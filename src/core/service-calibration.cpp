/*
 * Computes ADC and DAC calibration values from two measured points, and formats and parses the
 * voltage texts involved, which hold whole microvolts. The ADC fit gives a slope and an offset
 * with real = slope * (adc + offset). The DAC fit turns two code and voltage pairs into offset and
 * slope words plus report lines, and sets send once the words are computed.
 */
#include "service-calibration.h"

#include "int32-conversion.h"

#include <cmath>

namespace {

// In volts: two points closer than 0.1 µV on either axis are refused.
const double adcMinimumDifference = 1e-7;
// 2^36 / 10^7: the slope word of an ideal DAC of 10^7 / 2^16 microvolts per code.
const double dacExpectedSlopeCode = 6871.9476736;

bool parseMicrovolts(const QString &text, double *volts)
{
    // Only whole microvolts in base 10 are accepted, e.g. "1500000" becomes 1.5 V. A decimal point
    // fails the parse and leaves *volts untouched.
    bool ok = false;
    const int microvolts = text.toInt(&ok, 10);
    if (!ok)
        return false;
    *volts = microvolts / 1000000.0;
    return true;
}

} // namespace

bool computeAdcCalibration(double adcVoltage1, double adcVoltage2, double realVoltage1, double realVoltage2,
                           double *offset, double *slope)
{
    const double dA = adcVoltage1 - adcVoltage2;
    // Written as a negated >= so that a NaN difference also fails.
    if (!(std::fabs(dA) >= adcMinimumDifference))
        return false;
    const double dV = realVoltage1 - realVoltage2;
    if (!(std::fabs(dV) >= adcMinimumDifference))
        return false;
    const double newSlope = dV / dA;
    // Example: ADC 1.0 and 2.0 V against real 1.1 and 2.2 V give a slope of 1.1 and an offset of
    // 1.1 / 1.1 - 1.0 = 0. The outputs are written only on success.
    const double newOffset = realVoltage1 / newSlope - adcVoltage1;
    if (!std::isfinite(newSlope) || !std::isfinite(newOffset))
        return false;
    *slope = newSlope;
    *offset = newOffset;
    return true;
}

QString formatAdcSlope(double slope)
{
    // Width 11 with nine decimals: 1.1 prints as "1.100000000".
    return QString::asprintf("%11.9lf", slope);
}

QString formatVolts(double volts)
{
    // 1.5 prints as "1.500000 V".
    return QString::asprintf("%8.6lf V", volts);
}

bool parseVcor(const QString &value, double *volts, QString *stateWord)
{
    QString number = value;
    QString state = QStringLiteral("uncalibrated");
    // A trailing " C" marks the value calibrated, while " U" or no suffix leaves it uncalibrated.
    // *stateWord is set only when the number parses.
    if (value.endsWith(QLatin1String(" C"))) {
        number.chop(2);
        state = QStringLiteral("calibrated");
    } else if (value.endsWith(QLatin1String(" U"))) {
        number.chop(2);
    }
    if (!parseMicrovolts(number, volts))
        return false;
    *stateWord = state;
    return true;
}

bool parseVunc(const QString &value, double *volts)
{
    return parseMicrovolts(value, volts);
}

DacCalibrationResult computeDacCalibration(int code1, double volts1, int code2, double volts2)
{
    DacCalibrationResult result;
    // Equal codes give no slope, so the default result is returned with no lines.
    if (code1 == code2)
        return result;

    const double k = (volts2 - volts1) / (double(code2) - double(code1));
    // When the measured points do not lie exactly on one line, averaging the two intercepts splits
    // the difference between them.
    const double offset = ((volts1 - code1 * k) + (volts2 - code2 * k)) * 0.5;
    const double slope = k * 1000000.0;
    if (slope == 0.0) {
        result.lines << QStringLiteral("DAC calibration failed: both points have the same voltage, "
                                       "the output does not change with the code");
        return result;
    }
    // Example: 0 V at code 0 and 0.15 V at code 1000 give 150 µV per code, q = 1048576 / 150 =
    // 6990.507 and a ratio of 1.017, inside the check. The words are then offset 0 and slope 6991.
    const double q = 1048576.0 / slope;
    if (!std::isfinite(q) || !std::isfinite(offset) || !std::isfinite(slope)) {
        result.lines << QStringLiteral("DAC calibration failed: the measured voltages give no finite slope");
        return result;
    }

    const double ratio = q / dacExpectedSlopeCode;
    // A ratio outside 0.9 to 1.1 only adds a warning line; the words are still computed and send
    // is still set.
    if (ratio < 0.9 || ratio > 1.1)
        result.lines << QString::asprintf("DAC slope check failed: expected %lf got %lf (error %5.3lf%%)",
                                          dacExpectedSlopeCode, q, (ratio - 1.0) * 100.0);
    result.lines << QString::asprintf("DAC offset %8.6lf mV, slope %8.6lf uV/LSB", offset * 1000.0, slope);

    // Adding one half before truncating toward zero is the rounding the codes have always used; words clamp.
    result.offsetCode = truncateToInt32(offset * 8388608.0 + 0.5);
    result.slopeCode = truncateToInt32(q + 0.5);
    result.lines << QString::asprintf("DAC calibration: offset %d, slope %d", result.offsetCode, result.slopeCode);
    result.send = true;
    return result;
}
