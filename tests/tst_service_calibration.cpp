/*
 * Checks the service calibration helpers one table-driven case at a time: the two-point ADC
 * calibration, the formatting of volts and slopes, the parsing of Vcor and Vunc answers, and the
 * DAC calibration with its report lines. Each check calls one function with plain values and
 * compares what it returns or writes, so no window or port is needed. For inputs that must be
 * refused, the outputs start at marker values that must come back unchanged.
 */
#include "service-calibration.h"

#include <QtTest>

#include <limits>

class TestServiceCalibration : public QObject
{
    Q_OBJECT

private slots:
    void adc_data();
    void adc();
    void volts_data();
    void volts();
    void vcor_data();
    void vcor();
    void vunc_data();
    void vunc();
    void dac_data();
    void dac();
};

void TestServiceCalibration::adc_data()
{
    QTest::addColumn<double>("adc1");
    QTest::addColumn<double>("adc2");
    QTest::addColumn<double>("real1");
    QTest::addColumn<double>("real2");
    QTest::addColumn<bool>("computed");
    QTest::addColumn<QString>("slope");
    QTest::addColumn<QString>("offset");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The slope is 0.9 V over 0.95 V of readings, 0.947368421, and the offset is 0.1 / 0.947368421
    // - 0.1, 0.005556 V.
    QTest::newRow("two points") << 0.1 << 1.05 << 0.1 << 1.0 << true << "0.947368421"
                                << "0.005556 V";
    // A zero second point still gives a line through the origin: slope (0 - 0.5) / (0 - 0.5) = 1
    // and offset 0.
    QTest::newRow("only point 1 measured") << 0.5 << 0.0 << 0.5 << 0.0 << true << "1.000000000"
                                           << "0.000000 V";
    QTest::newRow("points given in reverse order") << 1.05 << 0.1 << 1.0 << 0.1 << true << "0.947368421"
                                                   << "0.005556 V";
    // The slope is (3 - 1) / (2 - 1) = 2 and the offset is 1 / 2 - 1 = -0.5 V.
    QTest::newRow("gain with negative offset") << 1.0 << 2.0 << 1.0 << 3.0 << true << "2.000000000"
                                               << "-0.500000 V";
    QTest::newRow("identical ADC readings") << 0.5 << 0.5 << 0.1 << 1.0 << false << ""
                                            << "";
    // A difference of 0.09 uV is below the 0.1 uV limit, so no calibration is computed.
    QTest::newRow("ADC readings closer than 0.1 uV") << 0.5 << 0.50000009 << 0.1 << 1.0 << false << ""
                                                     << "";
    QTest::newRow("identical real voltages") << 0.1 << 1.05 << 1.0 << 1.0 << false << ""
                                             << "";
    QTest::newRow("real voltages closer than 0.1 uV") << 0.1 << 1.05 << 1.0 << 1.00000009 << false << ""
                                                      << "";
    // A NaN reading is refused instead of giving a NaN slope.
    QTest::newRow("not a number") << nan << 1.05 << 0.1 << 1.0 << false << ""
                                  << "";
    // A zero real voltage at point 1 with a slope gives offset = -adc1.
    QTest::newRow("zero real voltage at point 1") << 0.2 << 1.2 << 0.0 << 2.0 << true << "2.000000000"
                                                  << "-0.200000 V";
}

void TestServiceCalibration::adc()
{
    QFETCH(double, adc1);
    QFETCH(double, adc2);
    QFETCH(double, real1);
    QFETCH(double, real2);
    QFETCH(bool, computed);
    QFETCH(QString, slope);
    QFETCH(QString, offset);

    // Both outputs start at this marker, so a refused calibration can be shown not to write them.
    const double untouched = 12.5;
    double resultOffset = untouched;
    double resultSlope = untouched;
    QCOMPARE(computeAdcCalibration(adc1, adc2, real1, real2, &resultOffset, &resultSlope), computed);
    if (!computed) {
        QCOMPARE(resultOffset, untouched);
        QCOMPARE(resultSlope, untouched);
        return;
    }
    QCOMPARE(formatAdcSlope(resultSlope), slope);
    QCOMPARE(formatVolts(resultOffset), offset);
    // The calibration maps both measured points onto their real voltages.
    QVERIFY(qAbs((adc1 + resultOffset) * resultSlope - real1) < 1e-9);
    QVERIFY(qAbs((adc2 + resultOffset) * resultSlope - real2) < 1e-9);
}

void TestServiceCalibration::volts_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("volts");
    QTest::addColumn<QString>("slope");

    QTest::newRow("2.5") << 2.5 << "2.500000 V"
                         << "2.500000000";
    // Volts keep six decimals and slopes nine, so the same value rounds to 0.005556 and to
    // 0.005555556.
    QTest::newRow("rounded") << 0.0055555557 << "0.005556 V"
                             << "0.005555556";
    QTest::newRow("negative") << -0.00005 << "-0.000050 V"
                              << "-0.000050000";
    QTest::newRow("large") << 12345.5 << "12345.500000 V"
                           << "12345.500000000";
}

void TestServiceCalibration::volts()
{
    QFETCH(double, value);
    QFETCH(QString, volts);
    QFETCH(QString, slope);

    QCOMPARE(formatVolts(value), volts);
    QCOMPARE(formatAdcSlope(value), slope);
}

void TestServiceCalibration::vcor_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("volts");
    QTest::addColumn<QString>("state");

    // The number is in microvolts and the suffix gives the state: 1234567 C is 1.234567 V,
    // calibrated.
    QTest::newRow("calibrated") << "1234567 C" << true << 1.234567 << "calibrated";
    QTest::newRow("uncalibrated") << "-50 U" << true << -0.00005 << "uncalibrated";
    // A number without a suffix is taken as uncalibrated.
    QTest::newRow("bare number") << "42" << true << 0.000042 << "uncalibrated";
    QTest::newRow("lower-case suffix") << "12 c" << false << 0.0 << "";
    QTest::newRow("suffix without blank") << "12C" << false << 0.0 << "";
    QTest::newRow("suffix only") << " C" << false << 0.0 << "";
    QTest::newRow("empty") << "" << false << 0.0 << "";
    QTest::newRow("decimal") << "1.5 C" << false << 0.0 << "";
    // A value beyond the 32-bit int range is refused.
    QTest::newRow("beyond int") << "99999999999 U" << false << 0.0 << "";
}

void TestServiceCalibration::vcor()
{
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    QFETCH(double, volts);
    QFETCH(QString, state);

    // Markers that a refused answer must leave untouched.
    double resultVolts = -7.0;
    QString resultState = QStringLiteral("unchanged");
    QCOMPARE(parseVcor(value, &resultVolts, &resultState), accepted);
    if (accepted) {
        QCOMPARE(resultVolts, volts);
        QCOMPARE(resultState, state);
    } else {
        QCOMPARE(resultVolts, -7.0);
        QCOMPARE(resultState, QStringLiteral("unchanged"));
    }
}

void TestServiceCalibration::vunc_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("volts");

    // A Vunc answer is a bare integer of microvolts: 2500000 is 2.5 V.
    QTest::newRow("2.5 V") << "2500000" << true << 2.5;
    QTest::newRow("negative") << "-1" << true << -0.000001;
    QTest::newRow("zero") << "0" << true << 0.0;
    QTest::newRow("with state suffix") << "12 C" << false << 0.0;
    QTest::newRow("text") << "abc" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    // A hexadecimal prefix is not accepted, only a decimal integer.
    QTest::newRow("hexadecimal") << "0x10" << false << 0.0;
}

void TestServiceCalibration::vunc()
{
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    QFETCH(double, volts);

    double resultVolts = -7.0;
    QCOMPARE(parseVunc(value, &resultVolts), accepted);
    QCOMPARE(resultVolts, accepted ? volts : -7.0);
}

void TestServiceCalibration::dac_data()
{
    QTest::addColumn<int>("code1");
    QTest::addColumn<double>("volts1");
    QTest::addColumn<int>("code2");
    QTest::addColumn<double>("volts2");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("send");
    QTest::addColumn<int>("offsetCode");
    QTest::addColumn<int>("slopeCode");

    // One volt of offset is 2^23 units; an ideal DAC has 10^7 / 2^16 uV per code.
    const double unit = 1.0 / 8388608.0;
    // 65536 codes at 152.587890625 uV each make exactly 10 V, the ideal full span.
    const double idealSpan = 65536 * 152.587890625e-6;

    // The slope is (9.1553 - 0.1525) V over 59000 codes, 152.589831 uV per code, close enough to
    // nominal that no slope warning is printed.
    QTest::newRow("nominal slope, negative offset")
        << 1000 << 0.1525 << 60000 << 9.1553
        << QStringList{"DAC offset -0.089831 mV, slope 152.589831 uV/LSB", "DAC calibration: offset -753, slope 6872"}
        << true << -753 << 6872;
    // A 1.2 times nominal slope, 183.105469 uV per code, gives a slope word 1.2 times smaller,
    // 5726.623061, which is reported as failed and still sent.
    QTest::newRow("slope 20 % high")
        << 0 << 0.0 << 10000 << 1.8310546875
        << QStringList{"DAC slope check failed: expected 6871.947674 got 5726.623061 (error -16.667%)",
                       "DAC offset 0.000000 mV, slope 183.105469 uV/LSB", "DAC calibration: offset 0, slope 5727"}
        << true << 0 << 5727;
    // Swapping the two points must give the same result.
    QTest::newRow("points in reverse order")
        << 60000 << 9.1553 << 1000 << 0.1525
        << QStringList{"DAC offset -0.089831 mV, slope 152.589831 uV/LSB", "DAC calibration: offset -753, slope 6872"}
        << true << -753 << 6872;
    QTest::newRow("-2.7 units round to -2")
        << 0 << -2.7 * unit << 65536 << idealSpan - 2.7 * unit
        << QStringList{"DAC offset -0.000322 mV, slope 152.587891 uV/LSB", "DAC calibration: offset -2, slope 6872"}
        << true << -2 << 6872;
    QTest::newRow("-2.2 units round to -1")
        << 0 << -2.2 * unit << 65536 << idealSpan - 2.2 * unit
        << QStringList{"DAC offset -0.000262 mV, slope 152.587891 uV/LSB", "DAC calibration: offset -1, slope 6872"}
        << true << -1 << 6872;
    // An output of 0.5 V at code 0 gives an offset word of 0.5 times 2^23, 4194304.
    QTest::newRow("slope 20 % low")
        << 0 << 0.5 << 10000 << 0.5 + 1.2207
        << QStringList{"DAC slope check failed: expected 6871.947674 got 8589.956582 (error 25.000%)",
                       "DAC offset 500.000000 mV, slope 122.070000 uV/LSB",
                       "DAC calibration: offset 4194304, slope 8590"}
        << true << 4194304 << 8590;
    // An output that falls by 10 V over the full span gives a negative slope word and an offset of
    // 10 times 2^23, 83886080.
    QTest::newRow("falling output")
        << 0 << 10.0 << 65536 << 10.0 - idealSpan
        << QStringList{"DAC slope check failed: expected 6871.947674 got -6871.947674 (error -200.000%)",
                       "DAC offset 10000.000000 mV, slope -152.587891 uV/LSB",
                       "DAC calibration: offset 83886080, slope -6871"}
        << true << 83886080 << -6871;
    // A slope of about 1e-15 V per code makes a slope word far beyond 32 bits, which is sent as
    // 2147483647.
    QTest::newRow("slope word beyond 32 bits clamps")
        << 0 << 0.0 << 1 << 1e-15
        << QStringList{"DAC slope check failed: expected 6871.947674 got 1048575999999999.875000 (error "
                       "15258789062400.000%)",
                       "DAC offset 0.000000 mV, slope 0.000000 uV/LSB", "DAC calibration: offset 0, slope 2147483647"}
        << true << 0 << 2147483647;
    // Equal codes give no slope at all: nothing is reported and nothing is sent.
    QTest::newRow("equal codes") << 1000 << 0.1525 << 1000 << 9.1553 << QStringList() << false << 0 << 0;
    QTest::newRow("equal voltages")
        << 1000 << 5.0 << 60000 << 5.0
        << QStringList{"DAC calibration failed: both points have the same voltage, the output does not change with "
                       "the code"}
        << false << 0 << 0;
    // An infinite measured voltage makes the slope infinite, so the calibration is refused with a
    // line saying why.
    QTest::newRow("infinite voltage")
        << 0 << 0.0 << 60000 << std::numeric_limits<double>::infinity()
        << QStringList{"DAC calibration failed: the measured voltages give no finite slope"} << false << 0 << 0;
}

void TestServiceCalibration::dac()
{
    QFETCH(int, code1);
    QFETCH(double, volts1);
    QFETCH(int, code2);
    QFETCH(double, volts2);
    QFETCH(QStringList, lines);
    QFETCH(bool, send);
    QFETCH(int, offsetCode);
    QFETCH(int, slopeCode);

    // The result carries the report lines in order, whether to send, and both words; when nothing
    // is sent the words stay at 0.
    const DacCalibrationResult result = computeDacCalibration(code1, volts1, code2, volts2);
    QCOMPARE(result.lines, lines);
    QCOMPARE(result.send, send);
    QCOMPARE(result.offsetCode, offsetCode);
    QCOMPARE(result.slopeCode, slopeCode);
}

QTEST_GUILESS_MAIN(TestServiceCalibration)
#include "tst_service_calibration.moc"
