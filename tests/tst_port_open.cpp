// Opening a port that cannot be the instrument's, in the window and in thermavik-cli alike: a device that is no
// serial port is named as such before anything opens it, and a port that another program holds names that program
// whether it was asked for by its path or through a link, and whichever name the holder used.
#include "cliprocess.h"
#include "device-serial.h"
#include "mainwindow.h"
#include "simulatorprocess.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int stepTimeoutMs = 20000;

// What the tool wrote on standard error, without the time stamp a line carries when it is no terminal.
QString errorText(const CliResult &result)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "),
                                          QRegularExpression::MultilineOption);
    return QString::fromUtf8(result.err).remove(stamp);
}

} // namespace

class TestPortOpen : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void noSerialDeviceSaysSo_data();
    void noSerialDeviceSaysSo();
    void inUseNamesTheHolderWhateverTheName_data();
    void inUseNamesTheHolderWhateverTheName();

private:
    QString path(const QString &name) const { return workDir->filePath(name); }
    // The window's status after Open on portName, and whether it stayed closed.
    QString windowOpens(const QString &portName, bool *stayedClosed);

    std::unique_ptr<QTemporaryDir> workDir;
};

void TestPortOpen::init()
{
    isolateSettings();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void TestPortOpen::cleanup()
{
    workDir.reset();
}

QString TestPortOpen::windowOpens(const QString &portName, bool *stayedClosed)
{
    MainWindow window;
    window.show();
    selectPort(window, portName);
    QTest::mouseClick(window.ui->serialPortOpenButton, Qt::LeftButton);
    *stayedClosed = !window.device && window.ui->serialPortOpenButton->isEnabled();
    return window.ui->statusBar->currentMessage();
}

void TestPortOpen::noSerialDeviceSaysSo_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("/dev/null") << QStringLiteral("/dev/null");
    QTest::newRow("a link to /dev/null") << QStringLiteral("null-link");
    QTest::newRow("a file") << QStringLiteral("readings.csv");
    QTest::newRow("a folder") << QStringLiteral("folder");
}

void TestPortOpen::noSerialDeviceSaysSo()
{
    QFETCH(QString, port);
    if (port == QLatin1String("null-link"))
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), path(port)));
    else if (port == QLatin1String("readings.csv"))
        QVERIFY(writeFile(path(port), "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n"));
    else if (port == QLatin1String("folder"))
        QVERIFY(QDir(workDir->path()).mkdir(port));
    if (!port.startsWith(QLatin1Char('/')))
        port = path(port);
    const QByteArray before = readFile(port);
    const QString reason = QStringLiteral("it is no serial device");

    Device device;
    QVERIFY(!device.openPort(port));
    QCOMPARE(device.errorString(), reason);

    const CliResult result = runCli({QStringLiteral("info"), port});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(errorText(result), QStringLiteral("thermavik-cli: %1: cannot open the port: %2\n").arg(port, reason));

    bool stayedClosed = false;
    QCOMPARE(windowOpens(port, &stayedClosed), QStringLiteral("Cannot open %1: %2").arg(port, reason));
    QVERIFY(stayedClosed);
    // A file taken for a port is left as it was.
    QCOMPARE(readFile(port), before);
}

void TestPortOpen::inUseNamesTheHolderWhateverTheName_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("asked");
    QTest::newRow("held by its path, asked for through a link") << "terminal"
                                                                << "link-a";
    QTest::newRow("held through a link, asked for by its path") << "link-a"
                                                                << "terminal";
    QTest::newRow("held through one link, asked for through another") << "link-a"
                                                                      << "link-b";
}

// The holder is another thermavik-cli, recording; the lock it took is the device's, and so is the one looked for.
void TestPortOpen::inUseNamesTheHolderWhateverTheName()
{
    QFETCH(QString, held);
    QFETCH(QString, asked);
    SimulatorProcess unit;
    QString error;
    QVERIFY2(unit.start(path(QStringLiteral("trace.txt")), {QStringLiteral("--period"), QStringLiteral("100")}, &error),
             qPrintable(error));
    QVERIFY(QFile::link(unit.portPath(), path(QStringLiteral("link-a"))));
    QVERIFY(QFile::link(unit.portPath(), path(QStringLiteral("link-b"))));
    const auto name = [&](const QString &which) {
        return which == QLatin1String("terminal") ? unit.portPath() : path(which);
    };
    const std::unique_ptr<QProcess> holder =
        startCli({QStringLiteral("record"), name(held), QStringLiteral("--output"), path(QStringLiteral("held.csv"))});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path(QStringLiteral("held.csv"))).size() > 0, stepTimeoutMs);
    const QString reason = QStringLiteral("it is in use by another program (%1, process %2)")
                               .arg(QFileInfo(QStringLiteral(THERMAVIK_CLI_PATH)).fileName())
                               .arg(holder->processId());

    const CliResult result = runCli({QStringLiteral("info"), name(asked)});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(errorText(result),
             QStringLiteral("thermavik-cli: %1: cannot open the port: %2\n").arg(name(asked), reason));
    bool stayedClosed = false;
    QCOMPARE(windowOpens(name(asked), &stayedClosed), QStringLiteral("Cannot open %1: %2").arg(name(asked), reason));
    QVERIFY(stayedClosed);
    // Only the holder asked the instrument who it is.
    QCOMPARE(unit.received().count(QStringLiteral("*idn?")), 1);

    QCOMPARE(::kill(pid_t(holder->processId()), SIGINT), 0);
    QCOMPARE(finishCli(*holder, stepTimeoutMs).exitCode, 0);
}

QTEST_MAIN(TestPortOpen)
#include "tst_port_open.moc"
