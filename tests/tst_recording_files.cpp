// What becomes of a recording's file, as the window and the tool share it: a second recorder on the same file is
// refused and the file keeps one recorder's readings, a file moved away keeps its readings while recording goes on
// in a new one, and a disk that fills during the run is named in every message. Real files on the real file
// system (a small tmpfs for the full disk), read back without the code under test.
#include "recording-lock.h"
#include "recording-session.h"
#include "recording-workbook.h"
#include "smalldisk.h"
#include "statuscompare.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int buildTimeoutMs = 60000;
const QByteArray csvHeader = "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n";

// How this process is named as the holder of a file: by its program's name and process id.
QString thisProcess()
{
    return QStringLiteral("%1, process %2")
        .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
        .arg(QCoreApplication::applicationPid());
}

QString kelvin(double value)
{
    return QString::asprintf("%.3f", value);
}

} // namespace

class TestRecordingFiles : public QObject
{
    Q_OBJECT

private slots:
    void secondRecorderIsRefused_data();
    void secondRecorderIsRefused();
    void workbookOfARunningRecordingIsNotBuilt();
    void movedFileKeepsItsReadings_data();
    void movedFileKeepsItsReadings();
    void fullDiskIsNamedInEveryMessage_data();
    void fullDiskIsNamedInEveryMessage();
};

void TestRecordingFiles::secondRecorderIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("thereBefore");
    QTest::newRow("a CSV file there at the start") << "log.csv" << true;
    QTest::newRow("a workbook's .tmp there at the start") << "book.xlsx" << true;
    // Neither can be refused at its start: the first reading makes the file, and the other's first finds it.
    QTest::newRow("a new file made by both") << "log.csv" << false;
}

// The file holds one recorder's readings only; the other is refused, naming the holder, at its start or at its
// first reading, and once the first has stopped the file is free again.
void TestRecordingFiles::secondRecorderIsRefused()
{
    QFETCH(QString, name);
    QFETCH(bool, thereBefore);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    const bool workbook = name.endsWith(QLatin1String(".xlsx"));
    const QString written = recordingFilePath(path);
    if (thereBefore)
        QVERIFY(workbook ? writeNumberedLines(written, 2) : writeFile(written, csvHeader));
    const QStringList before = kelvinsOf(recordingRows(written));

    RecordingSession first;
    RecordingSession second;
    QSignalSpy refused(&second, &RecordingSession::refused);
    QSignalSpy firstRefused(&first, &RecordingSession::refused);
    QSignalSpy built(&first, &RecordingSession::buildFinished);
    const QString inUse = RecordingLock::inUseText(written, thisProcess());
    QVERIFY(first.start(path));
    if (thereBefore) {
        const Status started = second.start(path);
        QVERIFY(!started);
        QCOMPARE(started.text(), inUse);
        QVERIFY(first.append(1.0).written);
    } else {
        QVERIFY(second.start(path));
        QVERIFY(first.append(1.0).written);
        QVERIFY(!second.append(2.0).written);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.at(0).at(0).toString(), inUse);
        QCOMPARE(second.unwrittenReadings(), qint64(1));
        second.stop();
    }
    QVERIFY(first.append(3.0).written);
    QCOMPARE(first.stop(), workbook);
    if (workbook) {
        QVERIFY(built.wait(buildTimeoutMs));
        QCOMPARE(first.buildResult(), WorkbookResult::Written);
    }
    QVERIFY(firstRefused.isEmpty());
    QCOMPARE(kelvinsOf(recordingRows(written)), before + (QStringList{kelvin(1.0), kelvin(3.0)}));

    // Stopped (and built), the first lets the file go.
    const Status started = second.start(path);
    QVERIFY2(started, qPrintable(started.text()));
    QVERIFY(second.append(4.0).written);
    second.stop();
    QCOMPARE(kelvinsOf(recordingRows(written)), before + (QStringList{kelvin(1.0), kelvin(3.0), kelvin(4.0)}));
}

// A build reads the ".tmp" to its end: one that a recording still writes is not built, and says who writes it.
void TestRecordingFiles::workbookOfARunningRecordingIsNotBuilt()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("book.xlsx"));
    RecordingSession session;
    QSignalSpy built(&session, &RecordingSession::buildFinished);
    QVERIFY(session.start(path));
    QVERIFY(session.append(5.0).written);
    const QByteArray tmp = readFile(session.filePath());

    const StatusOr<WorkbookResult> refusedBuild = buildRecordingWorkbook(path);
    const QString error = refusedBuild.text();
    QVERIFY(!refusedBuild);
    QVERIFY2(error.contains(RecordingLock::inUseText(session.filePath(), thisProcess())), qPrintable(error));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(readFile(session.filePath()), tmp);

    QVERIFY(session.append(6.0).written);
    QVERIFY(session.stop());
    QVERIFY(built.wait(buildTimeoutMs));
    QCOMPARE(session.buildResult(), WorkbookResult::Written);
    QVERIFY(QFileInfo(path).size() > 0);
    QCOMPARE(buildRecordingWorkbook(path), WorkbookResult::Written);
}

void TestRecordingFiles::movedFileKeepsItsReadings_data()
{
    QTest::addColumn<bool>("keptOpen");
    QTest::addColumn<bool>("syncPool");
    QTest::newRow("window") << false << false;
    QTest::newRow("tool") << true << false;
    QTest::newRow("tool, syncs on a pool") << true << true;
}

// A file moved away while recorded to loses nothing: it is told with the readings it holds, and the readings
// after go to a new file under the name, with its header. Together the two files hold every reading once.
void TestRecordingFiles::movedFileKeepsItsReadings()
{
    QFETCH(bool, keptOpen);
    QFETCH(bool, syncPool);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    const QString moved = dir.filePath(QStringLiteral("kept/looked-at.csv"));
    QVERIFY(QDir().mkpath(QFileInfo(moved).path()));
    QThreadPool pool;
    RecordingSession session;
    if (keptOpen)
        session.setFileHandling(RecordingSession::FileHandling::KeptOpen);
    if (syncPool)
        session.setSyncPool(&pool);
    QSignalSpy told(&session, &RecordingSession::fileMovedAway);
    QSignalSpy failed(&session, &RecordingSession::writeFailed);
    QVERIFY(session.start(path));

    QStringList appended;
    const auto appendOne = [&] {
        const double value = 300.0 - appended.size();
        appended << kelvin(value);
        return session.append(value).written;
    };
    for (int i = 0; i < 3; ++i)
        QVERIFY(appendOne());
    QVERIFY(std::rename(QFile::encodeName(path).constData(), QFile::encodeName(moved).constData()) == 0);
    // Readings every 100 ms: the tool sees the move at its next sync, within a second; the window at once.
    while (told.isEmpty() && appended.size() < 60) {
        QTest::qWait(100);
        QVERIFY(appendOne());
    }
    QCOMPARE(told.size(), 1);
    for (int i = 0; i < 3; ++i)
        QVERIFY(appendOne());
    QCOMPARE(session.stop(), false);

    const QStringList inMoved = kelvinsOf(recordingRows(moved));
    const QStringList inNew = kelvinsOf(recordingRows(path));
    QVERIFY(readFile(moved).startsWith(csvHeader));
    QVERIFY(readFile(path).startsWith(csvHeader));
    QCOMPARE(inMoved + inNew, appended);
    QVERIFY(inMoved.size() >= 3 && inNew.size() >= 3);
    QCOMPARE(told.at(0).at(0).toString(), RecordingSession::movedAwayText(path, moved, inMoved.size(), false));
    QVERIFY(failed.isEmpty());
    QCOMPARE(session.writtenReadings(), qint64(appended.size()));
    QCOMPARE(session.unwrittenReadings(), qint64(0));
}

void TestRecordingFiles::fullDiskIsNamedInEveryMessage_data()
{
    QTest::addColumn<bool>("keptOpen");
    QTest::newRow("window") << false;
    QTest::newRow("tool") << true;
}

// The disk fills while readings go on: the write that finds it full takes part of a line, and the reason comes
// only with the refusal of the rest. The first message, every repeat and the run's first error say it; the file
// keeps whole lines only, those of the readings told written.
void TestRecordingFiles::fullDiskIsNamedInEveryMessage()
{
    QFETCH(bool, keptOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SmallDisk disk(dir.filePath(QStringLiteral("disk")), 64 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(QStringLiteral("no small disk to fill here: ") + disk.errorString()));
    const QString path = disk.filePath(QStringLiteral("log.csv"));
    RecordingSession session;
    if (keptOpen)
        session.setFileHandling(RecordingSession::FileHandling::KeptOpen);
    // Every failed reading tells again.
    session.setWriteFailureRepeatInterval(0);
    QSignalSpy failed(&session, &RecordingSession::writeFailed);
    QSignalSpy resumed(&session, &RecordingSession::writeResumed);
    QVERIFY(session.start(path));

    QStringList written;
    int lost = 0;
    const auto appendOne = [&] {
        const double value = 300.0 - (written.size() + lost) * 0.001;
        const bool ok = session.append(value).written;
        if (ok)
            written << kelvin(value);
        else
            ++lost;
        return ok;
    };
    for (int i = 0; i < 3; ++i)
        QVERIFY(appendOne());
    QVERIFY(disk.fill());
    // The rest of the file's last page still takes readings, then a line no longer fits.
    for (int i = 0; i < 1000 && lost == 0; ++i)
        appendOne();
    QCOMPARE(lost, 1);
    for (int i = 0; i < 3; ++i)
        QVERIFY(!appendOne());
    QVERIFY(disk.release());
    QVERIFY(appendOne());
    session.stop();

    const QString reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
    QCOMPARE(failed.size(), lost);
    for (const QList<QVariant> &message : qAsConst(failed)) {
        const QString text = message.at(0).toString();
        QVERIFY2(text.contains(path) && text.contains(reason), qPrintable(text));
    }
    QVERIFY2(session.firstWriteFailure().text().contains(reason), qPrintable(session.firstWriteFailure().text()));
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(session.unwrittenReadings(), qint64(lost));
    QCOMPARE(session.writtenReadings(), qint64(written.size()));
    QCOMPARE(kelvinsOf(recordingRows(path)), written);
}

QTEST_GUILESS_MAIN(TestRecordingFiles)
#include "tst_recording_files.moc"
