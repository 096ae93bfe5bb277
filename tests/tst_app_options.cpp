// thermavik --help and --version answer and exit without opening the window: the program runs as a process, and
// ends by itself with its answer on standard output, also where no platform plugin for a window could be loaded.
// --port selects a simulator's port in the window's list and opens nothing, as the simulator's trace shows.
#include "childprocess.h"
#include "simulatorprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int runTimeoutMs = 20000;

// The program's environment: the platform given, and a home and settings store of the test's own.
QProcessEnvironment programEnvironment(const QString &platform, const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    environment.insert(QStringLiteral("HOME"), home);
    return environment;
}

// Starts the program and waits for it to end by itself; false, with the program killed, when it did not.
bool runsToItsEnd(ChildProcess &program, const QStringList &arguments)
{
    program.start(QStringLiteral(THERMAVIK_APP_PATH), arguments);
    if (program.waitForFinished(runTimeoutMs))
        return true;
    program.kill();
    program.waitForFinished();
    return false;
}

} // namespace

class TestAppOptions : public QObject
{
    Q_OBJECT

private slots:
    void answersAndExits_data();
    void answersAndExits();
    void portNeedsAName_data();
    void portNeedsAName();
    void selectsTheNamedPortAndOpensNothing_data();
    void selectsTheNamedPortAndOpensNothing();
};

void TestAppOptions::answersAndExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("answer");
    const QString help =
        QStringLiteral("\\AUsage: thermavik \\[options\\] \\[Qt options\\]\\n.*\\n  -h, --help .*\\n  -v, "
                       "--version .*\\n.*-platform NAME.*\\z");
    const QString version = QStringLiteral("\\Athermavik \\d+\\.\\d+\\ntrusts firmware images signed with key "
                                           "[0-9a-f]{16}\\n\\z");
    QTest::newRow("--help") << QStringList{"--help"} << "offscreen" << help;
    QTest::newRow("-h") << QStringList{"-h"} << "offscreen" << help;
    QTest::newRow("--version") << QStringList{"--version"} << "offscreen" << version;
    QTest::newRow("-v after a Qt option") << QStringList{"-style", "fusion", "-v"} << "offscreen" << version;
    // A window would need the platform plugin, and without one the program would abort.
    QTest::newRow("--help, no platform plugin") << QStringList{"--help"} << "no-such-platform" << help;
}

void TestAppOptions::answersAndExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(QString, answer);
    // A window would read and write the settings store: none may appear.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    ChildProcess program;
    program.setProcessEnvironment(programEnvironment(platform, home.path()));
    QVERIFY2(runsToItsEnd(program, arguments), "the program did not end by itself: it opened its window");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    QVERIFY2(QRegularExpression(answer, QRegularExpression::DotMatchesEverythingOption).match(out).hasMatch(),
             qPrintable(out));
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestAppOptions::portNeedsAName_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--port last") << QStringList{"--port"};
    QTest::newRow("--port=") << QStringList{"--port="};
    QTest::newRow("--port with an empty name") << QStringList{"--port", "", "-style", "fusion"};
}

void TestAppOptions::portNeedsAName()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    ChildProcess program;
    program.setProcessEnvironment(programEnvironment(QStringLiteral("offscreen"), home.path()));
    QVERIFY2(runsToItsEnd(program, arguments), "the program did not end by itself: it opened its window");
    QCOMPARE(program.exitCode(), 2);
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    QCOMPARE(program.readAllStandardError(),
             QByteArray("thermavik: --port needs the name of a port\nTry thermavik --help.\n"));
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestAppOptions::selectsTheNamedPortAndOpensNothing_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("listed");
    QTest::newRow("--port PATH") << QStringLiteral("separate") << true;
    QTest::newRow("--port=PATH") << QStringLiteral("joined") << true;
    QTest::newRow("a path relative to the working folder") << QStringLiteral("relative") << true;
    // A name the list does not show is added to it as an absolute path, as it is then opened and remembered.
    QTest::newRow("a link of the user's own, relative") << QStringLiteral("link") << false;
}

void TestAppOptions::selectsTheNamedPortAndOpensNothing()
{
    QFETCH(QString, form);
    QFETCH(bool, listed);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    SimulatorSet simulators;
    simulators.setFolder(folder.path());
    SimulatorProcess *remembered = simulators.start({});
    SimulatorProcess *named = simulators.start({});
    QVERIFY(remembered && named);
    const QString home = folder.filePath(QStringLiteral("home"));
    {
        // The port opened last time, which --port overrides.
        QSettings stored(home + QStringLiteral("/TALVO/thermavik.conf"), QSettings::IniFormat);
        stored.setValue(QStringLiteral("serial/port-name"), remembered->portPath());
    }
    const QString link = folder.filePath(QStringLiteral("port-link"));
    QVERIFY(QFile::link(named->portPath(), link));

    QStringList arguments = {QStringLiteral("--port"), named->portPath()};
    QString workingFolder = folder.path();
    if (form == QLatin1String("joined")) {
        arguments = QStringList{QStringLiteral("--port=") + named->portPath()};
    } else if (form == QLatin1String("relative")) {
        workingFolder = QStringLiteral("/dev");
        arguments = QStringList{QStringLiteral("--port"), QDir(workingFolder).relativeFilePath(named->portPath())};
    } else if (form == QLatin1String("link")) {
        arguments = QStringList{QStringLiteral("--port"), QStringLiteral("./port-link")};
    }
    const QString expectedText =
        listed ? named->portPath() + QStringLiteral(" (Simulated instrument, serial number SIM00002)") : link;

    QProcessEnvironment environment = programEnvironment(QStringLiteral("offscreen"), home);
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("thermavik.window.debug=true"));
    ChildProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(workingFolder);
    program.start(QStringLiteral(THERMAVIK_APP_PATH), arguments);
    QVERIFY(program.waitForStarted());
    QByteArray log;
    const QByteArray selected = "Port selected: \"" + expectedText.toUtf8() + "\"";
    const bool shown = QTest::qWaitFor(
        [&] {
            log += program.readAllStandardError();
            return log.contains(selected) || program.state() == QProcess::NotRunning;
        },
        runTimeoutMs);
    // What the program holds open, read from the system while it runs on after the selection.
    QStringList openFiles;
    const QString descriptors = QStringLiteral("/proc/%1/fd").arg(program.processId());
    for (const QFileInfo &descriptor : QDir(descriptors).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        openFiles << descriptor.symLinkTarget();
    program.terminate();
    program.waitForFinished();
    QVERIFY2(shown && log.contains(selected), log.constData());
    QVERIFY(!openFiles.isEmpty());
    QVERIFY2(!openFiles.contains(remembered->portPath()) && !openFiles.contains(named->portPath()),
             qPrintable(openFiles.join(QLatin1Char(' '))));
    for (SimulatorProcess *simulator : {remembered, named}) {
        QCOMPARE(simulator->received(), QStringList());
        QVERIFY(!simulator->traceHas(QStringLiteral("# peer opened the port")));
    }
}

QTEST_GUILESS_MAIN(TestAppOptions)
#include "tst_app_options.moc"
