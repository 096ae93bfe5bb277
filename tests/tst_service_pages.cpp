// The ADC and DAC calibration pages, driven through the window's widgets with the instrument
// on a pseudo-terminal.
#include "mainwindow.h"
#include "ptyinstrument.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QtTest>

namespace {

// The line the test instrument sends right after the window's "@00" request, in every connection
// these tests make.
const QByteArray compatLine = "*COMPAT = 3cc3a93f426145ff95bf653df2686cb0";

} // namespace

// Every test builds its own MainWindow and PtyInstrument and connects them through connected(),
// then checks both widget text and the exact bytes the window put on the line; QtTest runs the
// private slots in declaration order, with each _data slot feeding the slot of the same name.
class TestServicePages : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before every test function and before every data row, so each row starts
    // from isolated settings.
    void init() { isolateSettings(); }

    // The ADC page: two measured points, the calibration derived from them, and the replies that
    // feed it.
    void adcWorkedExample();
    void adcSinglePointUsesZeroForTheOther();
    void adcCoincidingPointsKeepPreviousResult();
    void uncalibratedReply_data();
    void uncalibratedReply();
    void calibratedReply_data();
    void calibratedReply();
    void olderFirmwareMeasuresNothing();

    // The DAC page: mode and raw codes sent as widgets change, and the calibration computed from
    // two code and voltage pairs.
    void dacModeAndCodes();
    void dacCalibration_data();
    void dacCalibration();

    // Both service pages share the save command and the behaviour without an open port.
    void saveButtonsOfServicePages_data();
    void saveButtonsOfServicePages();
    void nothingWithoutPort();

private:
    // Opens the pseudo-terminal in the window, identifies as the application firmware of the given
    // version, lets any settings read-back run to its end and clears what was received.
    void connectInstrument(MainWindow &window, PtyInstrument &instrument, const QByteArray &version);
    // The same; false when it failed (the failure is already recorded).
    bool connected(MainWindow &window, PtyInstrument &instrument, const QByteArray &version)
    {
        // A failing QVERIFY returns only from connectInstrument, so the caller must ask QtTest
        // whether the test has already failed before using the window.
        connectInstrument(window, instrument, version);
        return !QTest::currentTestFailed();
    }
    // Proves that nothing was sent since the last clearReceived(): the answer to "*APP " comes
    // after everything the earlier lines caused, and must be all that arrived.
    void verifyNothingSent(PtyInstrument &instrument);
    // Sends a reply and waits until the window has handled it.
    void reply(PtyInstrument &instrument, const QByteArray &line);
    // Presses a "Measure" button of the ADC page and takes the query it sends.
    void measure(PtyInstrument &instrument, QPushButton *button, const QByteArray &query);
};

void TestServicePages::connectInstrument(MainWindow &window, PtyInstrument &instrument, const QByteArray &version)
{
    // The pseudo-terminal must already be open; otherwise the window would have nothing to connect
    // to.
    QVERIFY(instrument.isOpen());
    // Opening the port makes window.device non-null and starts the identification with a
    // lower-case "*idn?".
    openInstrumentPort(window, instrument);
    QVERIFY(window.device);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // The fourth comma-separated field is the version, which the window later shows in
    // versionValue unchanged.
    instrument.sendLine("TALVO,ZQTMV500,1234," + version);
    QVERIFY(instrument.waitForReceived("@00\n"));
    instrument.sendLine(compatLine);
    // Replies are handled through the event loop, so the label is polled until it shows the
    // version rather than read at once.
    QTRY_COMPARE(window.ui->versionValue->text(), QString::fromLatin1(version));

    // Each read-back query is answered with a key the window does not use, so no widget changes.
    for (int stage = window.getParametersStage; stage != -1; stage = window.getParametersStage) {
        // Each pass of the outer loop answers one read-back stage and stops when
        // getParametersStage becomes -1.
        QByteArray query;
        do {
            // Lines not starting with ':' are skipped; an empty take means the stage sent no query
            // at all, which fails the test.
            query = instrument.takeLine();
            QVERIFY2(!query.isEmpty(), "settings read-back query expected");
        } while (!query.startsWith(':'));
        QVERIFY2(query.endsWith("?\n"), query.constData());
        instrument.sendLine("unused = 0");
        // Waiting for the stage to change keeps the next pass from reading the query that this
        // answer is still about to cause.
        QTRY_VERIFY(window.getParametersStage != stage);
    }
    // Tests start from an empty receive buffer, so their exact comparisons see only what they
    // cause themselves.
    instrument.clearReceived();
}

void TestServicePages::verifyNothingSent(PtyInstrument &instrument)
{
    // The window answers "*APP " with an upper-case "*IDN?", distinct from the lower-case request
    // sent when the port opens.
    instrument.sendLine("*APP ");
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    // The exact comparison is the proof: any byte sent before the "*IDN?" would make the buffer
    // longer.
    QCOMPARE(instrument.received(), QByteArray("*IDN?\n"));
    instrument.clearReceived();
}

void TestServicePages::reply(PtyInstrument &instrument, const QByteArray &line)
{
    instrument.sendLine(line);
    // The round trip also works as a barrier: because lines are handled in order, the "*IDN?"
    // answer means the reply has been handled, and it also asserts that the reply made the window
    // send nothing.
    verifyNothingSent(instrument);
}

void TestServicePages::measure(PtyInstrument &instrument, QPushButton *button, const QByteArray &query)
{
    button->click();
    QVERIFY(instrument.waitForReceived(query));
    // Exactly one query per press; a second query or any stray byte fails here.
    QCOMPARE(instrument.received(), query);
    instrument.clearReceived();
}

void TestServicePages::adcWorkedExample()
{
    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;

    // Nothing computed yet: "Calibrate" sends the same zero calibration as "Reset".
    ui->adcCalibrationButton->click();
    QVERIFY(instrument.waitForReceived(":volt:cal 00000000 00000000\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:cal 00000000 00000000\n"));
    instrument.clearReceived();

    // setValue emits valueChanged at once, so the window's realVoltage fields already follow the
    // spin boxes on the next line.
    ui->adcCalibrationV1->setValue(0.1);
    ui->adcCalibrationV2->setValue(1.0);
    QCOMPARE(window.realVoltage1, 0.1);
    QCOMPARE(window.realVoltage2, 1.0);
    // No reading has arrived yet, so nothing is computed and the slope label stays empty.
    QVERIFY(ui->adcCalibrationSlope->text().isEmpty());

    ui->adcCalibrationR1MeasureButton->click();
    // adcMeasurePoint names the point waiting for a reading: 0 for point 1, 1 for point 2, -1 for
    // none.
    QCOMPARE(window.adcMeasurePoint, 0);
    QVERIFY(instrument.waitForReceived(":volt:unc?\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:unc?\n"));
    instrument.clearReceived();
    // Vunc is in microvolts: 100000 is shown as 0.100000 V.
    reply(instrument, "Vunc = 100000");
    QCOMPARE(ui->adcCalibrationR1->text(), QStringLiteral("0.100000 V"));
    QCOMPARE(window.adcMeasurePoint, -1);
    // With point 2 still at 0 V the reply alone already yields a calibration: -0.9 V / 0.1 V.
    QCOMPARE(ui->adcCalibrationSlope->text(), QStringLiteral("-9.000000000"));

    ui->adcCalibrationR2MeasureButton->click();
    // Pressing point 2 only changes which point waits; the reading of point 1 stays in place.
    QCOMPARE(window.adcMeasurePoint, 1);
    QVERIFY(instrument.waitForReceived(":volt:unc?\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:unc?\n"));
    instrument.clearReceived();
    reply(instrument, "Vunc = 1050000");
    QCOMPARE(ui->adcCalibrationR2->text(), QStringLiteral("1.050000 V"));
    QCOMPARE(ui->adcCalibrationR1->text(), QStringLiteral("0.100000 V"));
    QCOMPARE(window.adcMeasurePoint, -1);

    // slope = 0.9 / 0.95, offset = 0.1 / slope - 0.1
    QCOMPARE(ui->adcCalibrationSlope->text(), QStringLiteral("0.947368421"));
    // Offset 0.1 / 0.947368421 - 0.1 = 0.105556 - 0.1, shown with six decimals as 0.005556 V.
    QCOMPARE(ui->adcCalibrationOffset->text(), QStringLiteral("0.005556 V"));

    // offset 0.0055555... V * 1e6 = 5555.55... -> 5555 = 0x15b3;
    // slope 0.947368421... * 2^24 = 15894204.63... -> 15894204 = 0xf286bc
    ui->adcCalibrationButton->click();
    QVERIFY(instrument.waitForReceived(":volt:cal 000015b3 00f286bc\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:cal 000015b3 00f286bc\n"));
    instrument.clearReceived();

    // Reset always sends zero coefficients, whatever has been computed.
    ui->adcCalibrationResetButton->click();
    QVERIFY(instrument.waitForReceived(":volt:cal 00000000 00000000\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:cal 00000000 00000000\n"));
    instrument.clearReceived();

    // ":volt:cor?" asks for the corrected reading, whose reply goes to the real-value label and
    // not to R1 or R2.
    measure(instrument, ui->adcCalibrationRealMeasureButton, ":volt:cor?\n");
    // The trailing "C" is shown as "(calibrated)".
    reply(instrument, "Vcor = 100002 C");
    QCOMPARE(ui->adcCalibrationRealValue->text(), QStringLiteral("0.100002 V (calibrated)"));
}

void TestServicePages::adcSinglePointUsesZeroForTheOther()
{
    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;

    // A single reading of point 1, with point 2 never measured.
    measure(instrument, ui->adcCalibrationR1MeasureButton, ":volt:unc?\n");
    reply(instrument, "Vunc = 500000");
    QCOMPARE(ui->adcCalibrationR1->text(), QStringLiteral("0.500000 V"));
    QVERIFY(ui->adcCalibrationR2->text().isEmpty());

    // Real voltages 0.5 V and 0 V (already the spin box's value): changing point 1 computes at once.
    ui->adcCalibrationV1->setValue(0.5);
    // Slope (0.5 - 0) / (0.5 - 0) = 1, and offset 0.5 / 1 - 0.5 = 0.
    QCOMPARE(ui->adcCalibrationSlope->text(), QStringLiteral("1.000000000"));
    QCOMPARE(ui->adcCalibrationOffset->text(), QStringLiteral("0.000000 V"));
    ui->adcCalibrationButton->click();
    // Slope 1.0 * 2^24 = 16777216 = 0x01000000, with a zero offset.
    QVERIFY(instrument.waitForReceived(":volt:cal 00000000 01000000\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:cal 00000000 01000000\n"));
}

void TestServicePages::adcCoincidingPointsKeepPreviousResult()
{
    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;

    // Both real voltages are set before measuring, so the second reading completes the calibration
    // at once.
    ui->adcCalibrationV1->setValue(0.1);
    ui->adcCalibrationV2->setValue(2.0);
    measure(instrument, ui->adcCalibrationR1MeasureButton, ":volt:unc?\n");
    reply(instrument, "Vunc = 100000");
    measure(instrument, ui->adcCalibrationR2MeasureButton, ":volt:unc?\n");
    reply(instrument, "Vunc = 1050000");
    // Slope (2.0 - 0.1) / (1.05 - 0.1) = 1.9 / 0.95 = 2; offset 0.1 / 2 - 0.1 = -0.05 V.
    const QString slope = QStringLiteral("2.000000000");
    const QString offset = QStringLiteral("-0.050000 V");
    QCOMPARE(ui->adcCalibrationSlope->text(), slope);
    QCOMPARE(ui->adcCalibrationOffset->text(), offset);

    // Identical real voltages: realVoltage1 follows the spin box, the results stay.
    ui->adcCalibrationV1->setValue(2.0);
    QCOMPARE(window.realVoltage1, 2.0);
    QCOMPARE(ui->adcCalibrationSlope->text(), slope);
    QCOMPARE(ui->adcCalibrationOffset->text(), offset);

    // Identical ADC readings.
    ui->adcCalibrationV1->setValue(0.1);
    measure(instrument, ui->adcCalibrationR2MeasureButton, ":volt:unc?\n");
    // Point 2 now reads the same 0.1 V as point 1, which leaves a zero divisor, so the results of
    // the earlier calibration stay.
    reply(instrument, "Vunc = 100000");
    QCOMPARE(ui->adcCalibrationR2->text(), QStringLiteral("0.100000 V"));
    QCOMPARE(ui->adcCalibrationSlope->text(), slope);
    QCOMPARE(ui->adcCalibrationOffset->text(), offset);
    // A new real voltage still cannot be used while both readings are equal.
    ui->adcCalibrationV2->setValue(3.0);
    QCOMPARE(window.realVoltage2, 3.0);
    QCOMPARE(ui->adcCalibrationSlope->text(), slope);

    // "Calibrate" still sends the last result. In doubles the slope is 1.9 / 0.95 = 1.9999999999999998
    // and the offset 0.1 / slope - 0.1 = -0.049999999999999996, so truncation gives:
    // offset * 1e6 = -49999.99... -> -49999 = 0xffff3cb1; slope * 2^24 = 33554431.99... -> 0x01ffffff.
    instrument.clearReceived();
    ui->adcCalibrationButton->click();
    QVERIFY(instrument.waitForReceived(":volt:cal ffff3cb1 01ffffff\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:cal ffff3cb1 01ffffff\n"));
}

void TestServicePages::uncalibratedReply_data()
{
    // point -1 presses no button; pendingAfter is the adcMeasurePoint expected after the reply.
    QTest::addColumn<int>("point");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("r1");
    QTest::addColumn<QString>("r2");
    QTest::addColumn<int>("pendingAfter");

    QTest::newRow("point 1") << 0 << QByteArray("Vunc = 1234567") << "1.234567 V"
                             << "" << -1;
    QTest::newRow("point 2") << 1 << QByteArray("Vunc = 2500000") << ""
                             << "2.500000 V" << -1;
    // -250 microvolts keep their sign: -0.000250 V.
    QTest::newRow("negative") << 1 << QByteArray("Vunc = -250") << ""
                              << "-0.000250 V" << -1;
    // A reading nobody asked for changes neither label.
    QTest::newRow("none pending") << -1 << QByteArray("Vunc = 2500000") << ""
                                  << "" << -1;
    // Malformed, empty or decimal values and a key in the wrong case are all rejected, and the
    // point keeps waiting.
    QTest::newRow("malformed") << 0 << QByteArray("Vunc = 12abc") << ""
                               << "" << 0;
    QTest::newRow("empty") << 1 << QByteArray("Vunc = ") << ""
                           << "" << 1;
    QTest::newRow("decimal point") << 0 << QByteArray("Vunc = 1.5") << ""
                                   << "" << 0;
    // The key is matched case-sensitively, so "vunc" is not accepted.
    QTest::newRow("other key") << 0 << QByteArray("vunc = 100") << ""
                               << "" << 0;
}

void TestServicePages::uncalibratedReply()
{
    QFETCH(int, point);
    QFETCH(QByteArray, line);
    QFETCH(QString, r1);
    QFETCH(QString, r2);
    QFETCH(int, pendingAfter);

    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;

    if (point == 0)
        ui->adcCalibrationR1MeasureButton->click();
    else if (point == 1)
        ui->adcCalibrationR2MeasureButton->click();
    // Only a press sends a query; with point -1 there is nothing to wait for.
    if (point >= 0) {
        QVERIFY(instrument.waitForReceived(":volt:unc?\n"));
        instrument.clearReceived();
    }
    reply(instrument, line);
    QCOMPARE(ui->adcCalibrationR1->text(), r1);
    QCOMPARE(ui->adcCalibrationR2->text(), r2);
    QCOMPARE(window.adcMeasurePoint, pendingAfter);
    // No real voltage is set in this test, and the slope must stay empty whatever the reply was.
    QVERIFY(ui->adcCalibrationSlope->text().isEmpty());
    if (pendingAfter == -1)
        return;

    // The point still waits for its reading.
    reply(instrument, "Vunc = 300000");
    // A later valid reply still reaches the point that was waiting.
    QCOMPARE((pendingAfter == 0 ? ui->adcCalibrationR1 : ui->adcCalibrationR2)->text(), QStringLiteral("0.300000 V"));
    QCOMPARE(window.adcMeasurePoint, -1);
}

void TestServicePages::calibratedReply_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");

    // The text left by the "Vcor = 7 C" reply that calibratedReply sends first; every rejected
    // line must leave exactly this.
    const QString previous = QStringLiteral("0.000007 V (calibrated)");
    QTest::newRow("calibrated") << QByteArray("Vcor = 1234567 C") << "1.234567 V (calibrated)";
    QTest::newRow("uncalibrated") << QByteArray("Vcor = -50 U") << "-0.000050 V (uncalibrated)";
    // A number without a state letter counts as uncalibrated.
    QTest::newRow("bare number") << QByteArray("Vcor = 42") << "0.000042 V (uncalibrated)";
    // Only upper-case "C" and "U" are accepted as the state.
    QTest::newRow("lower-case state") << QByteArray("Vcor = 12 c") << previous;
    QTest::newRow("no number") << QByteArray("Vcor = U") << previous;
    QTest::newRow("not a number") << QByteArray("Vcor = x1 C") << previous;
    // More than one state word rejects the whole line.
    QTest::newRow("two states") << QByteArray("Vcor = 5 U C") << previous;
}

void TestServicePages::calibratedReply()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);

    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;

    // Vcor replies are shown with no measure press; this one primes the label so that a rejected
    // line can be told from an empty one.
    reply(instrument, "Vcor = 7 C");
    QCOMPARE(window.ui->adcCalibrationRealValue->text(), QStringLiteral("0.000007 V (calibrated)"));
    reply(instrument, line);
    QCOMPARE(window.ui->adcCalibrationRealValue->text(), shown);
}

void TestServicePages::olderFirmwareMeasuresNothing()
{
    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.4.9"))
        return;
    Ui_MainWindow *ui = window.ui;

    ui->adcCalibrationR1MeasureButton->click();
    ui->adcCalibrationR2MeasureButton->click();
    ui->adcCalibrationRealMeasureButton->click();
    // None of the three measure presses may have put a byte on the line.
    verifyNothingSent(instrument);

    // The calibration itself has no version condition.
    ui->adcCalibrationResetButton->click();
    QVERIFY(instrument.waitForReceived(":volt:cal 00000000 00000000\n"));
    QCOMPARE(instrument.received(), QByteArray(":volt:cal 00000000 00000000\n"));
}

void TestServicePages::dacModeAndCodes()
{
    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;
    // Index 0 is the mode that is sent as "raw".
    QCOMPARE(ui->dacModeCombo->currentIndex(), 0);

    // Changing the index sends the mode at once; index 1 is sent as "temp".
    ui->dacModeCombo->setCurrentIndex(1);
    QVERIFY(instrument.waitForReceived(":dac:mode temp\n"));
    QCOMPARE(instrument.received(), QByteArray(":dac:mode temp\n"));
    instrument.clearReceived();

    // The code goes out whatever the mode.
    ui->dacPoint2Value->setValue(30000);
    QVERIFY(instrument.waitForReceived(":dac:raw 30000\n"));
    QCOMPARE(instrument.received(), QByteArray(":dac:raw 30000\n"));
    instrument.clearReceived();

    ui->dacModeCombo->setCurrentIndex(0);
    QVERIFY(instrument.waitForReceived(":dac:mode raw\n"));
    QCOMPARE(instrument.received(), QByteArray(":dac:mode raw\n"));
    instrument.clearReceived();

    // 65535 goes out in decimal, exactly as set.
    ui->dacPoint1Value->setValue(65535);
    QVERIFY(instrument.waitForReceived(":dac:raw 65535\n"));
    QCOMPARE(instrument.received(), QByteArray(":dac:raw 65535\n"));
    instrument.clearReceived();

    // Voltages are only read by "Calibrate"; an emptied combo reports index -1.
    ui->dacPoint1Voltage->setValue(1.5);
    ui->dacPoint2Voltage->setValue(-2.5);
    // Clearing the combo moves its index to -1, and no mode command may follow from that.
    ui->dacModeCombo->clear();
    QCOMPARE(ui->dacModeCombo->currentIndex(), -1);
    verifyNothingSent(instrument);
}

void TestServicePages::dacCalibration_data()
{
    // lines is the expected text of dacResultEdit split at newlines; sent is the exact calibration
    // command, empty when nothing may go out.
    QTest::addColumn<int>("code1");
    QTest::addColumn<double>("volts1");
    QTest::addColumn<int>("code2");
    QTest::addColumn<double>("volts2");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("sent");

    // k = 9.0028 V / 59000 codes; offset -0.0000898 V * 2^23 = -753.05 + 0.5 -> -753 = 0xfffffd0f;
    // q = 2^20 / 152.589831 = 6871.86 + 0.5 -> 6872 = 0x1ad8.
    QTest::newRow("nominal slope") << 1000 << 0.1525 << 60000 << 9.1553
                                   << QStringList{"DAC offset -0.089831 mV, slope 152.589831 uV/LSB",
                                                  "DAC calibration: offset -753, slope 6872", "Done"}
                                   << QByteArray(":dac:cal fffffd0f 00001ad8\n");
    // The spin box holds six decimals: 1.831055 V over 10000 codes is 183.1055 uV per code;
    // q = 2^20 / 183.1055 = 5726.622 + 0.5 -> 5727 = 0x165f, 16.667 % below the expected 2^36 / 10^7.
    QTest::newRow("slope check fails")
        << 0 << 0.0 << 10000 << 1.831055
        << QStringList{"DAC slope check failed: expected 6871.947674 got 5726.622084 (error -16.667%)",
                       "DAC offset 0.000000 mV, slope 183.105500 uV/LSB", "DAC calibration: offset 0, slope 5727",
                       "Done"}
        << QByteArray(":dac:cal 00000000 0000165f\n");
    // A falling output: k = -1 V / 10000 codes, offset 2.0 V * 2^23 = 16777216 = 0x01000000,
    // q = 2^20 / -100 = -10485.76 + 0.5 -> -10485 = 0xffffd70b.
    QTest::newRow("falling output")
        << 10000 << 1.0 << 20000 << 0.0
        << QStringList{"DAC slope check failed: expected 6871.947674 got -10485.760000 (error -252.588%)",
                       "DAC offset 2000.000000 mV, slope -100.000000 uV/LSB",
                       "DAC calibration: offset 16777216, slope -10485", "Done"}
        << QByteArray(":dac:cal 01000000 ffffd70b\n");
    // Equal codes clear the earlier result, write nothing and send nothing.
    QTest::newRow("equal codes") << 5000 << 1.0 << 5000 << 2.0 << QStringList() << QByteArray();
    // Equal voltages replace the earlier result with a single failure line and send nothing.
    QTest::newRow("equal voltages") << 1000 << 1.0 << 2000 << 1.0
                                    << QStringList{"DAC calibration failed: both points have the same voltage, "
                                                   "the output does not change with the code"}
                                    << QByteArray();
}

void TestServicePages::dacCalibration()
{
    QFETCH(int, code1);
    QFETCH(double, volts1);
    QFETCH(int, code2);
    QFETCH(double, volts2);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, sent);

    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;

    ui->dacPoint1Value->setValue(code1);
    ui->dacPoint2Value->setValue(code2);
    ui->dacPoint1Voltage->setValue(volts1);
    ui->dacPoint2Voltage->setValue(volts2);
    // Of the four setValue calls only the codes send anything; waiting for code2, set last of the
    // two, means both have gone out before the buffer is cleared.
    QVERIFY(instrument.waitForReceived(QByteArray(":dac:raw ") + QByteArray::number(code2) + "\n"));
    instrument.clearReceived();
    // Text from before the press proves that the calibration replaces the edit's contents instead
    // of appending to them.
    ui->dacResultEdit->setPlainText(QStringLiteral("result of an earlier calibration"));

    ui->dacCalibrateButton->click();
    const QString text = ui->dacResultEdit->toPlainText();
    // Splitting an empty string gives one empty element, so empty text is compared as an empty
    // list.
    QCOMPARE(text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n')), lines);
    if (sent.isEmpty()) {
        // Without an expected command, the round trip proves that the press sent nothing at all.
        verifyNothingSent(instrument);
    } else {
        QVERIFY(instrument.waitForReceived(sent));
        QCOMPARE(instrument.received(), sent);
    }
}

void TestServicePages::saveButtonsOfServicePages_data()
{
    QTest::addColumn<QString>("button");
    // The buttons are looked up by object name, so renaming one in the form breaks this row.
    QTest::newRow("ADC page") << "saveButton2";
    QTest::newRow("DAC page") << "dacSaveButton";
}

void TestServicePages::saveButtonsOfServicePages()
{
    QFETCH(QString, button);

    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;

    auto *saveButton = window.findChild<QPushButton *>(button);
    // A null result means no QPushButton with that name exists in the window.
    QVERIFY(saveButton);
    saveButton->click();
    QVERIFY(instrument.waitForReceived(":save\n"));
    QCOMPARE(instrument.received(), QByteArray(":save\n"));
}

void TestServicePages::nothingWithoutPort()
{
    MainWindow window;
    PtyInstrument instrument;
    if (!connected(window, instrument, "1.5.0.0"))
        return;
    Ui_MainWindow *ui = window.ui;
    // Closing the port sets window.device to null; every press below must then be ignored.
    window.serialPortCloseButtonClicked();
    QVERIFY(!window.device);

    ui->dacPoint1Value->setValue(1000);
    ui->dacPoint2Value->setValue(60000);
    ui->dacPoint1Voltage->setValue(0.1525);
    ui->dacPoint2Voltage->setValue(9.1553);
    ui->dacResultEdit->setPlainText(QStringLiteral("kept"));
    ui->dacModeCombo->setCurrentIndex(1);
    ui->dacCalibrateButton->click();
    // With no port the calibration neither runs nor clears the earlier text.
    QCOMPARE(ui->dacResultEdit->toPlainText(), QStringLiteral("kept"));

    ui->adcCalibrationR1MeasureButton->click();
    ui->adcCalibrationR2MeasureButton->click();
    // Without a port the measure presses leave no point waiting.
    QCOMPARE(window.adcMeasurePoint, -1);
    ui->adcCalibrationRealMeasureButton->click();
    ui->adcCalibrationButton->click();
    ui->adcCalibrationResetButton->click();
    // The buttons stay enabled: without a port the presses are ignored instead of the widgets
    // being disabled.
    for (QPushButton *button :
         {ui->adcCalibrationR1MeasureButton, ui->adcCalibrationR2MeasureButton, ui->adcCalibrationRealMeasureButton,
          ui->adcCalibrationButton, ui->adcCalibrationResetButton, ui->dacCalibrateButton})
        QVERIFY(button->isEnabled());

    // Reopening shows what reached the line meanwhile: only the new identification request.
    window.serialPortOpenButtonClicked();
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // None of the presses made while the port was closed reached the line, only what the reopening
    // sends itself.
    QCOMPARE(instrument.received(), QByteArray("\x03\n*idn?\n"));
}

// QTEST_MAIN creates the application object the window's widgets need and runs every private slot.
QTEST_MAIN(TestServicePages)
#include "tst_service_pages.moc"
