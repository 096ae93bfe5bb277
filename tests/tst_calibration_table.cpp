/*
 * Tests three calibration functions: parseCalibrationTable turns text into two parallel columns of
 * numbers, appending to what they already hold and, when given a CalibrationFileReport, recording
 * one source line per point; calibrationTableProblems then checks those columns against that
 * report; buildCalibrationImage packs a name and the points into a binary image. Each slot is fed
 * by its _data table of rows. The parse rows pin down which lines become points: exactly two
 * numeric fields, split by any white space, with lines ending at LF.
 */
#include "calibration-table.h"
#include "logging.h"

#include <QtTest>

#include <limits>

class TestCalibrationTable : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    // Existing contents are kept and new points go after them, so a caller reusing the vectors
    // must clear them first.
    void parseAppendsToExistingTable();
    void parseLogsEveryPoint();
    void problems_data();
    void problems();
    void image_data();
    void image();
    void imageLength_data();
    void imageLength();
};

void TestCalibrationTable::parse_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QVector<double>>("x");
    QTest::addColumn<QVector<double>>("y");

    const QVector<double> twoX{4.2, 300};
    const QVector<double> twoY{1.625, 0.512};
    QTest::newRow("space, LF") << QByteArray("4.2 1.625\n300 0.512\n") << twoX << twoY;
    QTest::newRow("tab, CR LF") << QByteArray("4.2\t1.625\r\n300\t0.512\r\n") << twoX << twoY;
    QTest::newRow("no final line end") << QByteArray("4.2 1.625\n300 0.512") << twoX << twoY;
    QTest::newRow("blanks around and between")
        << QByteArray("   4.2  \t  1.625   \r\n\t300\t\t0.512 \t\n") << twoX << twoY;
    QTest::newRow("header, comment, blank and extra field lines")
        << QByteArray("T V\n# sensor X123\n\n4.2 1.625\n10 1.2 extra\n   \n300 0.512\n") << twoX << twoY;
    QTest::newRow("single field lines") << QByteArray("4.2\n1.625\n") << QVector<double>() << QVector<double>();
    // The decimal-comma line is dropped on its own; the good line after it still parses, so one
    // bad line costs only itself.
    QTest::newRow("decimal comma") << QByteArray("1,5 0,9\n4.2 1.625\n") << QVector<double>{4.2}
                                   << QVector<double>{1.625};
    QTest::newRow("one field not a number") << QByteArray("4.2 x\nx 1.625\n") << QVector<double>() << QVector<double>();
    // Since a lone CR is white space, this input is a single line of four fields, which is more
    // than two, so nothing is parsed.
    QTest::newRow("CR only line ends") << QByteArray("4.2 1.625\r300 0.512\r") << QVector<double>()
                                       << QVector<double>();
    QTest::newRow("CR without LF inside a line is white space")
        << QByteArray("4.2\r1.625\n") << QVector<double>{4.2} << QVector<double>{1.625};
    QTest::newRow("exponent") << QByteArray("1.5e2 2E-3\n") << QVector<double>{150} << QVector<double>{0.002};
    QTest::newRow("signs") << QByteArray("-4.5 +2\n") << QVector<double>{-4.5} << QVector<double>{2};
    // The length 20 keeps exactly the two ten-byte lines; the appended five bytes start with NUL,
    // so the "5 6" line after it never reaches the table.
    QTest::newRow("NUL stops decoding") << QByteArray("4.2 1.625\n300 0.512\n", 20) + QByteArray("\0"
                                                                                                 "5 6\n",
                                                                                                 5)
                                        << twoX << twoY;
    // The first 14 bytes end with "300 "; the NUL then cuts that line to the single field "300",
    // which is skipped, leaving only the first point.
    QTest::newRow("NUL inside a line cuts it") << QByteArray("4.2 1.625\n300 ", 14) + QByteArray("\0"
                                                                                                 "0.512\n",
                                                                                                 7)
                                               << QVector<double>{4.2} << QVector<double>{1.625};
    QTest::newRow("other Unicode white space separates")
        << QString::fromUtf8("4.2\u00a01.625\n300\u20030.512\n").toUtf8() << twoX << twoY;
    QTest::newRow("order kept, nothing sorted")
        << QByteArray("300 0.512\n4.2 1.625\n300 0.512\n") << QVector<double>{300, 4.2, 300}
        << QVector<double>{0.512, 1.625, 0.512};
    // Empty input is not an error: both columns stay empty.
    QTest::newRow("empty file") << QByteArray() << QVector<double>() << QVector<double>();
}

void TestCalibrationTable::parse()
{
    QFETCH(QByteArray, file);
    QFETCH(QVector<double>, x);
    QFETCH(QVector<double>, y);

    QVector<double> parsedX;
    QVector<double> parsedY;
    parseCalibrationTable(file, parsedX, parsedY);
    QCOMPARE(parsedX, x);
    QCOMPARE(parsedY, y);
}

void TestCalibrationTable::parseAppendsToExistingTable()
{
    QVector<double> x{1};
    QVector<double> y{2};
    parseCalibrationTable("3 4\n", x, y);
    QCOMPARE(x, (QVector<double>{1, 3}));
    QCOMPARE(y, (QVector<double>{2, 4}));
}

void TestCalibrationTable::parseLogsEveryPoint()
{
    // The category is const to its users; only a test turns it on and off behind the rules' back.
    auto *category = const_cast<QLoggingCategory *>(&lcCalibration());
    const bool wasEnabled = category->isDebugEnabled();
    category->setEnabled(QtDebugMsg, true);
    // Both messages must appear or the test fails; the heading line "T V" logs nothing, and values
    // print with six decimals, so 5.12e-4 shows as 0.000512.
    QTest::ignoreMessage(QtDebugMsg, "calibration data: 4.200000, 1.625000");
    QTest::ignoreMessage(QtDebugMsg, "calibration data: 300.000000, 0.000512");
    QVector<double> x;
    QVector<double> y;
    parseCalibrationTable("4.2 1.625\nT V\n300 5.12e-4\n", x, y);
    // Restored before the check below, since a failing QCOMPARE returns at once and would leave
    // debug output on for later tests.
    category->setEnabled(QtDebugMsg, wasEnabled);
    QCOMPARE(x.size(), 2);
}

void TestCalibrationTable::problems_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("transposed");
    QTest::addColumn<QStringList>("expected");

    // A table may rise or fall; both are clean as long as every step goes the same way.
    QTest::newRow("rising, clean") << QByteArray("# DT-470\n\n4.2 1.625\n77 1.02\n300 0.512\n") << false
                                   << QStringList();
    QTest::newRow("falling, clean") << QByteArray("300 0.512\n77 1.02\n4.2 1.625\n") << false << QStringList();
    // A heading above the first point is no problem; a line of words below it is.
    QTest::newRow("skipped lines") << QByteArray("T V\n4.2 1.625\n1,5 0,9\n10\n10 1.2 extra\nT V\n300 0.512\n") << false
                                   << QStringList{"line 3 skipped: \"1,5\" is not a number",
                                                  "line 4 skipped: one field, not two numbers",
                                                  "line 5 skipped: more than two fields",
                                                  "line 6 skipped: \"T\" is not a number"};
    // The duplicate is reported on its own line and points back to the first line that had the
    // same temperature.
    QTest::newRow("duplicate temperature") << QByteArray("4.2 1.625\n300 0.512\n300 0.511\n") << false
                                           << QStringList{"line 3: temperature 300 K already on line 2"};
    // Each point is compared with the one just before it: 77 after 100 is reported, while 300
    // after 77 rises again and passes.
    QTest::newRow("out of order") << QByteArray("4.2 1.625\n100 0.9\n77 1.02\n300 0.512\n") << false
                                  << QStringList{
                                         "line 3: temperature 77 K after 100 K on line 2, where the table rises"};
    // Temperature is checked in the first column and voltage in the second, each against its own
    // line; zero counts as not positive.
    QTest::newRow("not positive") << QByteArray("-1 1.7\n4.2 1.625\n300 -0.5\n310 0\n") << false
                                  << QStringList{"line 1: temperature -1 K is not positive",
                                                 "line 3: voltage -0.5 V is not positive",
                                                 "line 4: voltage 0 V is not positive"};
    // After Transpose the second column is the temperature: 1.625 falling to 0.512 is a clean table.
    QTest::newRow("transposed") << QByteArray("4.2 1.625\n77 1.02\n300 0.512\n") << true << QStringList();
}

void TestCalibrationTable::problems()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, transposed);
    QFETCH(QStringList, expected);

    QVector<double> x;
    QVector<double> y;
    CalibrationFileReport report;
    parseCalibrationTable(file, x, y, &report);
    // The report must hold one line number per parsed point, since the problem messages cite lines
    // through it.
    QCOMPARE(report.pointLines.size(), x.size());
    // Swapping the columns models the Transpose choice; point order is unchanged, so the report's
    // line numbers still match.
    if (transposed)
        x.swap(y);
    QCOMPARE(calibrationTableProblems(x, y, report), expected);
}

void TestCalibrationTable::image_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVector<double>>("temperatures");
    QTest::addColumn<QVector<double>>("voltages");
    QTest::addColumn<QByteArray>("expected");

    // Every expected image starts with these four bytes, then a 32-bit point count, then a 16-byte
    // name field, then eight bytes per point.
    const QByteArray magic = QByteArray::fromHex("d441de05");
    const QByteArray customName = QByteArray::fromHex("437573746f6d00000000000000000000");
    QTest::newRow("single point") << QStringLiteral("Custom") << QVector<double>{4.2} << QVector<double>{1.625}
                                  << magic + QByteArray::fromHex("01000000") + customName +
                                         QByteArray::fromHex("68100000a8cb1800");
    QTest::newRow("empty table") << QStringLiteral("Custom") << QVector<double>() << QVector<double>()
                                 << magic + QByteArray::fromHex("00000000") + customName;
    // An empty name fills the whole 16-byte name field with zero bytes.
    QTest::newRow("empty name") << QString() << QVector<double>() << QVector<double>()
                                << magic + QByteArray(4, '\0') + QByteArray(16, '\0');
    // 77345 = 0x00012e21, 2000000 = 0x001e8480: truncated, not rounded.
    QTest::newRow("truncation toward zero")
        << QStringLiteral("Custom") << QVector<double>{77.3456} << QVector<double>{2.0000007}
        << magic + QByteArray::fromHex("01000000") + customName + QByteArray::fromHex("212e010080841e00");
    // -1.9999 mK truncates to -1, -0.0000019 V to -1 uV.
    QTest::newRow("negative values truncate toward zero")
        << QStringLiteral("Custom") << QVector<double>{-0.0019999} << QVector<double>{-0.0000019}
        << magic + QByteArray::fromHex("01000000") + customName + QByteArray::fromHex("ffffffffffffffff");
    QTest::newRow("two points in table order")
        << QStringLiteral("Custom") << QVector<double>{4.2, 300} << QVector<double>{1.625, 0.512}
        << magic + QByteArray::fromHex("02000000") + customName + QByteArray::fromHex("68100000a8cb1800") +
               QByteArray::fromHex("e093040000d00700");
    // Eight three-byte characters are 24 bytes; only the first 16 go into the name field, cutting the sixth.
    QTest::newRow("long name cut at 16 bytes")
        << QString::fromUtf8("\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac") << QVector<double>()
        << QVector<double>() << magic + QByteArray(4, '\0') + QByteArray::fromHex("e282ace282ace282ace282ace282ace2");
    QTest::newRow("values beyond 32 bits clamp")
        << QStringLiteral("Custom") << QVector<double>{1e300, -1e300}
        << QVector<double>{3000.0, std::numeric_limits<double>::quiet_NaN()}
        << magic + QByteArray::fromHex("02000000") + customName + QByteArray::fromHex("ffffff7fffffff7f") +
               QByteArray::fromHex("0000008000000000");
    // The point count follows the shorter column, and the extra temperature is left out of the
    // image.
    QTest::newRow("points beyond the shorter column are left out")
        << QStringLiteral("Custom") << QVector<double>{4.2, 300} << QVector<double>{1.625}
        << magic + QByteArray::fromHex("01000000") + customName + QByteArray::fromHex("68100000a8cb1800");
}

void TestCalibrationTable::image()
{
    QFETCH(QString, name);
    QFETCH(QVector<double>, temperatures);
    QFETCH(QVector<double>, voltages);
    QFETCH(QByteArray, expected);

    // Comparing hex strings makes a failure print readable bytes instead of raw binary.
    QCOMPARE(buildCalibrationImage(name, temperatures, voltages).toHex(), expected.toHex());
}

void TestCalibrationTable::imageLength_data()
{
    QTest::addColumn<int>("points");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    // A large table checks that the length and the count keep growing linearly with the number of
    // points.
    QTest::newRow("2048") << 2048;
}

void TestCalibrationTable::imageLength()
{
    QFETCH(int, points);
    // The values do not matter here, only how many there are.
    const QVector<double> values(points, 1.0);
    const QByteArray image = buildCalibrationImage(QStringLiteral("Custom"), values, values);
    // 24 header bytes plus 8 per point: 2048 points give 16408 bytes, and the count is read back
    // as a little-endian 32-bit integer at offset 4.
    QCOMPARE(image.size(), 24 + 8 * points);
    QCOMPARE(qFromLittleEndian<qint32>(image.constData() + 4), points);
}

QTEST_GUILESS_MAIN(TestCalibrationTable)
#include "tst_calibration_table.moc"
