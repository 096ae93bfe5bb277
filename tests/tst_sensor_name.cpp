// The custom sensor's name: the form's field, the window's default and the tool's --name hold to the one
// default and length limit.
#include "calibration-table.h"
#include "cliprocess.h"
#include "mainwindow.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"

#include <QTemporaryDir>
#include <QtTest>

class TestSensorName : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }
    void windowTakesTheSharedNameAndLimit();
    void toolTakesTheSharedLimit_data();
    void toolTakesTheSharedLimit();
};

void TestSensorName::windowTakesTheSharedNameAndLimit()
{
    // The form is fixed and keeps its own limit; it must be the one the tool checks.
    QMainWindow plain;
    Ui_MainWindow form;
    form.setupUi(&plain);
    QCOMPARE(form.sensorNameEdit->maxLength(), SensorName::maxLength);

    MainWindow window;
    QCOMPARE(window.ui->sensorNameEdit->text(), QString(SensorName::defaultName));
}

void TestSensorName::toolTakesTheSharedLimit_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("at the limit") << SensorName::maxLength << true;
    QTest::newRow("one more") << SensorName::maxLength + 1 << false;
}

void TestSensorName::toolTakesTheSharedLimit()
{
    QFETCH(int, length);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A table without points is refused after the name was checked, so nothing is ever sent.
    const QString table = dir.filePath(QStringLiteral("empty.cal"));
    QVERIFY(writeFile(table, "no points\n"));
    const QString name(length, QLatin1Char('N'));
    const CliResult result = runCli(
        {QStringLiteral("upload-table"), QStringLiteral("/dev/null/none"), table, QStringLiteral("--name"), name});
    QCOMPARE(result.exitCode, 2);
    const QByteArray tooLong = QStringLiteral("longer than %1 characters").arg(SensorName::maxLength).toUtf8();
    QCOMPARE(result.err.contains(tooLong), !accepted);
    QCOMPARE(result.err.contains("holds no calibration points"), accepted);

    const CliResult help = runCli({QStringLiteral("upload-table"), QStringLiteral("--help")});
    QVERIFY2(help.out.simplified().contains(QStringLiteral("at most %1 characters (default %2)")
                                                .arg(SensorName::maxLength)
                                                .arg(SensorName::defaultName)
                                                .toUtf8()),
             help.out.constData());
}

QTEST_MAIN(TestSensorName)

#include "tst_sensor_name.moc"
