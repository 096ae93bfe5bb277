// Statistics of recordings: files of every format written with gaps, restarts, excursions and a repeated autumn
// hour, read through the report and compared with the same figures computed apart in Python.
#include "expectedstatistics.h"
#include "recording-reader.h"
#include "recording-report.h"
#include "recording.h"
#include "report-output.h"
#include "series-statistics.h"
#include "testfiles.h"
#include "zoneswitch.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

struct Sample
{
    qint64 msecs = 0;
    double seconds = 0.0;
    double kelvin = 0.0;
};

// The temperature of reading i at t seconds in each shape.
double shapeKelvin(const QString &shape, int i, double t)
{
    if (shape == QLatin1String("wave"))
        return 278.0 + 5.0 * std::sin(2.0 * M_PI * t / 97.0) + 0.3 * std::sin(i * 1.7);
    if (shape == QLatin1String("broken sensor"))
        return i % 50 == 7 ? 0.0 : 77.0 + 0.01 * (i % 13);
    if (shape == QLatin1String("cooldown"))
        return 4.2 + 289.0 * std::exp(-t / 200.0);
    if (shape == QLatin1String("triangle")) {
        // Peaks exactly on 281.150 K, every third one a thousandth above it.
        const int phase = i % 20;
        if (phase == 10)
            return (i / 20) % 3 == 2 ? 281.151 : 281.15;
        return 270.0 + 11.15 * (1.0 - std::abs(phase - 10) / 10.0);
    }
    if (shape == QLatin1String("pulses")) {
        // Above 282 K for 10 s and for 40 s in turn, every 100 s.
        const int pulse = i / 100;
        return i % 100 < (pulse % 2 ? 40 : 10) ? 282.0 + 0.01 * (i % 7) : 280.0;
    }
    return 293.15;
}

// Readings every period seconds (a few milliseconds late, as real ones are) from 2024-03-05 10:00 local time,
// without the ones whose index lies in a missing range; from index restartAt on, a second run begins an hour and
// a half later with its seconds counting from 0 again.
QVector<Sample> plannedSamples(const QString &shape, int count, double period, const QString &missing, int restartAt)
{
    QVector<QPair<int, int>> gaps;
    for (const QString &range : missing.split(QLatin1Char(','), Qt::SkipEmptyParts))
        gaps.append({range.section(QLatin1Char('-'), 0, 0).toInt(), range.section(QLatin1Char('-'), 1).toInt()});
    const qint64 start = QDateTime(QDate(2024, 3, 5), QTime(10, 0), Qt::LocalTime).toMSecsSinceEpoch();
    QVector<Sample> samples;
    for (int i = 0; i < count; ++i) {
        if (std::any_of(gaps.begin(), gaps.end(),
                        [i](const QPair<int, int> &g) { return i >= g.first && i <= g.second; }))
            continue;
        const bool second = restartAt >= 0 && i >= restartAt;
        const int index = second ? i - restartAt : i;
        const double seconds = std::round((index * period + (i * 37 % 11) * 0.001) * 1000.0) / 1000.0;
        const qint64 runStart = second ? start + qint64(std::llround((restartAt * period + 5400.0) * 1000.0)) : start;
        samples.append({runStart + qint64(std::llround(seconds * 1000.0)), seconds, shapeKelvin(shape, i, i * period)});
    }
    return samples;
}

bool writeSamples(const QString &path, RecordingFormat format, const QVector<Sample> &samples)
{
    QByteArray lines = recordingHeaderLine(format);
    for (const Sample &s : samples)
        lines += recordingDataLine(format, QDateTime::fromMSecsSinceEpoch(s.msecs), s.seconds, s.kelvin);
    return writeFile(path, lines);
}

// Writes the recording fileName names; "sheets" makes a workbook of several sheets and removes its ".tmp". The
// file a reader reads, empty when it could not be written.
QString writeRecording(const QString &fileName, const QVector<Sample> &samples, int rowsPerSheet)
{
    const RecordingFormat format = recordingFormatFor(fileName);
    if (!writeSamples(recordingFilePath(fileName), format, samples))
        return QString();
    if (rowsPerSheet <= 0)
        return recordingFilePath(fileName);
    QString error;
    if (buildRecordingWorkbook(fileName, &error, rowsPerSheet) != WorkbookResult::Written ||
        !QFile::remove(recordingFilePath(fileName)))
        return QString();
    return fileName;
}

StatisticsSettings settingsFor(const ExpectedStatisticsOptions &options)
{
    StatisticsSettings settings;
    settings.deltaH = options.deltaH;
    if (options.high)
        settings.limits.high = *options.high;
    if (options.low)
        settings.limits.low = *options.low;
    settings.limits.delaySeconds = options.delay;
    settings.limits.hysteresis = options.hysteresis;
    return settings;
}

RecordingRange secondsRange(const ExpectedStatisticsOptions &options)
{
    RecordingRange range;
    for (const auto &[given, bound] :
         {std::make_pair(options.from, &range.from), std::make_pair(options.to, &range.to)}) {
        if (given) {
            RangeBound b;
            b.seconds = *given;
            b.text = QString::number(*given);
            *bound = b;
        }
    }
    return range;
}

std::optional<double> optionalOf(double value)
{
    return std::isnan(value) ? std::nullopt : std::optional<double>(value);
}

// A row of the planned recordings' table: the file's name, rows per sheet, the readings and the figures' options.
struct PlannedCase
{
    QString fileName;
    int rowsPerSheet = 0;
    QVector<Sample> samples;
    ExpectedStatisticsOptions options;
};

PlannedCase fetchPlannedCase()
{
    QFETCH(QString, fileName);
    QFETCH(int, rowsPerSheet);
    QFETCH(QString, shape);
    QFETCH(int, count);
    QFETCH(double, period);
    QFETCH(QString, missing);
    QFETCH(int, restartAt);
    QFETCH(double, high);
    QFETCH(double, low);
    QFETCH(double, delay);
    QFETCH(double, hysteresis);
    QFETCH(double, from);
    QFETCH(double, to);
    PlannedCase planned;
    planned.fileName = fileName;
    planned.rowsPerSheet = rowsPerSheet;
    planned.samples = plannedSamples(shape, count, period, missing, restartAt);
    planned.options.high = optionalOf(high);
    planned.options.low = optionalOf(low);
    planned.options.delay = delay;
    planned.options.hysteresis = hysteresis;
    planned.options.from = optionalOf(from);
    planned.options.to = optionalOf(to);
    return planned;
}

} // namespace

class TestRecordingStatistics : public QObject
{
    Q_OBJECT

private slots:
    void figuresMatchAnIndependentComputation_data();
    void figuresMatchAnIndependentComputation();
    void inMemoryFiguresEqualTheFileReport_data();
    void inMemoryFiguresEqualTheFileReport();
    void repeatedAutumnHour();
    void meanKineticTemperatureOfAWorkedExample_data();
    void meanKineticTemperatureOfAWorkedExample();
    void fedReadingByReading();
    void sumsLoseNothing_data();
    void sumsLoseNothing();
    void unreadableFiles_data();
    void unreadableFiles();
};

void TestRecordingStatistics::figuresMatchAnIndependentComputation_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("rowsPerSheet");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("period");
    QTest::addColumn<QString>("missing");
    QTest::addColumn<int>("restartAt");
    QTest::addColumn<double>("high");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("delay");
    QTest::addColumn<double>("hysteresis");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    // What the fixture is made to show, so that a fixture that shows nothing fails: gaps and excursions found by
    // the independent computation (-1: any).
    QTest::addColumn<int>("gaps");
    QTest::addColumn<int>("excursions");

    QTest::newRow("CSV with gaps, both limits, delay and hysteresis")
        << "log.csv" << 0 << "wave" << 1200 << 1.0 << "200-229,400-404,900-1000" << -1 << 281.15 << 275.15 << 6.0 << 0.5
        << none << none << 3 << -1;
    QTest::newRow("tab-separated, started again") << "log.dat" << 0 << "wave" << 800 << 0.5 << "100-140" << 500
                                                  << 281.15 << none << 0.0 << 0.0 << none << none << 2 << -1;
    QTest::newRow("a stretch by seconds") << "log.csv" << 0 << "wave" << 1200 << 1.0 << "200-229,400-404" << -1
                                          << 281.15 << 275.15 << 3.0 << 0.2 << 150.006 << 700.006 << 2 << -1;
    QTest::newRow("XLSX .tmp") << "run.xlsx" << 0 << "wave" << 600 << 2.0 << "300-303" << -1 << none << none << 0.0
                               << 0.0 << none << none << 1 << -1;
    QTest::newRow("workbook of two sheets") << "book.xlsx" << 400 << "wave" << 700 << 1.0 << "500-520" << -1 << none
                                            << 275.15 << 0.0 << 0.0 << none << none << 1 << -1;
    QTest::newRow("peaks on the limit are no excursion") << "peaks.csv" << 0 << "triangle" << 400 << 1.0 << "" << -1
                                                         << 281.15 << 270.0 << 0.0 << 0.0 << none << none << 0 << 6;
    QTest::newRow("a delay swallows the short excursions") << "pulses.csv" << 0 << "pulses" << 800 << 1.0 << "" << -1
                                                           << 281.0 << none << 30.0 << 0.0 << none << none << 0 << 4;
    QTest::newRow("one reading beyond the limit")
        << "one.csv" << 0 << "wave" << 1 << 1.0 << "" << -1 << 270.0 << none << 0.0 << 0.0 << none << none << 0 << 1;
    QTest::newRow("cooling to 4 K, where e^(-dH/RT) underflows")
        << "cryostat.tsv" << 0 << "cooldown" << 3000 << 1.0 << "10-12" << -1 << none << 10.0 << 60.0 << 0.0 << none
        << none << 1 << 1;
    QTest::newRow("all of it below 5 K") << "cold.csv" << 0 << "cooldown" << 3000 << 1.0 << "2500-2510" << -1 << none
                                         << 4.3 << 0.0 << 0.0 << 1500.0 << none << 1 << 1;
    QTest::newRow("readings of 0 K leave no mean kinetic temperature")
        << "broken.csv" << 0 << "broken sensor" << 300 << 1.0 << "" << -1 << none << 70.0 << 0.0 << 0.0 << none << none
        << 0 << 6;
    QTest::newRow("a hundred thousand readings") << "long.csv" << 0 << "wave" << 100000 << 0.1 << "50000-50100" << -1
                                                 << 281.15 << 275.15 << 1.0 << 0.1 << none << none << 1 << -1;
}

void TestRecordingStatistics::figuresMatchAnIndependentComputation()
{
    const PlannedCase planned = fetchPlannedCase();
    const ExpectedStatisticsOptions &options = planned.options;
    QFETCH(int, gaps);
    QFETCH(int, excursions);

    QTemporaryDir dir;
    const QString name = dir.filePath(planned.fileName);
    const QString path = writeRecording(name, planned.samples, planned.rowsPerSheet);
    QVERIFY(!path.isEmpty());

    RecordingReport report;
    QString error;
    QVERIFY2(reportRecording(name, settingsFor(options), secondsRange(options), &report, &error), qPrintable(error));
    QCOMPARE(report.scan.path, path);
    QCOMPARE(report.scan.skippedLines, qint64(0));
    const QJsonObject expected = expectedStatistics(path, options);
    const QJsonObject actual = reportJson(report);
    const QString difference = statisticsDifference(actual, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    if (gaps >= 0)
        QCOMPARE(expected.value("gaps").toObject().value("count").toInt(), gaps);
    if (excursions >= 0)
        QCOMPARE(expected.value("excursions").toArray().size(), excursions);
}

void TestRecordingStatistics::inMemoryFiguresEqualTheFileReport_data()
{
    figuresMatchAnIndependentComputation_data();
}

// The viewer's figures come from the readings its reader holds: for the file's own range, and for a view's range
// of instants over the middle of the recording, they are the file report's to the last bit.
void TestRecordingStatistics::inMemoryFiguresEqualTheFileReport()
{
    const PlannedCase planned = fetchPlannedCase();
    const ExpectedStatisticsOptions &options = planned.options;
    const QVector<Sample> &samples = planned.samples;

    QTemporaryDir dir;
    const QString name = dir.filePath(planned.fileName);
    QVERIFY(!writeRecording(name, samples, planned.rowsPerSheet).isEmpty());
    const StatisticsSettings settings = settingsFor(options);

    RecordingReader reader(name);
    QCOMPARE(reader.readMore(), RecordingReader::Result::Read);
    RecordingReadings readings = reader.takeReadings();
    RecordedSeries series;
    series.take(readings);
    QCOMPARE(series.size(), samples.size());
    QCOMPARE(series.seconds.size(), samples.size());

    // A view of the middle third, its edges between milliseconds as a plot's are.
    const double third = double(samples.last().msecs - samples.first().msecs) / 3.0;
    const RecordingRange view =
        instantRange(samples.first().msecs + third + 0.4, samples.first().msecs + 2 * third + 0.6);
    for (const RecordingRange &range : {secondsRange(options), view}) {
        RecordingReport fromFile;
        QString error;
        QVERIFY2(reportRecording(name, settings, range, &fromFile, &error), qPrintable(error));
        RecordingReport inMemory = fromFile;
        inMemory.figures = RecordingStatistics::Figures();
        QVERIFY(reportSeries(series, settings, range, &inMemory));
        QCOMPARE(inMemory.scan.readings, fromFile.scan.readings);
        const QString difference = statisticsDifference(reportJson(inMemory), reportJson(fromFile));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        QCOMPARE(reportJson(inMemory), reportJson(fromFile));
    }
}

void TestRecordingStatistics::repeatedAutumnHour()
{
    // Clocks go back from +02:00 to +01:00 at 01:00 UTC: the local hour from 02:00 comes twice.
    const qint64 switchSecs = QDateTime(QDate(2024, 10, 27), QTime(1, 0), Qt::UTC).toSecsSinceEpoch();
    const ZoneSwitch zone(switchSecs, 7200, 3600);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("autumn.csv"));
    // A reading every 10 s for two hours around the switch; above 281.15 K for the 20 minutes around it.
    const qint64 start = zone.switchMsecs() - 3600 * 1000;
    QByteArray lines = recordingHeaderLine(RecordingFormat::Csv);
    QStringList stamps;
    const int count = 721;
    for (int i = 0; i < count; ++i) {
        const qint64 instant = start + qint64(i) * 10000;
        const double kelvin = std::abs(i - 360) < 60 ? 282.0 + 0.001 * i : 280.0;
        lines += recordingDataLine(RecordingFormat::Csv, zone.wallClock(instant), i * 10.0, kelvin);
        stamps << zone.localText(instant);
    }
    QVERIFY(writeFile(name, lines));
    // The file's time stamps go back an hour midway.
    QVERIFY(!std::is_sorted(stamps.begin(), stamps.end()));
    QCOMPARE(recordingStampText(zone.switchMsecs()), stamps.at(360));

    ExpectedStatisticsOptions options;
    options.high = 281.15;
    options.delay = 60.0;
    RecordingReport report;
    QString error;
    QVERIFY2(reportRecording(name, settingsFor(options), RecordingRange(), &report, &error), qPrintable(error));
    const RecordingStatistics::Figures &f = report.figures;
    // Two hours, with nothing missing and nothing counted twice.
    QCOMPARE(f.spanSeconds, 7200.0);
    QCOMPARE(f.coveredSeconds, 7200.0);
    QCOMPARE(f.gaps.size(), 0);
    QCOMPARE(f.last.msecsSinceEpoch - f.first.msecsSinceEpoch, qint64(7200 * 1000));
    QCOMPARE(f.excursions.size(), 1);
    QCOMPARE(f.excursions.first().duration(none), 1190.0);
    QCOMPARE(f.excursions.first().endStamp - f.excursions.first().startStamp, qint64(1190 * 1000));
    QCOMPARE(f.secondsAbove, 1190.0);
    QString difference = statisticsDifference(reportJson(report), expectedStatistics(name, options));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // The JSON tells the two passes apart by their offsets.
    QCOMPARE(reportJson(report).value("last").toObject().value("time").toString(),
             zone.localText(start + 7200 * 1000).replace(' ', 'T') + QStringLiteral("+01:00"));

    // A stretch from the second 02:30, named by its offset, is the last half hour.
    RecordingRange range;
    RangeBound from;
    const QString secondPass = zone.localText(zone.switchMsecs() + 1800 * 1000).replace(' ', 'T') + "+01:00";
    QVERIFY2(parseRangeBound(secondPass, &from, &error), qPrintable(error));
    range.from = from;
    QVERIFY2(reportRecording(name, settingsFor(options), range, &report, &error), qPrintable(error));
    options.from = 5400.0;
    difference = statisticsDifference(reportJson(report), expectedStatistics(name, options));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(report.figures.readings, qint64(181));
}

void TestRecordingStatistics::meanKineticTemperatureOfAWorkedExample_data()
{
    QTest::addColumn<double>("deltaH");
    QTest::addColumn<double>("worked");
    // Half the time at 20 °C and half at 30 °C. Worked by hand from the formula in long double (ΔH/R = 10000 K
    // for the default): Tmkt = 10000 / -ln((e^(-10000/293.15) + e^(-10000/303.15)) / 2) = 299.410 K (26.26 °C),
    // above the mean of 298.15 K as the formula's weighting of the warmer half makes it.
    QTest::newRow("default activation energy") << 83.144 << 299.41;
    QTest::newRow("60 kJ/mol") << 60.0 << 299.06;
}

void TestRecordingStatistics::meanKineticTemperatureOfAWorkedExample()
{
    QFETCH(double, deltaH);
    QFETCH(double, worked);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("halves.csv"));
    // A reading a minute for a day: 720 at 20 °C, then 720 at 30 °C, so that each holds 43170 s of weight.
    QVector<Sample> samples;
    const qint64 start = QDateTime(QDate(2024, 6, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    for (int i = 0; i < 1440; ++i)
        samples.append({start + i * 60000, i * 60.0, i < 720 ? 293.15 : 303.15});
    QVERIFY(writeSamples(name, RecordingFormat::Csv, samples));
    StatisticsSettings settings;
    settings.deltaH = deltaH;
    RecordingReport report;
    QString error;
    QVERIFY2(reportRecording(name, settings, RecordingRange(), &report, &error), qPrintable(error));

    const long double a = (long double)deltaH * 1000.0L / 8.3144L;
    const long double closedForm = a / -std::log((std::exp(-a / 293.15L) + std::exp(-a / 303.15L)) / 2.0L);
    QVERIFY2(std::fabs(report.figures.meanKineticTemperature - double(closedForm)) < 1e-9,
             qPrintable(QString::number(report.figures.meanKineticTemperature, 'f', 12)));
    QVERIFY(std::fabs(report.figures.meanKineticTemperature - worked) < 0.005);
    QVERIFY(report.figures.timeWeighted);
    QCOMPARE(report.figures.coveredSeconds, 1439 * 60.0);
}

void TestRecordingStatistics::fedReadingByReading()
{
    // The figures of a stretch are those of its readings fed alone, as a view of the stretch would feed them.
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("log.csv"));
    const QVector<Sample> samples = plannedSamples(QStringLiteral("wave"), 500, 1.0, QStringLiteral("100-120"), -1);
    QVERIFY(writeSamples(name, RecordingFormat::Csv, samples));
    StatisticsSettings settings;
    settings.limits.high = 281.15;
    RecordingRange range;
    RangeBound from;
    RangeBound to;
    QString error;
    QVERIFY(parseRangeBound(QStringLiteral("50"), &from, &error));
    // The reading that came 400 s after the first, 21 having been missed before it.
    const Sample end = samples.at(379);
    QCOMPARE(std::floor(end.seconds), 400.0);
    QVERIFY(parseRangeBound(recordingStampText(end.msecs), &to, &error));
    range.from = from;
    range.to = to;
    RecordingReport report;
    QVERIFY2(reportRecording(name, settings, range, &report, &error), qPrintable(error));

    RecordingStatistics statistics(settings);
    bool afterGap = false;
    for (int i = 0; i < samples.size(); ++i) {
        const Sample &s = samples.at(i);
        afterGap = afterGap || (i > 0 && s.seconds - samples.at(i - 1).seconds > 3.0);
        if (s.seconds >= 50.0 && s.msecs < end.msecs) {
            // The kelvin as the file holds it, to the thousandth.
            statistics.add(
                {s.seconds - samples.first().seconds, s.msecs, std::round(s.kelvin * 1000.0) / 1000.0, afterGap});
            afterGap = false;
        }
    }
    QCOMPARE(report.figures.readings, qint64(379 - 50));
    RecordingReport fed = report;
    fed.figures = statistics.figures();
    const QString difference = statisticsDifference(reportJson(fed), reportJson(report));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(reportJson(fed), reportJson(report));
}

void TestRecordingStatistics::sumsLoseNothing_data()
{
    QTest::addColumn<QVector<double>>("terms");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<double>("exact");
    // The doubles' exact sums rounded once. Plain addition gives 100000.00000133288 and 0: every step rounds, or
    // one large term swallows the small.
    QTest::newRow("a tenth a million times") << QVector<double>{0.1} << 1000000 << 100000.0;
    QTest::newRow("small beside large") << QVector<double>{1e16, 1.0, -1e16} << 1 << 1.0;
}

void TestRecordingStatistics::sumsLoseNothing()
{
    QFETCH(QVector<double>, terms);
    QFETCH(int, repeat);
    QFETCH(double, exact);
    CompensatedSum sum;
    for (int i = 0; i < repeat; ++i) {
        for (const double term : qAsConst(terms))
            sum.add(term);
    }
    QVERIFY2(sum.value() == exact, qPrintable(QString::number(sum.value(), 'g', 17)));
}

void TestRecordingStatistics::unreadableFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << QByteArray() << "Cannot open";
    QTest::newRow("no readings") << QByteArray("\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n")
                                 << "holds no readings";
    QTest::newRow("not a recording") << QByteArray("%PDF-1.4\n1 0 obj\n") << "holds no readings";
}

void TestRecordingStatistics::unreadableFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("log.csv"));
    if (!content.isEmpty())
        QVERIFY(writeFile(name, content));
    RecordingReport report;
    QString reason;
    QVERIFY(!reportRecording(name, StatisticsSettings(), RecordingRange(), &report, &reason));
    QVERIFY2(reason.contains(error) && reason.contains(name), qPrintable(reason));
}

QTEST_GUILESS_MAIN(TestRecordingStatistics)
#include "tst_recording_statistics.moc"
