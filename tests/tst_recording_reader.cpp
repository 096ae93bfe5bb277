// Reading recordings back: files written by the program's own recording step in every format, with damaged
// lines among them, read whole and then as they grow.
#include "recording-reader.h"
#include "recording-workbook.h"
#include "recording.h"
#include "statuscompare.h"
#include "testfiles.h"
#include "zoneswitch.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdlib>

namespace {

// What a helper wrote, in order: each reading's stamp as milliseconds since the epoch held in a
// double, as RecordingReader::times() returns them, beside its temperature; both are empty when a
// write failed.
struct Written
{
    QVector<double> times;
    QVector<double> temperatures;
};

// Readings every 700 ms from just before midnight, so the local hour and day change among them.
Written appendReadings(const QString &fileName, int count, int first = 0)
{
    // At 700 ms apart, reading 0 is at 23:59:58.250, reading 2 at 23:59:59.650 and reading 3 at
    // 00:00:00.350 the next day, so four readings already cross the date.
    const QDateTime start(QDate(2024, 3, 5), QTime(23, 59, 58, 250), Qt::LocalTime);
    Written written;
    for (int i = first; i < first + count; ++i) {
        const QDateTime stamp = start.addMSecs(700 * i);
        // Falls by 2.5 K per reading: index 0 gives 293.15 and index 6 gives 278.15. Because the
        // value depends on the index, a later call with first = 4 continues the same series.
        const double kelvin = 293.15 - 2.5 * i;
        // Any failed append discards the partial result. Callers that check isEmpty() then stop at
        // once instead of comparing a shortened list.
        if (!appendRecording(fileName, stamp, 0.7 * i, kelvin))
            return {};
        written.times << double(stamp.toMSecsSinceEpoch());
        written.temperatures << kelvin;
    }
    return written;
}

// count readings 700 ms apart written at once, with the header when the format has one; a gap of a minute
// before reading gapAt (none when 0).
Written writeReadings(const QString &fileName, int count, int gapAt = 0)
{
    const RecordingFormat format = recordingFormatFor(fileName);
    const QDateTime start(QDate(2024, 3, 5), QTime(10, 0), Qt::LocalTime);
    QByteArray lines = recordingHeaderLine(format);
    Written written;
    for (int i = 0; i < count; ++i) {
        // Readings from gapAt onward are pushed a minute later. With gapAt = 40, reading 39 falls
        // at 27300 ms and reading 40 at 88000 ms, a gap of 60.7 s.
        const qint64 ms = 700 * qint64(i) + (gapAt > 0 && i >= gapAt ? 60000 : 0);
        // As the file keeps it, to the millikelvin.
        const double kelvin = QByteArray::number(300.0 - 0.001 * i, 'f', 3).toDouble();
        // Seconds since start is the same offset divided by 1000, so the gap shows in both the
        // stamp and the seconds column.
        lines += recordingDataLine(format, start.addMSecs(ms), ms / 1000.0, kelvin);
        written.times << double(start.addMSecs(ms).toMSecsSinceEpoch());
        written.temperatures << kelvin;
    }
    // The whole file is written at once at the path the reader resolves the name to (compare
    // reader.path() in readsEachFormat), so an .xlsx name puts its lines in its .tmp.
    return writeFile(recordingFilePath(fileName), lines) ? written : Written();
}

} // namespace

// Each private slot is one test; a slot ending in _data supplies the rows that the slot of the
// same name runs once each.
class TestRecordingReader : public QObject
{
    Q_OBJECT

private slots:
    void readsEachFormat_data();
    void readsEachFormat();
    void followsWhatIsAppended();
    void longLineIsOneSkippedLine_data();
    void longLineIsOneSkippedLine();
    void missingFile();
    void cancelledReadGoesOn_data();
    void cancelledReadGoesOn();
    void takenReadingsAreWhatIsNew();
    void numbersAsTheCLibraryReadsThem();
    void readsAcrossAnOffsetChange_data();
    void readsAcrossAnOffsetChange();
};

void TestRecordingReader::readsEachFormat_data()
{
    // chosen is the name handed to the reader, written is the name the readings were recorded
    // under, and csv picks the quoting and separator used for the damaged lines.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("csv");
    QTest::newRow("CSV") << "log.csv"
                         << "log.csv" << true;
    QTest::newRow("tab-separated") << "log.dat"
                                   << "log.dat" << false;
    QTest::newRow("no ending") << "log"
                               << "log" << false;
    QTest::newRow("workbook by its .tmp") << "run.xlsx"
                                          << "run.xlsx" << false;
    // A reader given the .tmp name itself must resolve to the same file as one given the workbook
    // name.
    QTest::newRow("the .tmp itself") << "run.xlsx.tmp"
                                     << "run.xlsx" << false;
}

void TestRecordingReader::readsEachFormat()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    QFETCH(bool, csv);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString writtenName = dir.filePath(written);
    const QString path = recordingFilePath(writtenName);

    Written expected = appendReadings(writtenName, 4);
    QVERIFY(!expected.times.isEmpty());
    const QByteArray sep = csv ? ";" : "\t";
    // Only the CSV format quotes its stamp, so these lines differ from good ones in a single field
    // each.
    const QByteArray stamp = csv ? "\"2024-03-06 00:00:10.000\"" : "2024-03-06 00:00:10.000";
    // Nine lines, each counted once as skipped: plain text, a line in the other format, an
    // impossible date, hour 24, four fields, two fields, a decimal comma, nan, and an empty field.
    const QList<QByteArray> damaged = {
        "garbage",
        csv ? "2024-03-06 00:00:10.000\t1.000\t2.000" : "\"2024-03-06 00:00:10.000\";1.000;2.000",
        (csv ? "\"2024-02-30 10:00:00.000\"" : "2024-02-30 10:00:00.000") + sep + "1.000" + sep + "2.000",
        (csv ? "\"2024-03-06 24:00:00.000\"" : "2024-03-06 24:00:00.000") + sep + "1.000" + sep + "2.000",
        stamp + sep + "1.000" + sep + "2.000" + sep + "3.000",
        stamp + sep + "1.000",
        stamp + sep + "1.000" + sep + "2,5",
        stamp + sep + "1.000" + sep + "nan",
        stamp + sep + sep + "2.000",
    };
    // The empty first line and the whitespace-only last line must not count as skipped, since the
    // expected count equals damaged.size().
    QByteArray bytes = "\r\n";
    for (const QByteArray &line : damaged)
        bytes += line + "\r\n";
    bytes += "   \r\n";
    QVERIFY(appendFile(path, bytes));
    // Indices 4 to 6 continue the series after the damage, so the expected lists are simply
    // joined.
    const Written later = appendReadings(writtenName, 3, 4);
    expected.times << later.times;
    expected.temperatures << later.temperatures;

    RecordingReader reader(dir.filePath(chosen));
    QCOMPARE(reader.path(), path);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.times(), expected.times);
    QCOMPARE(reader.temperatures(), expected.temperatures);
    QCOMPARE(reader.skippedLines(), qint64(damaged.size()));
    QVERIFY(reader.errorString().isEmpty());
    // After a read that reached the end of the file, nothing is left unread.
    QVERIFY(!reader.hasChanged());
}

void TestRecordingReader::followsWhatIsAppended()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("run.csv"));
    const Written first = appendReadings(fileName, 2);
    RecordingReader reader(fileName);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.times(), first.times);

    // A line caught half written is neither a reading nor damage until its end arrives.
    const QByteArray line =
        recordingDataLine(RecordingFormat::Csv, QDateTime(QDate(2024, 3, 6), QTime(1, 2, 3, 456)), 12.0, 77.345);
    // Only the first 20 bytes, with no line end, so the reader sees the file grow but has no
    // complete line to judge.
    QVERIFY(appendFile(fileName, line.left(20)));
    QVERIFY(reader.hasChanged());
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.times().size(), 2);
    QCOMPARE(reader.skippedLines(), qint64(0));
    // The rest of the line completes the reading, and "junk" then forms one more complete line
    // that is counted as skipped.
    QVERIFY(appendFile(fileName, line.mid(20) + "junk\r\n"));
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.times().size(), 3);
    QCOMPARE(reader.times().last(), double(QDateTime(QDate(2024, 3, 6), QTime(1, 2, 3, 456)).toMSecsSinceEpoch()));
    QCOMPARE(reader.temperatures().last(), 77.345);
    QCOMPARE(reader.skippedLines(), qint64(1));
    QVERIFY(!reader.hasChanged());

    // A file that got shorter was replaced: it is read again from its start.
    QVERIFY(QFile::remove(fileName));
    const Written replaced = appendReadings(fileName, 1, 5);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Restarted);
    QCOMPARE(reader.times(), replaced.times);
    QCOMPARE(reader.skippedLines(), qint64(0));
}

void TestRecordingReader::longLineIsOneSkippedLine_data()
{
    QTest::addColumn<bool>("acrossReads");
    QTest::newRow("in one read") << false;
    QTest::newRow("across reads") << true;
}

void TestRecordingReader::longLineIsOneSkippedLine()
{
    QFETCH(bool, acrossReads);
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("run.dat"));
    const Written before = appendReadings(fileName, 1);
    RecordingReader reader(fileName);
    // Three pieces of 3000 bytes with no line end form a single 9000-byte line. When acrossReads
    // is set, the reader sees it in pieces between reads.
    const QByteArray noise(3000, 'x');
    for (int i = 0; i < 3; ++i) {
        QVERIFY(appendFile(fileName, noise));
        if (acrossReads)
            QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    }
    QVERIFY(appendFile(fileName, "\r\n"));
    const Written after = appendReadings(fileName, 1, 1);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.skippedLines(), qint64(1));
    // Only the overlong line is lost; the readings on either side of it remain, in order.
    QCOMPARE(reader.times(), before.times + after.times);
}

void TestRecordingReader::missingFile()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("none.xlsx"));
    RecordingReader reader(fileName);
    // For a workbook name the reader opens its .tmp, so the error names that path.
    QCOMPARE(reader.readMore(), RecordingReader::Result::Failed);
    QVERIFY2(reader.errorString().startsWith(QStringLiteral("Cannot open %1.tmp: ").arg(fileName)),
             qPrintable(reader.errorString()));
    QVERIFY(reader.times().isEmpty());
}

void TestRecordingReader::cancelledReadGoesOn_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("CSV") << "run.csv";
    QTest::newRow("workbook without its .tmp") << "run.xlsx";
}

// A read stopped a third of the way keeps the readings before, in order; the next read has them all: a text
// file goes on where it stopped, a workbook is read again.
void TestRecordingReader::cancelledReadGoesOn()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString fileName = dir.filePath(name);
    // Enough lines that a read reports progress many times before it ends, leaving room to stop it
    // partway.
    constexpr int count = 60000;
    const Written written = writeReadings(fileName, count);
    QCOMPARE(written.times.size(), count);
    const bool workbook = recordingFormatFor(fileName) == RecordingFormat::Xlsx;
    // The workbook is built and its .tmp removed, so the reader has only the workbook to read.
    if (workbook) {
        QCOMPARE(buildRecordingWorkbook(fileName), WorkbookResult::Written);
        QVERIFY(QFile::remove(recordingFilePath(fileName)));
    }

    RecordingReader reader(fileName);
    qint64 lastDone = -1;
    qint64 lastTotal = 0;
    // Returning false cancels the read. The callback goes on while the total is still 0 or done is
    // below a third: with a total of 3,000,000, the first call with done of 1,000,000 or more
    // stops it.
    const auto stopAtAThird = [&](qint64 done, qint64 total) {
        lastDone = done;
        lastTotal = total;
        return total == 0 || done < total / 3;
    };
    QCOMPARE(reader.readMore(stopAtAThird), RecordingReader::Result::Cancelled);
    // The values recorded are those of the call that cancelled the read, so done must be between a
    // third and the total.
    QVERIFY(lastTotal > 0 && lastDone >= lastTotal / 3 && lastDone < lastTotal);
    QVERIFY(reader.errorString().isEmpty());
    const int partial = reader.times().size();
    QVERIFY2(partial > 0 && partial < count, qPrintable(QString::number(partial)));
    QCOMPARE(reader.times(), written.times.mid(0, partial));
    QCOMPARE(reader.temperatures(), written.temperatures.mid(0, partial));

    QVERIFY(reader.hasChanged());
    // The text file continues from where the read stopped; the workbook is read again from its
    // start and reports Restarted.
    QCOMPARE(reader.readMore(), workbook ? RecordingReader::Result::Restarted : RecordingReader::Result::Read);
    QCOMPARE(reader.times(), written.times);
    QCOMPARE(reader.temperatures(), written.temperatures);
    QVERIFY(!reader.hasChanged());
}

// Taken readings leave the reader; the next batch holds only what came after, its gaps counted from the
// recording's first reading, and a replaced file says that what was taken before is void.
void TestRecordingReader::takenReadingsAreWhatIsNew()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("run.dat"));
    const Written first = writeReadings(fileName, 30);
    RecordingReader reader(fileName);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    // takeReadings() moves the readings out, which leaves the reader's own lists empty, as checked
    // next.
    const RecordingReadings batch = reader.takeReadings();
    QCOMPARE(batch.times, first.times);
    QCOMPARE(batch.temperatures, first.temperatures);
    QVERIFY(batch.breaks.isEmpty());
    QVERIFY(reader.times().isEmpty());

    // The same recording, longer, with a gap before reading 40.
    const Written whole = writeReadings(fileName, 50, 40);
    QCOMPARE(whole.times.mid(0, 30), first.times);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    const RecordingReadings next = reader.takeReadings();
    QVERIFY(!next.restarted);
    QCOMPARE(next.times, whole.times.mid(30));
    QCOMPARE(next.temperatures, whole.temperatures.mid(30));
    // The break is at index 40, counted from the recording's first reading; within this batch of
    // 20 it would be 10.
    QCOMPARE(next.breaks, QVector<int>{40});
    // 60.7 s is the 700 ms step plus the one-minute gap.
    QCOMPARE(reader.longestGapSeconds(), 60.7);

    // Five readings are fewer than the 50 already read, so the file counts as replaced.
    const Written replaced = writeReadings(fileName, 5);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Restarted);
    const RecordingReadings again = reader.takeReadings();
    QVERIFY(again.restarted);
    QCOMPARE(again.times, replaced.times);
}

// Every temperature the recording step can write reads back as the C library reads its text.
void TestRecordingReader::numbersAsTheCLibraryReadsThem()
{
    RecordingLineParser parser(RecordingFormat::TabSeparated);
    // The fixed seed gives the same 2000 values on every run.
    QRandomGenerator random(7);
    const QDateTime stamp(QDate(2024, 1, 2), QTime(3, 4, 5, 6));
    QVector<double> values = {0.0, -1.5, 0.0005, 4.2, 77.35, 1234.5678, 99999999999.999, -0.001};
    for (int i = 0; i < 2000; ++i)
        values << (random.generateDouble() - 0.2) * std::pow(10.0, random.bounded(-3, 9));
    for (const double value : values) {
        // Dividing by 7 gives the seconds field digits that do not terminate.
        const QByteArray line = recordingDataLine(RecordingFormat::TabSeparated, stamp, value / 7.0, value);
        RecordedReading reading;
        QCOMPARE(parser.parse(line.constData(), line.size(), &reading), RecordingLineParser::Line::Reading);
        const QList<QByteArray> fields = line.trimmed().split('\t');
        // Compared exactly, so the parser must agree with strtod to the last bit of the text the
        // file holds.
        QCOMPARE(reading.temperature, std::strtod(fields.at(2).constData(), nullptr));
        QCOMPARE(reading.secondsSinceStart, std::strtod(fields.at(1).constData(), nullptr));
        QCOMPARE(reading.msecsSinceEpoch, stamp.toMSecsSinceEpoch());
    }
    // Numbers the recording step does not write but a reading may still hold.
    RecordedReading reading;
    // Exponent notation and a trailing \r with no \n must still give a reading.
    const QByteArray exponent = "2024-01-02 03:04:05.006\t1.5e2\t-2E-3\r";
    QCOMPARE(parser.parse(exponent.constData(), exponent.size(), &reading), RecordingLineParser::Line::Reading);
    QCOMPARE(reading.secondsSinceStart, 150.0);
    QCOMPARE(reading.temperature, -0.002);
}

void TestRecordingReader::readsAcrossAnOffsetChange_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("name");
    // Offsets are in seconds: 20700 is +05:45 and 23400 is +06:30.
    QTest::newRow("forward, +05:45 to +06:30") << 20700 << 23400 << "log.csv";
    QTest::newRow("back, +06:30 to +05:45") << 23400 << 20700 << "log.dat";
    // -9000 is -02:30 and -12600 is -03:30, so local clocks go back an hour.
    QTest::newRow("back an hour, -02:30 to -03:30, a workbook's .tmp") << -9000 << -12600 << "run.xlsx";
}

// Readings every 700 ms from a minute before a change of offset (at an odd second within the hour) to an hour
// and a half after it, their stamps the local times of their instants computed apart from Qt: each reads back
// as its instant, in order, although the stamps jump, and repeat where clocks went back.
void TestRecordingReader::readsAcrossAnOffsetChange()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(QString, name);
    const ZoneSwitch zone(QDateTime(QDate(2024, 10, 27), QTime(1, 20, 25), Qt::UTC).toSecsSinceEpoch(), before, after);
    // These two checks confirm that Qt's local time, too, changes offset exactly at switchMsecs().
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(zone.switchMsecs() - 1).offsetFromUtc(), before);
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(zone.switchMsecs()).offsetFromUtc(), after);

    QTemporaryDir dir;
    const QString fileName = dir.filePath(name);
    const RecordingFormat format = recordingFormatFor(fileName);
    // Starting 60.3 s before the switch puts reading 86 at 100 ms before it and reading 87 at 600
    // ms after it, so no reading falls on the switch itself.
    const qint64 start = zone.switchMsecs() - 60000 - 300;
    // (5400 + 60) × 10 / 7 = 7800 readings, covering 5460 s.
    const int count = (90 * 60 + 60) * 10 / 7;
    QByteArray lines = recordingHeaderLine(format);
    QStringList stamps;
    for (int i = 0; i < count; ++i) {
        const qint64 instant = start + 700 * qint64(i);
        lines += recordingDataLine(format, zone.wallClock(instant), 0.7 * i, 300.0 - 0.01 * i);
        stamps << zone.localText(instant);
    }
    QVERIFY(writeFile(recordingFilePath(fileName), lines));
    // Where clocks go back, the later stamps repeat earlier wall times, so the texts are sorted
    // only when the offset grows.
    QCOMPARE(std::is_sorted(stamps.begin(), stamps.end()), after > before);

    RecordingReader reader(fileName);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    QCOMPARE(reader.skippedLines(), qint64(0));
    QCOMPARE(reader.times().size(), count);
    for (int i = 0; i < count; ++i) {
        // The times are truncated to whole milliseconds and must match each reading's instant
        // exactly, including where two readings share a wall time.
        QVERIFY2(qint64(reader.times().at(i)) == start + 700 * qint64(i),
                 qPrintable(QStringLiteral("%1 read as %2").arg(stamps.at(i)).arg(qint64(reader.times().at(i)))));
    }
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestRecordingReader)
#include "tst_recording_reader.moc"
