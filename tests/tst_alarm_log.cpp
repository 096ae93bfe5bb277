// The alarm log as the window and the tool keep it: every event one whole line that another program's CSV reader
// reads as written, read back the same by the history's reader; the file held against a second writer, never
// appended to when it is something else, started anew under its name when rotated away, and left with whole
// lines only by a crash or a full disk. Real files, read back by Python.
#include "alarm-log.h"
#include "alarmlogrows.h"
#include "smalldisk.h"
#include "statuscompare.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

QDateTime at(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

AlarmLogEntry raisedHigh()
{
    AlarmLogEntry entry;
    entry.time = at("2026-12-13T17:25:17.799+01:00");
    entry.event = AlarmEventType::Raised;
    entry.kind = AlarmKind::High;
    entry.serial = QStringLiteral("SIM00001");
    entry.port = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    entry.value = 285.2;
    entry.limit = 281.15;
    entry.first = 281.2;
    entry.extreme = 286.004;
    entry.start = at("2026-12-13T17:25:07.799+01:00");
    entry.durationSeconds = 10.0;
    return entry;
}

AlarmLogEntry clearedLow()
{
    AlarmLogEntry entry;
    entry.time = at("2026-10-25T02:10:00.000+01:00");
    entry.event = AlarmEventType::Cleared;
    entry.kind = AlarmKind::Low;
    entry.serial = QStringLiteral("A1B2C3");
    entry.port = QStringLiteral("/dev/ttyUSB0");
    entry.value = 275.7;
    entry.limit = 275.15;
    entry.first = 275.1;
    entry.extreme = 270.25;
    // Across the autumn change: the start's offset is summer time's.
    entry.start = at("2026-10-25T02:50:00.000+02:00");
    entry.end = entry.time;
    entry.durationSeconds = 1200.0;
    return entry;
}

AlarmLogEntry raisedStale()
{
    AlarmLogEntry entry;
    entry.time = at("2026-12-13T18:00:00.000+01:00");
    entry.kind = AlarmKind::Stale;
    entry.serial = QStringLiteral("SIM00002");
    entry.port = QStringLiteral("/dev/pts/7");
    entry.start = entry.time;
    entry.durationSeconds = 0.0;
    return entry;
}

AlarmLogEntry acknowledged()
{
    AlarmLogEntry entry = raisedHigh();
    entry.time = at("2026-12-13T17:30:00.000+01:00");
    entry.event = AlarmEventType::Acknowledged;
    entry.durationSeconds = 292.201;
    entry.person = QStringLiteral("anna.o'brien");
    entry.comment = QStringLiteral("door left open; \"closed\" it\nnow Ü 3°C");
    return entry;
}

QString number(double value)
{
    return std::isnan(value) ? QString() : QString::asprintf("%.3f", value);
}

QJsonValue millis(const QDateTime &time)
{
    return time.isNull() ? QJsonValue() : QJsonValue(double(time.toMSecsSinceEpoch()));
}

} // namespace

class TestAlarmLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void entriesReadBackAsWritten_data();
    void entriesReadBackAsWritten();
    void whatIsNoLogIsRefused_data();
    void whatIsNoLogIsRefused();
    void rotatedLogStartsAnew();
    void cutOffLineStaysApart_data();
    void cutOffLineStaysApart();
    void fullDiskLeavesWholeLines();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TestAlarmLog::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestAlarmLog::entriesReadBackAsWritten_data()
{
    QTest::addColumn<QVector<AlarmLogEntry>>("entries");
    QTest::newRow("a raise") << QVector<AlarmLogEntry>{raisedHigh()};
    QTest::newRow("a clear across a change of offset") << QVector<AlarmLogEntry>{clearedLow()};
    QTest::newRow("a link alarm without values") << QVector<AlarmLogEntry>{raisedStale()};
    QTest::newRow("an acknowledgement with quotes, separators and a line break")
        << QVector<AlarmLogEntry>{acknowledged()};
    QTest::newRow("several") << QVector<AlarmLogEntry>{raisedHigh(), raisedStale(), acknowledged(), clearedLow()};
}

// Each entry is one physical line; Python's CSV reader finds the same fields, and the history's reader the same
// entries. A second run appends below the first, under one header.
void TestAlarmLog::entriesReadBackAsWritten()
{
    QFETCH(QVector<AlarmLogEntry>, entries);
    const QString path = dir->filePath(QStringLiteral("alarms.csv"));
    for (int run = 0; run < 2; ++run) {
        AlarmLog log;
        QVERIFY_OK(log.open(path));
        for (const AlarmLogEntry &entry : qAsConst(entries))
            QVERIFY_OK(log.append(entry));
    }
    const QVector<AlarmLogEntry> written = entries + entries;

    const QJsonObject read = alarmLogRows(path);
    QCOMPARE(read.value(QStringLiteral("header")).toArray(),
             QJsonArray({"Time", "Event", "Alarm", "Serial number", "Port", "Value, K", "Limit, K", "First, K",
                         "Extreme, K", "Start", "End", "Duration, s", "Person", "Comment"}));
    QCOMPARE(read.value(QStringLiteral("lines")).toInt(), written.size() + 1);
    const QJsonArray rows = read.value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), written.size());
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows.at(i).toObject();
        const AlarmLogEntry &entry = written.at(i);
        QCOMPARE(row.value(QStringLiteral("fields")).toInt(), 14);
        QCOMPARE(row.value(QStringLiteral("Time")), millis(entry.time));
        QCOMPARE(row.value(QStringLiteral("Event")).toString(), alarmEventName(entry.event));
        QCOMPARE(row.value(QStringLiteral("Alarm")).toString(), alarmKindName(entry.kind));
        QCOMPARE(row.value(QStringLiteral("Serial number")).toString(), entry.serial);
        QCOMPARE(row.value(QStringLiteral("Port")).toString(), entry.port);
        QCOMPARE(row.value(QStringLiteral("Value, K")).toString(), number(entry.value));
        QCOMPARE(row.value(QStringLiteral("Limit, K")).toString(), number(entry.limit));
        QCOMPARE(row.value(QStringLiteral("First, K")).toString(), number(entry.first));
        QCOMPARE(row.value(QStringLiteral("Extreme, K")).toString(), number(entry.extreme));
        QCOMPARE(row.value(QStringLiteral("Start")), millis(entry.start));
        QCOMPARE(row.value(QStringLiteral("End")), millis(entry.end));
        QCOMPARE(row.value(QStringLiteral("Duration, s")).toString(), number(entry.durationSeconds));
        QCOMPARE(row.value(QStringLiteral("Person")).toString(), entry.person);
        QCOMPARE(row.value(QStringLiteral("Comment")).toString(),
                 QString(entry.comment).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    }

    AlarmLogContents contents;
    {
        const StatusOr<AlarmLogContents> read = readAlarmLog(path);
        QVERIFY2(read, qPrintable(read.text()));
        contents = *read;
    }
    QVERIFY2(contents.problems.isEmpty(), qPrintable(contents.problems.join(QLatin1Char('\n'))));
    QCOMPARE(contents.entries.size(), written.size());
    for (int i = 0; i < written.size(); ++i) {
        AlarmLogEntry expected = written.at(i);
        expected.comment.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QVERIFY2(contents.entries.at(i) == expected, qPrintable(describeAlarmEvent(contents.entries.at(i))));
    }
}

void TestAlarmLog::whatIsNoLogIsRefused_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("error");
    QTest::newRow("a recording") << "recording"
                                 << "is no alarm log: its first line is not the alarm log's header";
    QTest::newRow("a folder") << "folder"
                              << "is a folder";
    QTest::newRow("a log another program holds") << "held"
                                                 << "is in use by another recording (%1)";
    QTest::newRow("a missing folder") << "missing"
                                      << "No such file or directory";
}

// Nothing is written into a file that is not a log of alarms, and a log another program writes is refused with the
// holder named; the file stays as it was.
void TestAlarmLog::whatIsNoLogIsRefused()
{
    QFETCH(QString, what);
    QFETCH(QString, error);
    QString path = dir->filePath(QStringLiteral("alarms.csv"));
    AlarmLog holder;
    if (what == QLatin1String("recording")) {
        QVERIFY(writeFile(path, "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n"));
    } else if (what == QLatin1String("folder")) {
        QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("alarms.csv")));
    } else if (what == QLatin1String("held")) {
        QVERIFY_OK(holder.open(path));
        QVERIFY_OK(holder.append(raisedHigh()));
        error = error.arg(QStringLiteral("%1, process %2")
                              .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
                              .arg(QCoreApplication::applicationPid()));
    } else {
        path = dir->filePath(QStringLiteral("missing/alarms.csv"));
    }
    const QByteArray before = readFile(path);

    AlarmLog log;
    const Status opened = log.open(path);
    QVERIFY(!opened);
    QVERIFY2(opened.text().contains(error), qPrintable(opened.text()));
    QVERIFY(!log.isOpen());
    QVERIFY(!log.append(raisedStale()));
    QCOMPARE(readFile(path), before);
}

// logrotate moves the log away: the moved file keeps its lines, and the next event starts a new log under the name.
void TestAlarmLog::rotatedLogStartsAnew()
{
    const QString path = dir->filePath(QStringLiteral("alarms.csv"));
    const QString rotated = path + QStringLiteral(".1");
    AlarmLog log;
    QVERIFY_OK(log.open(path));
    QVERIFY_OK(log.append(raisedHigh()));
    QVERIFY(QFile::rename(path, rotated));
    QVERIFY_OK(log.append(clearedLow()));
    QVERIFY(QFile::remove(path));
    QVERIFY_OK(log.append(raisedStale()));

    AlarmLogContents contents;
    {
        const StatusOr<AlarmLogContents> read = readAlarmLog(rotated);
        QVERIFY2(read, qPrintable(read.text()));
        contents = *read;
    }
    QCOMPARE(contents.entries, QVector<AlarmLogEntry>{raisedHigh()});
    {
        const StatusOr<AlarmLogContents> read = readAlarmLog(path);
        QVERIFY2(read, qPrintable(read.text()));
        contents = *read;
    }
    QCOMPARE(contents.entries, QVector<AlarmLogEntry>{raisedStale()});
    QCOMPARE(alarmLogRows(path).value(QStringLiteral("lines")).toInt(), 2);
}

void TestAlarmLog::cutOffLineStaysApart_data()
{
    QTest::addColumn<QByteArray>("cutAfter");
    QTest::newRow("in a quoted text") << QByteArray("\"/dev/ser");
    QTest::newRow("in a number") << QByteArray(";285.2");
}

// A line a crash cut off is ended before the next one (with the quote of a text cut in the middle), so that the next
// one reads whole, for the history and for other CSV readers; the history names the damaged line and reads on.
void TestAlarmLog::cutOffLineStaysApart()
{
    QFETCH(QByteArray, cutAfter);
    const QString path = dir->filePath(QStringLiteral("alarms.csv"));
    const QByteArray whole = alarmLogLine(raisedHigh());
    QVERIFY(whole.contains(cutAfter));
    QVERIFY(writeFile(path, alarmLogHeader() + whole + whole.left(whole.indexOf(cutAfter) + cutAfter.size())));
    AlarmLog log;
    QVERIFY_OK(log.open(path));
    QVERIFY_OK(log.append(clearedLow()));

    AlarmLogContents contents;
    {
        const StatusOr<AlarmLogContents> read = readAlarmLog(path);
        QVERIFY2(read, qPrintable(read.text()));
        contents = *read;
    }
    QCOMPARE(contents.entries, (QVector<AlarmLogEntry>{raisedHigh(), clearedLow()}));
    QCOMPARE(contents.problems.size(), 1);
    QVERIFY2(contents.problems.first().startsWith(QLatin1String("line 3: ")), qPrintable(contents.problems.first()));
    const QJsonArray rows = alarmLogRows(path).value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows.at(1).toObject().value(QStringLiteral("fields")).toInt() < 14);
    QCOMPARE(rows.at(2).toObject().value(QStringLiteral("Event")).toString(), QStringLiteral("cleared"));
    QCOMPARE(rows.at(2).toObject().value(QStringLiteral("End")), millis(clearedLow().end));
}

// An event that finds the disk full fails with the system's reason and leaves no part of its line; once there is
// room the next one is written whole.
void TestAlarmLog::fullDiskLeavesWholeLines()
{
    SmallDisk disk(dir->filePath(QStringLiteral("disk")), 64 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(QStringLiteral("no small disk to fill here: ") + disk.errorString()));
    const QString path = disk.filePath(QStringLiteral("alarms.csv"));
    AlarmLog log;
    QString error;
    QVERIFY_OK(log.open(path));
    QVERIFY_OK(log.append(raisedHigh()));
    const QByteArray before = readFile(path);
    QVERIFY(disk.fill());
    // A block of the file may still have room for a line or two: the disk is full once one fails.
    bool failed = false;
    int written = 0;
    for (int i = 0; i < 100 && !failed; ++i) {
        const Status appended = log.append(acknowledged());
        failed = !appended;
        error = appended.text();
        written += failed ? 0 : 1;
    }
    QVERIFY(failed);
    QVERIFY2(error.contains(QLatin1String("No space left on device")), qPrintable(error));
    QVERIFY(disk.release());
    QVERIFY_OK(log.append(clearedLow()));

    AlarmLogContents contents;
    {
        const StatusOr<AlarmLogContents> read = readAlarmLog(path);
        QVERIFY2(read, qPrintable(read.text()));
        contents = *read;
    }
    QVERIFY2(contents.problems.isEmpty(), qPrintable(contents.problems.join(QLatin1Char('\n'))));
    AlarmLogEntry acknowledgedLine = acknowledged();
    acknowledgedLine.comment.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QCOMPARE(contents.entries, QVector<AlarmLogEntry>{raisedHigh()} +
                                   QVector<AlarmLogEntry>(written, acknowledgedLine) +
                                   QVector<AlarmLogEntry>{clearedLow()});
    QVERIFY(readFile(path).startsWith(before));
}

QTEST_GUILESS_MAIN(TestAlarmLog)
#include "tst_alarm_log.moc"
