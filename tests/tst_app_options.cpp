// thermavik --help and --version answer and exit without opening the window: the program runs as a process, and
// ends by itself with its answer on standard output, also where no platform plugin for a window could be loaded.
#include "childprocess.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int runTimeoutMs = 20000;

} // namespace

class TestAppOptions : public QObject
{
    Q_OBJECT

private slots:
    void answersAndExits_data();
    void answersAndExits();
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("HOME"), home.path());
    ChildProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(THERMAVIK_APP_PATH), arguments);
    QVERIFY(program.waitForStarted());
    const bool ended = program.waitForFinished(runTimeoutMs);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY2(ended, "the program did not end by itself: it opened its window");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    QVERIFY2(QRegularExpression(answer, QRegularExpression::DotMatchesEverythingOption).match(out).hasMatch(),
             qPrintable(out));
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(TestAppOptions)
#include "tst_app_options.moc"
