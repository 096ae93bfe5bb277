// The recording session that the window and the tool share: real files read back independently, a real
// failed write and its recovery, the workbook built on a worker thread, and the tool recording several
// simulators while one instrument's large workbook is built, checked against what the instruments sent.
#include "cliprocess.h"
#include "logcapture.h"
#include "recording-session.h"
#include "recording-workbook.h"
#include "simulatorprocess.h"
#include "statuscompare.h"
#include "testfiles.h"
#include "testsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int buildTimeoutMs = 120000;
constexpr int pythonTimeoutMs = 180000;

// Prints every row of the active sheet as "type:value" cells.
const char readRowsScript[] = R"(
import json, sys, openpyxl
sheet = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps([[c.data_type + ':' + str(c.value) for c in row] for row in sheet.iter_rows()]))
)";

const char stampPattern[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}";

struct FileLine
{
    QString stamp;
    double seconds = 0.0;
    QString kelvin;
};

// The data lines of a recording, read with a pattern of the format rather than the program's parser; a line
// that does not match ends the list early, which the callers' counts catch.
QVector<FileLine> fileLines(const QString &path, bool csv, bool header)
{
    const QString text = QString::fromUtf8(readFile(path));
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QString expectedHeader = csv ? QStringLiteral("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"")
                                       : QStringLiteral("Timestamp\tSeconds since start\tTemperature, K");
    if (header && (lines.isEmpty() || lines.takeFirst() != expectedHeader))
        return {};
    const QRegularExpression pattern(
        csv ? QStringLiteral("\\A\"(%1)\";\\s*(\\d+\\.\\d{3});\\s*(\\d+\\.\\d{3})\\z").arg(stampPattern)
            : QStringLiteral("\\A(%1)\\t\\s*(\\d+\\.\\d{3})\\t\\s*(\\d+\\.\\d{3})\\z").arg(stampPattern));
    QVector<FileLine> result;
    for (const QString &line : qAsConst(lines)) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (!match.hasMatch())
            break;
        result.append({match.captured(1), match.captured(2).toDouble(), match.captured(3)});
    }
    return result;
}

// Sets the largest file this process may write, as a full disk would; SIGXFSZ is ignored meanwhile, so a
// write past it fails with EFBIG.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &original);
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = original;
        small.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &original);
        std::signal(SIGXFSZ, oldHandler);
    }
    bool isActive() const { return active; }

private:
    rlimit original{};
    void (*oldHandler)(int) = nullptr;
    bool active = false;
};

// The simulator's temperature follows start * exp(-t / timeConstant) from its own start, so a reading tells
// the instant the instrument took it.
constexpr double simulatedStart = 300.0;
constexpr double simulatedTimeConstant = 300.0;

double simulatorSeconds(double kelvin)
{
    return -simulatedTimeConstant * std::log(kelvin / simulatedStart);
}

// A running recording keeps one descriptor of its file for the lock that keeps other recorders out, also the
// window's, which opens the file for each reading.
constexpr int lockDescriptors = 1;

// How many of this process's file descriptors are open on path.
int openDescriptors(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System))
        count += QFileInfo(fds.filePath(fd)).symLinkTarget() == target;
    return count;
}

// A pool of one thread that a waiting task holds until open() is called: a sync handed to the pool meanwhile
// is running, from its session's view, for as long as the test wants. Sessions that use it are declared
// before it, so that it opens and finishes their syncs before they go.
class GatedPool
{
public:
    GatedPool()
    {
        pool.setMaxThreadCount(1);
        pool.start([this] { gate.acquire(); });
    }
    ~GatedPool() { open(); }
    QThreadPool *get() { return &pool; }
    void open()
    {
        if (!opened.exchange(true))
            gate.release();
    }

private:
    QSemaphore gate;
    std::atomic<bool> opened{false};
    // Last, so that it is waited for first.
    QThreadPool pool;
};

// Waits until the thread sleeps (its state in /proc is "S"), as one blocked on a semaphore does. Read with
// plain system calls, so that the waiting takes no lock the other thread might want.
bool waitUntilSleeping(pid_t thread, int timeoutMs = 10000)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(thread));
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        char stat[512] = {};
        const int fd = ::open(path, O_RDONLY);
        const ssize_t length = fd >= 0 ? ::read(fd, stat, sizeof stat - 1) : -1;
        if (fd >= 0)
            ::close(fd);
        // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
        const char *end = length > 0 ? std::strrchr(stat, ')') : nullptr;
        if (end && end[1] == ' ' && end[2] == 'S')
            return true;
        QThread::usleep(100);
    }
    return false;
}

constexpr int readingsBeforeHeldSync = 3;
constexpr int readingsDuringHeldSync = 2;

// Starts a kept-open recording to path whose syncs go to pool, and holds its first sync there, with
// readingsBeforeHeldSync readings written before it began and readingsDuringHeldSync after. When syncFails,
// path leads to the null device, where writes pass and syncs fail (EINVAL) as on a failing disk.
bool holdFirstSync(RecordingSession *session, GatedPool *pool, const QString &path, bool syncFails)
{
    if (syncFails && !QFile::link(QStringLiteral("/dev/null"), path))
        return false;
    session->setFileHandling(RecordingSession::FileHandling::KeptOpen);
    session->setSyncPool(pool->get());
    if (!session->start(path))
        return false;
    for (int i = 0; i < readingsBeforeHeldSync; ++i) {
        if (!session->append(300.0 - i).written)
            return false;
    }
    // The timer starts the sync a second after the start.
    if (!QTest::qWaitFor([session] { return session->isSyncing(); }, 5000))
        return false;
    for (int i = 0; i < readingsDuringHeldSync; ++i) {
        if (!session->append(200.0 - i).written)
            return false;
    }
    return session->syncCount() == 0;
}

} // namespace

class TestRecordingSession : public QObject
{
    Q_OBJECT

private slots:
    void recordsToRealFiles_data();
    void recordsToRealFiles();
    void writeFailureIsToldOnceThenItsRecovery_data();
    void writeFailureIsToldOnceThenItsRecovery();
    void lastingFailureIsToldAgainAndCounted();
    void workbookIsRebuiltOnlyFromItsOwnTmp();
    void countsTheReadingsAFileHolds();
    void syncsAtMostOnceASecond_data();
    void syncsAtMostOnceASecond();
    void syncFailureOnThePoolLosesWhatItCovered_data();
    void syncFailureOnThePoolLosesWhatItCovered();
    void stopWaitsForARunningSync_data();
    void stopWaitsForARunningSync();
    void writeFailureWhileASyncRuns();
    void syncsOfManySessionsLeaveTheLoop();
    void buildsWorkbookOnAWorkerThread();
    void poolBoundsBuildsAtOnce();
    void endingTheSessionFinishesItsBuild();
    void toolKeepsRecordingWhileAWorkbookIsBuilt();
    void toolFailsWhenAWorkbookCannotBeSaved();
    void movesBetweenItsStates_data();
    void movesBetweenItsStates();
};

void TestRecordingSession::recordsToRealFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("CSV") << "log.csv";
    QTest::newRow("tab-separated") << "log.dat";
    QTest::newRow("workbook") << "log.xlsx";
}

// Two runs under one name: one header, each run's seconds from its own start on the caller's clock.
void TestRecordingSession::recordsToRealFiles()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    const bool workbook = name.endsWith(QLatin1String(".xlsx"));
    const bool csv = name.endsWith(QLatin1String(".csv"));
    QElapsedTimer clock;
    RecordingSession session(&clock);
    QSignalSpy finished(&session, &RecordingSession::buildFinished);

    QVERIFY(session.start(path));
    QVERIFY(clock.isValid());
    QVERIFY(!QFileInfo::exists(session.filePath()));
    QCOMPARE(session.filePath(), workbook ? path + QStringLiteral(".tmp") : path);
    const RecordingSession::Reading first = session.append(293.15);
    QVERIFY(first.written);
    QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= 200; }));
    const RecordingSession::Reading second = session.append(1234.5678);
    QVERIFY(second.secondsSinceStart >= 0.2 && second.secondsSinceStart <= clock.elapsed() / 1000.0);
    QCOMPARE(session.stop(), workbook);
    QVERIFY(!session.isRecording());
    if (workbook)
        QVERIFY(finished.wait(buildTimeoutMs));

    QVERIFY(session.start(path));
    const RecordingSession::Reading third = session.append(4.2);
    QVERIFY(third.secondsSinceStart < second.secondsSinceStart);
    QCOMPARE(session.stop(), workbook);
    if (workbook) {
        QVERIFY(finished.wait(buildTimeoutMs));
        QCOMPARE(session.buildResult(), WorkbookResult::Written);
    }

    const QVector<FileLine> lines = fileLines(session.filePath(), csv, !workbook);
    QCOMPARE(lines.size(), 3);
    const QStringList kelvins{"293.150", "1234.568", "4.200"};
    const QVector<RecordingSession::Reading> taken{first, second, third};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(lines.at(i).kelvin, kelvins.at(i));
        QCOMPARE(lines.at(i).stamp, taken.at(i).stamp.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
        QVERIFY(qAbs(lines.at(i).seconds - taken.at(i).secondsSinceStart) < 0.0006);
    }
    if (!workbook)
        return;
    const QJsonArray rows = runPythonJson(readRowsScript, {path}, pythonTimeoutMs).array();
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows.at(0).toArray(), (QJsonArray{"s:Timestamp", "s:Seconds since start", "s:Temperature, K"}));
    for (int i = 0; i < 3; ++i) {
        const QJsonArray row = rows.at(i + 1).toArray();
        QCOMPARE(row.at(0).toString(), QStringLiteral("s:") + lines.at(i).stamp);
        QCOMPARE(row.at(1).toString().mid(2).toDouble(), lines.at(i).seconds);
        QCOMPARE(row.at(2).toString().mid(2).toDouble(), lines.at(i).kelvin.toDouble());
    }
}

void TestRecordingSession::writeFailureIsToldOnceThenItsRecovery_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("diskFull");
    QTest::newRow("disk full, CSV") << "log.csv" << true;
    QTest::newRow("disk full, workbook") << "log.xlsx" << true;
    QTest::newRow("missing folder") << "later/log.dat" << false;
}

void TestRecordingSession::writeFailureIsToldOnceThenItsRecovery()
{
    QFETCH(QString, name);
    QFETCH(bool, diskFull);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    if (!diskFull)
        QVERIFY(QDir(dir.path()).mkpath(QFileInfo(name).path()));
    RecordingSession session;
    QSignalSpy failed(&session, &RecordingSession::writeFailed);
    QSignalSpy resumed(&session, &RecordingSession::writeResumed);
    QVERIFY(session.start(path));
    QVERIFY(session.append(10.0).written);
    const QByteArray before = readFile(session.filePath());

    {
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull) {
            // Room for a few more bytes, not for a line.
            limit = std::make_unique<FileSizeLimit>(rlim_t(before.size() + 5));
            QVERIFY(limit->isActive());
        } else {
            QVERIFY(QDir(QFileInfo(session.filePath()).path()).removeRecursively());
        }
        QVERIFY(!session.append(11.0).written);
        QVERIFY(!session.append(12.0).written);
    }
    QCOMPARE(failed.size(), 1);
    const QString error = failed.at(0).at(0).toString();
    QVERIFY2(error.startsWith(diskFull ? QStringLiteral("Cannot write ") : QStringLiteral("Cannot open ")) &&
                 error.contains(session.filePath()),
             qPrintable(error));
    QVERIFY(!session.writeStatus());
    QCOMPARE(session.writeStatus().text(), error);
    QVERIFY(resumed.isEmpty());
    if (diskFull)
        QCOMPARE(readFile(session.filePath()), before);

    if (!diskFull)
        QVERIFY(QDir().mkpath(QFileInfo(session.filePath()).path()));
    QVERIFY(session.append(13.0).written);
    QVERIFY(session.append(14.0).written);
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(resumed.at(0).at(0).toString(), RecordingSession::writeResumedText(session.filePath()));
    QVERIFY(resumed.at(0).at(0).toString().contains(session.filePath()));
    QVERIFY(session.writeStatus());
    QCOMPARE(failed.size(), 1);

    // The lost readings are missing; the file goes on after them on lines of their own (a new folder gets a new
    // file, with its header).
    QStringList kelvins;
    for (const FileLine &line :
         fileLines(session.filePath(), name.endsWith(QLatin1String(".csv")), !name.endsWith(QLatin1String(".xlsx"))))
        kelvins << line.kelvin;
    QCOMPARE(kelvins, diskFull ? (QStringList{"10.000", "13.000", "14.000"}) : (QStringList{"13.000", "14.000"}));
}

// A failure that lasts is told again once the repeat interval has passed, never per reading; the run counts
// what it wrote and lost, and a new run counts afresh.
void TestRecordingSession::lastingFailureIsToldAgainAndCounted()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("log.csv"));
    const int repeatMs = 300;
    RecordingSession session;
    session.setWriteFailureRepeatInterval(repeatMs);
    QSignalSpy failed(&session, &RecordingSession::writeFailed);
    QSignalSpy resumed(&session, &RecordingSession::writeResumed);
    QVERIFY(session.start(path));
    QVERIFY(session.append(1.0).written);
    QVERIFY(QDir(folder).removeRecursively());

    QElapsedTimer failing;
    failing.start();
    for (int i = 0; i < 3; ++i)
        QVERIFY(!session.append(2.0 + i).written);
    QVERIFY(failing.elapsed() < repeatMs);
    // Started after the session's own clock of the first report, so that once this one has run the interval, so
    // has the session's.
    QElapsedTimer sinceTold;
    sinceTold.start();
    QCOMPARE(failed.size(), 1);
    const QString error = failed.at(0).at(0).toString();
    QVERIFY2(error.startsWith(QStringLiteral("Cannot open ") + path), qPrintable(error));
    QVERIFY(QTest::qWaitFor([&] { return sinceTold.elapsed() >= repeatMs; }));
    QVERIFY(!session.append(5.0).written);
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed.at(1).at(0).toString(), RecordingSession::writeStillFailingText(error, 4));
    QVERIFY(failed.at(1).at(0).toString().contains(QStringLiteral("4 readings lost so far")));
    QVERIFY(!session.append(6.0).written);
    QCOMPARE(failed.size(), 2);

    QVERIFY(QDir().mkpath(folder));
    QVERIFY(session.append(7.0).written);
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(session.writtenReadings(), 2);
    QCOMPARE(session.unwrittenReadings(), 5);
    QCOMPARE(session.firstWriteFailure().text(), error);
    session.stop();

    QVERIFY(session.start(path));
    QVERIFY(session.append(8.0).written);
    QCOMPARE(session.writtenReadings(), 1);
    QCOMPARE(session.unwrittenReadings(), 0);
    QVERIFY(session.firstWriteFailure().text().isEmpty());
    QStringList kelvins;
    for (const FileLine &line : fileLines(path, true, true))
        kelvins << line.kelvin;
    QCOMPARE(kelvins, (QStringList{"7.000", "8.000"}));
}

// A workbook is replaced only by a build from the ".tmp" that holds its rows: not from one made anew after it
// was removed during a run, unless the run was started to replace the workbook.
void TestRecordingSession::workbookIsRebuiltOnlyFromItsOwnTmp()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("book.xlsx"));
    const QString tmp = path + QStringLiteral(".tmp");
    RecordingSession session;
    QSignalSpy finished(&session, &RecordingSession::buildFinished);
    QVERIFY(session.start(path));
    QVERIFY(session.append(1.0).written);
    QVERIFY(session.append(2.0).written);
    QVERIFY(session.stop());
    QVERIFY(finished.wait(buildTimeoutMs));
    QCOMPARE(session.buildResult(), WorkbookResult::Written);
    const QJsonArray twoRows = runPythonJson(readRowsScript, {path}, pythonTimeoutMs).array();
    QCOMPARE(twoRows.size(), 3);

    QVERIFY(session.start(path));
    QVERIFY(QFile::remove(tmp));
    QVERIFY(session.append(3.0).written);
    QVERIFY(session.stop());
    QVERIFY(finished.wait(buildTimeoutMs));
    QVERIFY(!session.buildResult());
    QVERIFY2(session.buildResult().text().contains(QStringLiteral("was not built again")),
             qPrintable(session.buildResult().text()));
    QCOMPARE(runPythonJson(readRowsScript, {path}, pythonTimeoutMs).array(), twoRows);
    QCOMPARE(fileLines(tmp, false, false).size(), 1);

    // The next start sees a workbook without the ".tmp" of its rows: refused, unless it is to be replaced.
    QVERIFY(QFile::remove(tmp));
    const Status started = session.start(path);
    QVERIFY(!started);
    QCOMPARE(started.text(), RecordingSession::checkTarget(path).text());
    QVERIFY(!started.text().isEmpty());
    QVERIFY(RecordingSession::checkTarget(path, true));
    QVERIFY(session.start(path, true));
    QVERIFY(session.append(4.0).written);
    QVERIFY(session.stop());
    QVERIFY(finished.wait(buildTimeoutMs));
    QCOMPARE(session.buildResult(), WorkbookResult::Written);
    const QJsonArray rows = runPythonJson(readRowsScript, {path}, pythonTimeoutMs).array();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(1).toArray().at(2).toString(), QStringLiteral("n:4"));
}

void TestRecordingSession::countsTheReadingsAFileHolds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(countRecordedReadings(dir.filePath(QStringLiteral("none.csv"))), 0);
    const QString csv = dir.filePath(QStringLiteral("log.csv"));
    QVERIFY(writeFile(csv, "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n"
                           "\"2026-01-05 10:00:00.000\";0.000;4.200\r\n"
                           "\"2026-01-05 10:00:00.500\";0.500;4.300\r\n"
                           "damage\r\n\r\n"
                           "\"2026-01-05 11:00:00.000\";0.000;4.400\r\n"));
    QCOMPARE(countRecordedReadings(csv), 3);
    // A workbook's readings are counted in its ".tmp".
    const QString workbook = dir.filePath(QStringLiteral("book.xlsx"));
    QVERIFY(writeNumberedLines(workbook + QStringLiteral(".tmp"), 7));
    QCOMPARE(countRecordedReadings(workbook), 7);
}

// The calling thread's event loop keeps turning while the workbook is built; progress and the end arrive on it,
// in order, and a new run cannot start on the ".tmp" being read.
void TestRecordingSession::syncsAtMostOnceASecond_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("keptOpen");
    QTest::newRow("window, CSV") << "log.csv" << false;
    QTest::newRow("window, workbook") << "log.xlsx" << false;
    QTest::newRow("tool, tab-separated") << "log.dat" << true;
}

// Readings every 100 ms are synced once a second; those that come after the last sync are synced a second
// later without another reading, and Stop syncs what came since. The window's way holds no file open between
// readings, the tool's holds one.
void TestRecordingSession::syncsAtMostOnceASecond()
{
    QFETCH(QString, name);
    QFETCH(bool, keptOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QElapsedTimer clock;
    RecordingSession session(&clock);
    if (keptOpen)
        session.setFileHandling(RecordingSession::FileHandling::KeptOpen);
    QSignalSpy failed(&session, &RecordingSession::writeFailed);
    QVERIFY(session.start(dir.filePath(name)));
    int readings = 0;
    while (clock.elapsed() < 2500) {
        QVERIFY(session.append(300.0 - readings).written);
        ++readings;
        QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= readings * 100; }));
        QCOMPARE(openDescriptors(session.filePath()), (keptOpen ? 1 : 0) + lockDescriptors);
        QVERIFY2(session.syncCount() <= clock.elapsed() / RecordingSession::syncIntervalMs,
                 qPrintable(QString::number(session.syncCount())));
    }
    QVERIFY(session.syncCount() >= 1);
    // A reading that was not synced at once waits at most a second for its sync, with no reading after it.
    qint64 whileReading = 0;
    do {
        whileReading = session.syncCount();
        QVERIFY(session.append(300.0 - readings).written);
        ++readings;
    } while (session.syncCount() != whileReading);
    QTRY_COMPARE_WITH_TIMEOUT(session.syncCount(), whileReading + 1, 5000);
    QVERIFY(session.append(4.2).written);
    const bool workbook = name.endsWith(QLatin1String(".xlsx"));
    QSignalSpy built(&session, &RecordingSession::buildFinished);
    QCOMPARE(session.stop(), workbook);
    QCOMPARE(session.syncCount(), whileReading + 2);
    // A workbook's build reads the ".tmp" on its own thread: the session's file is counted once that is done.
    if (workbook)
        QVERIFY(built.wait(buildTimeoutMs));
    QCOMPARE(openDescriptors(session.filePath()), 0);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(session.writtenReadings(), qint64(readings + 1));
    QCOMPARE(fileLines(session.filePath(), name.endsWith(QLatin1String(".csv")), !workbook).size(), readings + 1);
}

void TestRecordingSession::syncFailureOnThePoolLosesWhatItCovered_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("the sync fails") << false;
    QTest::newRow("the file is replaced") << true;
}

// A sync that fails on the pool loses the readings written before it began, no more: those written while it
// ran are the next sync's. A file replaced under its name takes every reading written to it, also those
// written while the check ran, and the next reading goes to the file the name leads to.
void TestRecordingSession::syncFailureOnThePoolLosesWhatItCovered()
{
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    RecordingSession session;
    GatedPool pool;
    QString told;
    qint64 writtenWhenTold = -1;
    qint64 lostWhenTold = -1;
    connect(&session, &RecordingSession::writeFailed, this, [&](const QString &error) {
        if (!told.isEmpty())
            return;
        told = error;
        writtenWhenTold = session.writtenReadings();
        lostWhenTold = session.unwrittenReadings();
    });
    QSignalSpy resumed(&session, &RecordingSession::writeResumed);
    QVERIFY(holdFirstSync(&session, &pool, path, !replaced));
    const int before = readingsBeforeHeldSync;
    const int during = readingsDuringHeldSync;
    if (replaced) {
        const QString other = dir.filePath(QStringLiteral("other.csv"));
        QVERIFY(writeFile(other, QByteArray()));
        QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }
    QVERIFY(told.isEmpty());
    pool.open();
    QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty(), 5000);

    if (replaced) {
        QCOMPARE(told, path + QStringLiteral(" was replaced by another file while it was recorded to"));
        QCOMPARE(lostWhenTold, qint64(before + during));
        QCOMPARE(writtenWhenTold, qint64(0));
        QVERIFY(session.append(4.2).written);
        QCOMPARE(resumed.size(), 1);
        session.stop();
        QCOMPARE(session.writtenReadings(), qint64(1));
        QCOMPARE(session.unwrittenReadings(), qint64(before + during));
        QStringList kelvins;
        for (const FileLine &line : fileLines(path, true, false))
            kelvins << line.kelvin;
        QCOMPARE(kelvins, QStringList{QStringLiteral("4.200")});
    } else {
        QVERIFY2(told.startsWith(QStringLiteral("Cannot sync %1: ").arg(path)), qPrintable(told));
        QCOMPARE(lostWhenTold, qint64(before));
        QCOMPARE(writtenWhenTold, qint64(during));
        // The next sync, of what was written while the first ran, fails as well.
        QTRY_COMPARE_WITH_TIMEOUT(session.unwrittenReadings(), qint64(before + during), 5000);
        QCOMPARE(session.writtenReadings(), qint64(0));
        QVERIFY(resumed.isEmpty());
        session.stop();
    }
    QCOMPARE(session.firstWriteFailure().text(), told);
}

void TestRecordingSession::stopWaitsForARunningSync_data()
{
    QTest::addColumn<bool>("syncFails");
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("stopped, the sync succeeds") << false << false;
    QTest::newRow("stopped, the sync fails") << true << false;
    QTest::newRow("destroyed while recording") << false << true;
}

// Stop while a sync runs on the pool waits for it, takes its result, syncs what came after it and closes the
// file: on return the counts are final and no descriptor of the file is left open, the pool's included. A
// session that goes while recording waits for the sync in the same way.
void TestRecordingSession::stopWaitsForARunningSync()
{
    QFETCH(bool, syncFails);
    QFETCH(bool, destroyed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    // The null device may be open in this process already.
    const int descriptorsBefore = syncFails ? openDescriptors(QStringLiteral("/dev/null")) : 0;
    auto session = std::make_unique<RecordingSession>();
    GatedPool pool;
    QSignalSpy failed(session.get(), &RecordingSession::writeFailed);
    QVERIFY(holdFirstSync(session.get(), &pool, path, syncFails));
    const int before = readingsBeforeHeldSync;
    const int during = readingsDuringHeldSync;
    const int writtenLines = fileLines(path, true, true).size();

    // The pool's thread is let go once this thread waits for the sync.
    const pid_t sessionThread = ::gettid();
    std::atomic<bool> waited{false};
    std::thread opener([&] {
        waited = waitUntilSleeping(sessionThread);
        pool.open();
    });
    if (destroyed)
        session.reset();
    else
        session->stop();
    opener.join();
    QVERIFY(waited);
    QCOMPARE(openDescriptors(path), descriptorsBefore);
    if (destroyed) {
        QCOMPARE(writtenLines, before + during);
        QCOMPARE(fileLines(path, true, true).size(), before + during);
        return;
    }
    QVERIFY(!session->isSyncing());
    if (syncFails) {
        QCOMPARE(failed.size(), 1);
        QVERIFY2(session->firstWriteFailure().text().startsWith(QStringLiteral("Cannot sync %1: ").arg(path)),
                 qPrintable(session->firstWriteFailure().text()));
        QCOMPARE(session->writtenReadings(), qint64(0));
        QCOMPARE(session->unwrittenReadings(), qint64(before + during));
    } else {
        QCOMPARE(failed.size(), 0);
        // The one that ran and the last, of what came after it.
        QCOMPARE(session->syncCount(), qint64(2));
        QCOMPARE(session->writtenReadings(), qint64(before + during));
        QCOMPARE(fileLines(path, true, true).size(), before + during);
    }
}

// A write that fails while a sync runs is told as any failed write, and closes the file; the sync goes on, on
// its own descriptor, and succeeds for the readings it covered.
void TestRecordingSession::writeFailureWhileASyncRuns()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    RecordingSession session;
    GatedPool pool;
    QSignalSpy failed(&session, &RecordingSession::writeFailed);
    QSignalSpy resumed(&session, &RecordingSession::writeResumed);
    QVERIFY(holdFirstSync(&session, &pool, path, false));
    {
        FileSizeLimit limit(rlim_t(QFileInfo(path).size() + 5));
        QVERIFY(limit.isActive());
        QVERIFY(!session.append(100.0).written);
    }
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed.at(0).at(0).toString().startsWith(QStringLiteral("Cannot write ") + path),
             qPrintable(failed.at(0).at(0).toString()));
    // The session's descriptor is closed; the sync's own is what is left, beside the lock.
    QCOMPARE(openDescriptors(path), 1 + lockDescriptors);
    pool.open();
    QTRY_COMPARE_WITH_TIMEOUT(session.syncCount(), qint64(1), 5000);
    QCOMPARE(openDescriptors(path), lockDescriptors);
    QVERIFY(!session.isSyncing());
    QVERIFY(session.append(99.0).written);
    QCOMPARE(resumed.size(), 1);
    session.stop();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(session.syncCount(), qint64(2));
    QCOMPARE(session.unwrittenReadings(), qint64(1));
    QCOMPARE(session.writtenReadings(), qint64(readingsBeforeHeldSync + readingsDuringHeldSync + 1));
    QCOMPARE(fileLines(path, true, true).size(), readingsBeforeHeldSync + readingsDuringHeldSync + 1);
}

// Sessions that share a pool hand their syncs to it and the loop goes on: while the pool's thread is held,
// every session's sync stays outstanding and none is made on the loop, which keeps taking readings; once the
// pool is let go, every sync ends and every reading is in its file.
void TestRecordingSession::syncsOfManySessionsLeaveTheLoop()
{
    constexpr int sessionCount = 8;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<std::unique_ptr<RecordingSession>> sessions;
    GatedPool pool;
    int failures = 0;
    for (int i = 0; i < sessionCount; ++i) {
        sessions.push_back(std::make_unique<RecordingSession>());
        RecordingSession *session = sessions.back().get();
        session->setFileHandling(RecordingSession::FileHandling::KeptOpen);
        session->setSyncPool(pool.get());
        connect(session, &RecordingSession::writeFailed, this, [&failures] { ++failures; });
        QVERIFY(session->start(dir.filePath(QStringLiteral("unit%1.csv").arg(i))));
    }
    int ticks = 0;
    bool allWritten = true;
    QTimer ticker;
    ticker.setInterval(100);
    connect(&ticker, &QTimer::timeout, this, [&] {
        for (const auto &session : sessions)
            allWritten = session->append(300.0 - ticks).written && allWritten;
        ++ticks;
    });
    ticker.start();
    const auto allSyncing = [&] {
        return std::all_of(sessions.begin(), sessions.end(), [](const auto &session) { return session->isSyncing(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allSyncing(), 5000);
    const int ticksWhenSyncing = ticks;
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= ticksWhenSyncing + 5, 5000);
    QVERIFY(allSyncing());
    for (const auto &session : sessions)
        QCOMPARE(session->syncCount(), qint64(0));

    pool.open();
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(sessions.begin(), sessions.end(), [](const auto &session) { return session->syncCount() >= 1; }),
        5000);
    ticker.stop();
    for (const auto &session : sessions) {
        session->stop();
        QCOMPARE(session->writtenReadings(), qint64(ticks));
        QCOMPARE(session->unwrittenReadings(), qint64(0));
        QCOMPARE(fileLines(session->filePath(), true, true).size(), ticks);
    }
    QVERIFY(allWritten);
    QCOMPARE(failures, 0);
}

void TestRecordingSession::buildsWorkbookOnAWorkerThread()
{
    const int earlierLines = 200000;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("long.xlsx"));
    QVERIFY(writeNumberedLines(path + QStringLiteral(".tmp"), earlierLines));
    RecordingSession session;
    QVector<int> percents;
    int finishedCount = 0;
    bool progressAfterEnd = false;
    bool otherThread = false;
    connect(&session, &RecordingSession::buildProgress, this, [&](int percent) {
        percents << percent;
        progressAfterEnd = progressAfterEnd || finishedCount > 0;
        otherThread = otherThread || QThread::currentThread() != thread();
    });
    connect(&session, &RecordingSession::buildFinished, this, [&] {
        ++finishedCount;
        otherThread = otherThread || QThread::currentThread() != thread();
    });
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, this, [&] { ticks += session.isBuilding() ? 1 : 0; });
    ticker.start();

    QVERIFY(session.start(path));
    QVERIFY(session.append(10.0).written);
    QVERIFY(session.stop());
    QVERIFY(session.isBuilding());
    QVERIFY(!session.start(path));
    QVERIFY(!session.isRecording());
    QVERIFY(QTest::qWaitFor([&] { return finishedCount > 0; }, buildTimeoutMs));
    QVERIFY(!session.isBuilding());
    QCOMPARE(finishedCount, 1);
    QCOMPARE(session.buildResult(), WorkbookResult::Written);
    QVERIFY2(ticks > 3, qPrintable(QString::number(ticks)));
    QVERIFY(!otherThread);
    QVERIFY(!progressAfterEnd);
    QVERIFY2(percents.size() > 3, qPrintable(QString::number(percents.size())));
    QCOMPARE(percents.first(), 0);
    QCOMPARE(percents.last(), 100);
    QVERIFY(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<int>()) == percents.end());
    QVERIFY(session.start(path));

    const QJsonArray sheets = runPythonJson(inspectLargeWorkbookScript, {path}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 1);
    const QJsonObject sheet = sheets.at(0).toObject();
    QCOMPARE(sheet.value(QStringLiteral("xmlRows")).toInt(), earlierLines + 2);
    QCOMPARE(sheet.value(QStringLiteral("lastRow")).toArray().at(2).toString(), QStringLiteral("10"));
}

// Sessions that share a pool of one thread build one after the other: the second starts once the first ended.
void TestRecordingSession::poolBoundsBuildsAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QStringList events;
    std::vector<std::unique_ptr<RecordingSession>> sessions;
    for (int i = 0; i < 2; ++i) {
        const QString path = dir.filePath(QStringLiteral("unit%1.xlsx").arg(i));
        QVERIFY(writeNumberedLines(path + QStringLiteral(".tmp"), 20000));
        sessions.push_back(std::make_unique<RecordingSession>());
        RecordingSession *session = sessions.back().get();
        session->setBuildPool(&pool);
        connect(session, &RecordingSession::buildProgress, this, [&events, i](int percent) {
            if (percent == 0)
                events << QStringLiteral("start %1").arg(i);
        });
        connect(session, &RecordingSession::buildFinished, this,
                [&events, i] { events << QStringLiteral("end %1").arg(i); });
        QVERIFY(session->start(path));
    }
    for (const auto &session : sessions)
        QVERIFY(session->stop());
    QVERIFY(QTest::qWaitFor([&] { return events.size() == 4; }, buildTimeoutMs));
    QCOMPARE(events, (QStringList{"start 0", "end 0", "start 1", "end 1"}));
    for (const auto &session : sessions)
        QCOMPARE(session->buildResult(), WorkbookResult::Written);
}

void TestRecordingSession::endingTheSessionFinishesItsBuild()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.xlsx"));
    QVERIFY(writeNumberedLines(path + QStringLiteral(".tmp"), 50000));
    auto session = std::make_unique<RecordingSession>();
    QVERIFY(session->start(path));
    QVERIFY(session->stop());
    session.reset();

    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".part")));
    const QJsonArray sheets = runPythonJson(inspectLargeWorkbookScript, {path}, pythonTimeoutMs).array();
    QCOMPARE(sheets.size(), 1);
    QCOMPARE(sheets.at(0).toObject().value(QStringLiteral("xmlRows")).toInt(), 50001);
}

// One instrument stops early with a large workbook to build while another keeps recording. Every reading the
// other instrument sent is in its file, and each was taken no later than the quickest one plus half a second,
// by the instrument's own clock, across the build.
void TestRecordingSession::toolKeepsRecordingWhileAWorkbookIsBuilt()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ScopedEnvironment announcements("THERMAVIK_SIMULATOR_DIR",
                                          QFile::encodeName(dir.filePath(QStringLiteral("simulators"))));
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
    const QString builtTmp = QDir(folder).filePath(QStringLiteral("BUILT.xlsx.tmp"));
    // Seconds of building in a test build, so that the other instrument has many readings meanwhile.
    const int earlierLines = 600000;
    QVERIFY(writeNumberedLines(builtTmp, earlierLines));

    // The tool stops each port after --count readings: the first instrument's come quickly, the second's slowly.
    const int count = 25;
    const int slowPeriodMs = 200;
    SimulatorProcess quick;
    SimulatorProcess slow;
    QString error;
    const QStringList fixed{QStringLiteral("--noise"),
                            QStringLiteral("0"),
                            QStringLiteral("--start-temperature"),
                            QString::number(simulatedStart),
                            QStringLiteral("--base-temperature"),
                            QStringLiteral("0"),
                            QStringLiteral("--time-constant"),
                            QString::number(simulatedTimeConstant)};
    QVERIFY2(quick.start(dir.filePath(QStringLiteral("quick.txt")),
                         fixed + QStringList{"--serial", "BUILT", "--period", "20"}, &error),
             qPrintable(error));
    QVERIFY2(slow.start(dir.filePath(QStringLiteral("slow.txt")),
                        fixed + QStringList{"--serial", "GOES-ON", "--period", QString::number(slowPeriodMs)}, &error),
             qPrintable(error));

    const CliResult result =
        runCli({QStringLiteral("record"), quick.portPath(), slow.portPath(), QStringLiteral("--output"), folder,
                QStringLiteral("--format"), QStringLiteral("xlsx"), QStringLiteral("--count"), QString::number(count)},
               buildTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    const QString built = QDir(folder).filePath(QStringLiteral("BUILT.xlsx"));
    QVERIFY(QFileInfo::exists(built));

    // The other instrument's readings as the file holds them, and as the instrument sent them.
    const QVector<FileLine> lines = fileLines(QDir(folder).filePath(QStringLiteral("GOES-ON.xlsx.tmp")), false, false);
    QCOMPARE(lines.size(), count);
    const QStringList sent = slow.sentReadings();
    const int first = sent.indexOf(lines.first().kelvin);
    QVERIFY2(first >= 0, qPrintable(lines.first().kelvin));
    QVERIFY(sent.size() >= first + count);
    QVector<double> lateness;
    for (int i = 0; i < count; ++i) {
        QCOMPARE(lines.at(i).kelvin, sent.at(first + i));
        lateness << lines.at(i).seconds - simulatorSeconds(lines.at(i).kelvin.toDouble());
    }
    const double quickest = *std::min_element(lateness.begin(), lateness.end());
    for (int i = 0; i < count; ++i)
        QVERIFY2(lateness.at(i) - quickest < 0.5,
                 qPrintable(QStringLiteral("reading %1 late by %2 s").arg(i).arg(lateness.at(i) - quickest)));

    // The build ran while the other instrument recorded: from the first instrument's last reading to the
    // workbook's completion, a second or more, with readings of the other one in it.
    const QVector<FileLine> quickLines = fileLines(builtTmp, false, false);
    QCOMPARE(quickLines.size(), earlierLines + count);
    const QDateTime buildStart =
        QDateTime::fromString(quickLines.last().stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    const QDateTime buildEnd = QFileInfo(built).lastModified();
    QVERIFY2(buildStart.msecsTo(buildEnd) >= 1000, qPrintable(QString::number(buildStart.msecsTo(buildEnd))));
    int during = 0;
    for (const FileLine &line : lines) {
        const QDateTime stamp = QDateTime::fromString(line.stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        during += stamp > buildStart && stamp < buildEnd ? 1 : 0;
    }
    QVERIFY2(during >= 3, qPrintable(QString::number(during)));
}

void TestRecordingSession::toolFailsWhenAWorkbookCannotBeSaved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ScopedEnvironment announcements("THERMAVIK_SIMULATOR_DIR",
                                          QFile::encodeName(dir.filePath(QStringLiteral("simulators"))));
    SimulatorProcess unit;
    QString error;
    QVERIFY2(unit.start(dir.filePath(QStringLiteral("trace.txt")), {"--period", "50", "--serial", "UNIT"}, &error),
             qPrintable(error));
    // A folder that is not empty holds the workbook's name.
    const QString folder = dir.filePath(QStringLiteral("logs"));
    const QString workbook = QDir(folder).filePath(QStringLiteral("UNIT.xlsx"));
    QVERIFY(QDir().mkpath(workbook + QStringLiteral("/occupied")));

    const CliResult result =
        runCli({QStringLiteral("record"), unit.portPath(), QStringLiteral("--output"), folder,
                QStringLiteral("--format"), QStringLiteral("xlsx"), QStringLiteral("--count"), QStringLiteral("3")},
               buildTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(("Cannot save workbook " + workbook).toUtf8()), result.err.constData());
    QCOMPARE(fileLines(workbook + QStringLiteral(".tmp"), false, false).size(), 3);
}

void TestRecordingSession::movesBetweenItsStates_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("moves");
    QTest::newRow("csv") << "run.csv" << QStringList{"idle -> recording", "recording -> idle"};
    QTest::newRow("workbook") << "run.xlsx"
                              << QStringList{"idle -> recording", "recording -> building", "building -> idle"};
}

// A run records until it stops and then builds its workbook, if it has one; with the recording log on, every move
// is told once.
void TestRecordingSession::movesBetweenItsStates()
{
    QFETCH(QString, name);
    QFETCH(QStringList, moves);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = dir.filePath(name);
    const bool workbook = name.endsWith(QLatin1String(".xlsx"));

    LogCapture capture;
    RecordingSession session;
    QSignalSpy built(&session, &RecordingSession::buildFinished);
    QCOMPARE(session.state(), RecordingSession::State::Idle);
    QVERIFY(session.start(fileName));
    QCOMPARE(session.state(), RecordingSession::State::Recording);
    QVERIFY(session.append(4.2).written);
    QCOMPARE(session.stop(), workbook);
    if (workbook) {
        QCOMPARE(session.state(), RecordingSession::State::Building);
        QVERIFY(built.wait(buildTimeoutMs));
        QCOMPARE(session.buildResult(), WorkbookResult::Written);
    }
    QCOMPARE(session.state(), RecordingSession::State::Idle);

    const QString prefix = QStringLiteral("session of %1: ").arg(fileName);
    QStringList logged;
    for (const QString &message : capture.messages()) {
        if (message.startsWith(prefix))
            logged << message.mid(prefix.size());
    }
    QCOMPARE(logged, moves);
}

QTEST_GUILESS_MAIN(TestRecordingSession)

#include "tst_recording_session.moc"
