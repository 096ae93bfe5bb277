// What a test starts ends with it: a test program that dies (on a sanitizer finding, or killed by a time-out)
// leaves no simulator, broker or tool running. A child copy of this program starts them and is killed.
#include "childprocess.h"
#include "cliprocess.h"
#include "mqttbroker.h"
#include "simulated-ports.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

constexpr int endTimeoutMs = 10000;
const char startAndWaitOption[] = "--start-and-wait";

// The state letter and parent of a process from /proc; an empty state when there is no such process.
struct ProcessStatus
{
    char state = 0;
    qint64 parent = 0;
};

ProcessStatus processStatus(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the state follows the last ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (!stat.startsWith(QByteArray::number(pid) + " (") || fields.size() < 2)
        return {};
    return {fields.at(0).at(0), fields.at(1).toLongLong()};
}

// A zombie has ended too: its parent is gone, and whoever inherits it may not reap it at once.
bool running(qint64 pid)
{
    const char state = processStatus(pid).state;
    return state != 0 && state != 'Z' && state != 'X';
}

// The child's part: starts what the row names, prints their process ids, one per line, and waits to be killed.
int startAndWait(const QString &what, const QString &dir)
{
    QString error;
    QList<qint64> pids;
    auto simulator = std::make_unique<SimulatorProcess>();
    auto broker = std::make_unique<MqttBroker>();
    std::unique_ptr<QProcess> tool;
    if (what != QLatin1String("broker")) {
        if (!simulator->start(QDir(dir).filePath(QStringLiteral("trace.txt")), {}, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        pids << simulator->process().processId();
    }
    if (what == QLatin1String("tool")) {
        tool = startCli({QStringLiteral("record"), simulator->portPath(), QStringLiteral("--output"),
                         QDir(dir).filePath(QStringLiteral("readings.csv"))});
        pids << tool->processId();
    }
    if (what == QLatin1String("broker")) {
        if (!broker->start(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        pids << broker->processId();
    }
    for (const qint64 pid : pids)
        std::printf("%lld\n", pid);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

class TestChildProcesses : public QObject
{
    Q_OBJECT

private slots:
    void endWithTheTestThatStartedThem_data();
    void endWithTheTestThatStartedThem();
};

void TestChildProcesses::endWithTheTestThatStartedThem_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("count");
    QTest::newRow("simulator") << "simulator" << 1;
    QTest::newRow("broker") << "broker" << 1;
    QTest::newRow("tool recording from a simulator") << "tool" << 2;
}

void TestChildProcesses::endWithTheTestThatStartedThem()
{
    QFETCH(QString, what);
    QFETCH(int, count);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ChildProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(startAndWaitOption), what, dir.path()});
    QVERIFY(child.waitForStarted());
    QByteArray out;
    QVERIFY(QTest::qWaitFor(
        [&] {
            out += child.readAllStandardOutput();
            return out.count('\n') >= count || child.state() == QProcess::NotRunning;
        },
        endTimeoutMs));
    QList<qint64> pids;
    for (const QByteArray &line : out.trimmed().split('\n'))
        pids << line.toLongLong();
    QCOMPARE(pids.size(), count);
    for (const qint64 pid : pids) {
        QVERIFY2(running(pid), qPrintable(QString::number(pid)));
        QCOMPARE(processStatus(pid).parent, child.processId());
    }

    QCOMPARE(::kill(pid_t(child.processId()), SIGKILL), 0);
    QVERIFY(child.waitForFinished(endTimeoutMs));
    for (const qint64 pid : pids)
        QVERIFY2(QTest::qWaitFor([pid] { return !running(pid); }, endTimeoutMs), qPrintable(QString::number(pid)));
    if (what == QLatin1String("broker"))
        return;
    // Ended as when stopped, not cut off: the simulator noted the signal and withdrew its announcement.
    QVERIFY(readFile(dir.filePath(QStringLiteral("trace.txt"))).contains("# stopped by signal 15\n"));
    QVERIFY(!QFile::exists(QDir(simulatorAnnouncementDir()).filePath(QString::number(pids.first()))));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], startAndWaitOption) == 0)
        return startAndWait(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestChildProcesses test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_child_processes.moc"
