// thermavik-record@.service as a file, since units cannot be started here: systemd-analyze verifies a copy
// that names the built tool and rates its sandbox, and the command its ExecStart= names runs as systemd would
// run it (after systemd's own "$$" and "%I"), with the unit's environment, against a real simulator and a real
// broker.
#include "cliprocess.h"
#include "mqttbroker.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

constexpr int stepTimeoutMs = 10000;
constexpr int analyzeTimeoutMs = 60000;
constexpr double exposureLimit = 2.0;
const QString systemdAnalyze = QStringLiteral("/usr/bin/systemd-analyze");
// The PATH systemd gives services.
const QString servicePath = QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
const QString instanceUnit = QStringLiteral("thermavik-record@dev-ttyUSB0.service");

// The values of a unit's Key= lines, in order.
QStringList unitValues(const QByteArray &unit, const QString &key)
{
    QStringList values;
    for (const QByteArray &line : unit.split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(key + QLatin1Char('=')))
            values << text.mid(key.size() + 1);
    }
    return values;
}

// Words as systemd splits a command line: at blanks, with '...' and "..." quoting.
QStringList commandWords(const QString &line)
{
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (const QChar c : line) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

// The variables of the unit's Environment= lines.
QProcessEnvironment unitEnvironment(const QByteArray &unit)
{
    QProcessEnvironment environment;
    for (const QString &assignment : commandWords(unitValues(unit, QStringLiteral("Environment")).join(' ')))
        environment.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    return environment;
}

CliResult runAnalyze(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(systemdAnalyze, arguments);
    return finishCli(process, analyzeTimeoutMs);
}

// A recording's data lines (without its header).
int recordedReadings(const QString &path)
{
    int count = 0;
    for (const QByteArray &line : readFile(path).split('\n')) {
        if (!line.trimmed().isEmpty() && !line.startsWith("\"Timestamp\""))
            ++count;
    }
    return count;
}

} // namespace

class TestServiceUnit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runsAsThePackagedUserInItsStateFolder();
    void verifiesWithTheBuiltTool();
    void sandboxRatesAtMostTwo();
    void recordsAsTheServiceRuns_data();
    void recordsAsTheServiceRuns();
    void onlyAUsageErrorStopsTheRestarts_data();
    void onlyAUsageErrorStopsTheRestarts();
    void waitsForAnUnpluggedAdapter();

private:
    // The unit's command for a port, after systemd's substitutions; empty when it uses others.
    QStringList serviceCommand(const QString &port) const;
    // The unit's own environment, with the folder moved into the test's and the given variables.
    QProcessEnvironment serviceEnvironment(const QMap<QString, QString> &variables) const;
    // A copy of the unit as an instance, with ExecStart= naming the built tool; its path.
    QString instanceCopy() const;
    QString path(const QString &name) const { return workDir->filePath(name); }

    QByteArray unit;
    std::unique_ptr<QTemporaryDir> workDir;
};

void TestServiceUnit::initTestCase()
{
    unit = readFile(QStringLiteral(THERMAVIK_SERVICE_UNIT));
    QVERIFY(unit.startsWith('#'));
    QCOMPARE(unitValues(unit, QStringLiteral("ExecStart")).size(), 1);
}

void TestServiceUnit::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void TestServiceUnit::cleanup()
{
    workDir.reset();
}

QStringList TestServiceUnit::serviceCommand(const QString &port) const
{
    QString line = unitValues(unit, QStringLiteral("ExecStart")).constFirst();
    // Only "$$" (a dollar for the shell) and the instance: nothing else of systemd's is emulated here.
    if (line.contains(QRegularExpression(QStringLiteral("(?<!\\$)\\$(?!\\$)|%[^I]"))))
        return QStringList();
    line.replace(QStringLiteral("$$"), QStringLiteral("$"));
    // The instance of a port as systemd-escape --path gives it, unescaped: the path without its first "/".
    line.replace(QStringLiteral("%I"), port.mid(1));
    return commandWords(line);
}

QProcessEnvironment TestServiceUnit::serviceEnvironment(const QMap<QString, QString> &variables) const
{
    QProcessEnvironment environment = unitEnvironment(unit);
    environment.insert(QStringLiteral("THERMAVIK_RECORD_DIR"), path(QStringLiteral("records")));
    // The tool as installed: found through the service's PATH.
    environment.insert(QStringLiteral("PATH"),
                       QFileInfo(QStringLiteral(THERMAVIK_INSTALLED_CLI_PATH)).absolutePath() + ':' + servicePath);
    for (auto variable = variables.cbegin(); variable != variables.cend(); ++variable)
        environment.insert(variable.key(), variable.value());
    return environment;
}

QString TestServiceUnit::instanceCopy() const
{
    QByteArray copy = unit;
    const QByteArray installed = "exec thermavik-cli ";
    if (copy.count(installed) != 1)
        return QString();
    copy.replace(installed, "exec " + QFile::encodeName(QStringLiteral(THERMAVIK_INSTALLED_CLI_PATH)) + ' ');
    const QString copyPath = path(instanceUnit);
    return writeFile(copyPath, copy) ? copyPath : QString();
}

void TestServiceUnit::runsAsThePackagedUserInItsStateFolder()
{
    const QStringList users = unitValues(unit, QStringLiteral("User"));
    QCOMPARE(users.size(), 1);
    const QByteArray sysusers = readFile(QStringLiteral(THERMAVIK_SYSUSERS));
    QVERIFY2(sysusers.contains("\nu " + users.first().toUtf8() + ' '), sysusers.constData());
    QVERIFY2(sysusers.contains("\nm " + users.first().toUtf8() + " dialout\n"), sysusers.constData());
    // The default folder is the one systemd makes writable for that user.
    const QStringList stateDirectories = unitValues(unit, QStringLiteral("StateDirectory"));
    QCOMPARE(stateDirectories.size(), 1);
    QCOMPARE(unitEnvironment(unit).value(QStringLiteral("THERMAVIK_RECORD_DIR")),
             "/var/lib/" + stateDirectories.first());
}

void TestServiceUnit::verifiesWithTheBuiltTool()
{
    if (!QFileInfo::exists(systemdAnalyze))
        QSKIP("systemd-analyze is not installed (Debian's package systemd has it)");
    const QString copy = instanceCopy();
    QVERIFY(!copy.isEmpty());
    // Documentation= names the manual page, which verify looks up.
    QVERIFY(QDir().mkpath(path(QStringLiteral("man/man1"))));
    QVERIFY(QFile::copy(QStringLiteral(THERMAVIK_CLI_MANUAL), path(QStringLiteral("man/man1/thermavik-cli.1"))));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MANPATH"), path(QStringLiteral("man")));
    const CliResult verify = runAnalyze({QStringLiteral("verify"), copy}, environment);
    QVERIFY2(verify.exitCode == 0 && verify.out.isEmpty() && verify.err.isEmpty(),
             (verify.out + verify.err).constData());
}

void TestServiceUnit::sandboxRatesAtMostTwo()
{
    if (!QFileInfo::exists(systemdAnalyze))
        QSKIP("systemd-analyze is not installed (Debian's package systemd has it)");
    const QString copy = instanceCopy();
    QVERIFY(!copy.isEmpty());
    const CliResult security = runAnalyze({QStringLiteral("security"), QStringLiteral("--offline=true"),
                                           QStringLiteral("--threshold=%1").arg(qRound(exposureLimit * 10)), copy},
                                          QProcessEnvironment::systemEnvironment());
    const QRegularExpressionMatch level =
        QRegularExpression(QStringLiteral("Overall exposure level for \\S+: (\\d+\\.\\d)"))
            .match(QString::fromUtf8(security.out));
    QVERIFY2(level.hasMatch(), (security.out + security.err).constData());
    qInfo("exposure %s", qPrintable(level.captured(1)));
    QVERIFY2(level.captured(1).toDouble() <= exposureLimit, security.out.constData());
    QCOMPARE(security.exitCode, 0);
}

void TestServiceUnit::recordsAsTheServiceRuns_data()
{
    QTest::addColumn<QString>("broker");
    QTest::newRow("no broker named") << QString();
    QTest::newRow("empty broker URL") << QStringLiteral("");
    QTest::newRow("broker") << QStringLiteral("lab");
}

void TestServiceUnit::recordsAsTheServiceRuns()
{
    QFETCH(QString, broker);
    SimulatorProcess simulator;
    QString error;
    QVERIFY2(
        simulator.start(path(QStringLiteral("trace.txt")), {QStringLiteral("--period"), QStringLiteral("100")}, &error),
        qPrintable(error));
    MqttBroker mqttBroker;
    MqttSubscriber subscriber;
    // A password the tool must not need when no broker is named.
    QMap<QString, QString> variables{{QStringLiteral("THERMAVIK_MQTT_PASSWORD"), QStringLiteral("change-me")}};
    if (!broker.isNull())
        variables.insert(QStringLiteral("THERMAVIK_MQTT_URL"), broker);
    if (!broker.isEmpty()) {
        // A password needs its user in the URL, as the shipped settings have it; the broker checks both.
        const QString user = QStringLiteral("thermavik");
        QVERIFY2(mqttBroker.requirePassword(user, variables.value(QStringLiteral("THERMAVIK_MQTT_PASSWORD")), &error),
                 qPrintable(error));
        QVERIFY2(mqttBroker.start(&error), qPrintable(error));
        QVERIFY2(subscriber.start(mqttBroker, broker + QStringLiteral("/#"), &error, user,
                                  variables.value(QStringLiteral("THERMAVIK_MQTT_PASSWORD"))),
                 qPrintable(error));
        variables.insert(
            QStringLiteral("THERMAVIK_MQTT_URL"),
            mqttBroker.url(broker).replace(QStringLiteral("mqtt://"), QStringLiteral("mqtt://%1@").arg(user)));
    }

    QProcess service;
    service.setProcessEnvironment(serviceEnvironment(variables));
    QStringList command = serviceCommand(simulator.portPath());
    QVERIFY(!command.isEmpty());
    service.start(command.takeFirst(), command);
    QVERIFY(service.waitForStarted());
    const QString file = path(QStringLiteral("records/SIM00001.csv"));
    QTRY_VERIFY_WITH_TIMEOUT(recordedReadings(file) >= 3, stepTimeoutMs);
    if (!broker.isEmpty())
        QVERIFY(subscriber.waitFor(broker + QStringLiteral("/SIM00001/temperature"), 3, stepTimeoutMs));
    // systemd stops a service with SIGTERM; the shell has made way for the tool.
    QCOMPARE(::kill(pid_t(service.processId()), SIGTERM), 0);
    const CliResult result = finishCli(service, stepTimeoutMs);
    QVERIFY2(result.exitCode == 0, result.err.constData());

    // The journal gets the result and no line per reading.
    const int readings = recordedReadings(file);
    QString expected = QStringLiteral("%1: %2 readings in %3").arg(simulator.portPath()).arg(readings).arg(file);
    if (!broker.isEmpty())
        expected += QStringLiteral(", %1 published").arg(readings);
    QCOMPARE(QString::fromUtf8(result.out), expected + QLatin1Char('\n'));
    QVERIFY2(!result.err.contains("--help"), result.err.constData());
}

void TestServiceUnit::onlyAUsageErrorStopsTheRestarts_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("portPresent");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("a format the tool does not know") << QStringLiteral("ods") << true << false;
    // An unplugged adapter is waited for (waitsForAnUnpluggedAdapter); a port that cannot be opened fails.
    QTest::newRow("a port that is no serial device") << QStringLiteral("csv") << false << true;
}

void TestServiceUnit::onlyAUsageErrorStopsTheRestarts()
{
    QFETCH(QString, format);
    QFETCH(bool, portPresent);
    QFETCH(bool, restarts);
    QCOMPARE(unitValues(unit, QStringLiteral("Restart")), QStringList{QStringLiteral("on-failure")});
    const QStringList pauses = unitValues(unit, QStringLiteral("RestartSec"));
    QVERIFY(pauses.size() == 1 && pauses.first().toInt() > 0);
    QList<int> preventing;
    for (const QString &statuses : unitValues(unit, QStringLiteral("RestartPreventExitStatus"))) {
        for (const QString &status : statuses.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            preventing << status.toInt();
    }

    SimulatorProcess simulator;
    QString error;
    QVERIFY2(simulator.start(path(QStringLiteral("trace.txt")), {}, &error), qPrintable(error));
    QProcess service;
    service.setProcessEnvironment(serviceEnvironment({{QStringLiteral("THERMAVIK_RECORD_FORMAT"), format}}));
    const QString plainFile = path(QStringLiteral("ttyUSB9"));
    QVERIFY(writeFile(plainFile, QByteArray()));
    QStringList command = serviceCommand(portPresent ? simulator.portPath() : plainFile);
    QVERIFY(!command.isEmpty());
    service.start(command.takeFirst(), command);
    const CliResult result = finishCli(service, stepTimeoutMs);
    QVERIFY2(result.exitCode > 0, result.err.constData());
    // On failure systemd restarts the unit, unless the exit status is one that prevents it.
    QCOMPARE(!preventing.contains(result.exitCode), restarts);
}

// The instance names the adapter's by-id link, which is not there (unplugged, or not yet enumerated at boot): the
// service waits instead of failing, and records once the instrument appears behind the link.
void TestServiceUnit::waitsForAnUnpluggedAdapter()
{
    const QString link = path(QStringLiteral("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"));
    QProcess service;
    service.setProcessEnvironment(serviceEnvironment({}));
    QStringList command = serviceCommand(link);
    QVERIFY(!command.isEmpty());
    service.start(command.takeFirst(), command);
    QVERIFY(service.waitForStarted());
    QByteArray err;
    QVERIFY(QTest::qWaitFor(
        [&] {
            err += service.readAllStandardError();
            return err.contains("waiting for it to appear") || service.state() == QProcess::NotRunning;
        },
        stepTimeoutMs));
    QVERIFY2(service.state() == QProcess::Running, err.constData());
    SimulatorProcess simulator;
    QString error;
    QVERIFY2(simulator.start(path(QStringLiteral("trace.txt")),
                             {QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--link"), link},
                             &error),
             qPrintable(error));
    const QString file = path(QStringLiteral("records/SIM00001.csv"));
    QTRY_VERIFY_WITH_TIMEOUT(recordedReadings(file) >= 3, stepTimeoutMs);
    QCOMPARE(::kill(pid_t(service.processId()), SIGTERM), 0);
    const CliResult result = finishCli(service, stepTimeoutMs);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QVERIFY2(result.out.startsWith(link.toUtf8() + ": "), result.out.constData());
}

QTEST_GUILESS_MAIN(TestServiceUnit)
#include "tst_service_unit.moc"
