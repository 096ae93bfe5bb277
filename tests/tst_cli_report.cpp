// thermavik-cli report as a lab files it: a recording the tool made from a real simulator, reported as JSON and
// as text, against the same figures computed apart in Python and against what the simulator sent; files it
// cannot read, and options it refuses.
#include "cliprocess.h"
#include "expectedstatistics.h"
#include "recordinglines.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Recording a hundred readings at 100 ms takes about ten seconds, so the record run gets this
// longer limit.
constexpr int runTimeoutMs = 60000;

// "FILE: key = value" lines of one file: each key's first value, and how often each key came.
struct TextReport
{
    // Keyed by the text before the first " = ". A later line with the same key does not replace
    // the value stored here.
    QMap<QString, QString> values;
    // Counts every line with a key, so repeated keys such as "excursion" can be compared with list
    // sizes.
    QMap<QString, int> counts;
};

TextReport textReport(const CliResult &result, const QString &file)
{
    TextReport report;
    // Only lines that start with the file's name and ": " are read, so lines about other files are
    // skipped. Example: "run.csv: mean = 281.123 K" gives key "mean" and value "281.123 K".
    const QString prefix = file + QStringLiteral(": ");
    for (const QByteArray &raw : result.lines()) {
        const QString line = QString::fromUtf8(raw);
        if (!line.startsWith(prefix))
            continue;
        const QString rest = line.mid(prefix.size());
        const QString key = rest.section(QStringLiteral(" = "), 0, 0);
        if (!report.values.contains(key))
            report.values.insert(key, rest.section(QStringLiteral(" = "), 1));
        ++report.counts[key];
    }
    return report;
}

// The figure a text value begins with: "281.123 K at ..." gives 281.123.
double leadingNumber(const QString &text)
{
    return text.section(QLatin1Char(' '), 0, 0).toDouble();
}

} // namespace

class TestCliReport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reportsWhatTheInstrumentSent();
    void unreadableFilesExitOneNamingThem();
    void badOptionsAreUsageErrors_data();
    void badOptionsAreUsageErrors();

private:
    // Every file a test makes lives under workDir, so each test function starts from an empty
    // directory of its own.
    QString path(const QString &name) const { return workDir->filePath(name); }

    // Held by pointer so init can replace it with a fresh directory before each test and cleanup
    // can delete it afterwards.
    std::unique_ptr<QTemporaryDir> workDir;
};

void TestCliReport::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    // Points THERMAVIK_SIMULATOR_DIR at a "simulators" path inside this test's temporary
    // directory. The path does not have to exist yet.
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
}

void TestCliReport::cleanup()
{
    // Resetting destroys the QTemporaryDir, which by default removes the directory and everything
    // the test wrote into it.
    workDir.reset();
}

void TestCliReport::reportsWhatTheInstrumentSent()
{
    // Cooling from 295 K towards 270 K with a time constant of 5 s: above the high limit for the first 2.9 s of
    // the simulator's life, below the low one from 7.1 s on. A hundred readings at 100 ms cross both even when the
    // tool's first reading comes two seconds late on a busy machine.
    SimulatorProcess simulator;
    QString error;
    QVERIFY2(simulator.start(path(QStringLiteral("trace.txt")),
                             {"--period", "100", "--start-temperature", "295", "--base-temperature", "270",
                              "--time-constant", "5", "--noise", "0.02"},
                             &error),
             qPrintable(error));
    const QString file = path(QStringLiteral("run.csv"));
    const CliResult recorded =
        runCli({"record", simulator.portPath(), "--output", file, "--count", "100", "--quiet"}, runTimeoutMs);
    QCOMPARE(recorded.exitCode, 0);
    // Recording must succeed and give exactly the requested count before the report checks mean
    // anything.
    const QStringList kelvins = kelvinsOf(recordingRows(file));
    QCOMPARE(kelvins.size(), 100);
    // The recorded kelvins are checked against the simulator's sent readings through runIn, which
    // must not return a negative value.
    QVERIFY(runIn(kelvins, simulator.sentReadings()) >= 0);

    // One set of limits is used for the JSON run, the text run and the Python reference, so all
    // three describe the same analysis.
    const QStringList limits = {"--high", "8C", "--low", "276", "--delay", "0.3", "--hysteresis", "0.05"};
    const CliResult json = runCli(QStringList{"report", file, "--json"} + limits);
    QCOMPARE(json.exitCode, 0);
    // With one file and --json, the whole report is a single line.
    QCOMPARE(json.lines().size(), 1);
    const QJsonObject report = jsonLine(json.lines().first());
    QCOMPARE(report.value("ok").toBool(), true);
    QCOMPARE(report.value("file").toString(), file);

    ExpectedStatisticsOptions options;
    // Same as --high 8C: 8 + 273.15 = 281.15 K.
    options.high = 281.15;
    options.low = 276.0;
    options.delay = 0.3;
    options.hysteresis = 0.05;
    const QJsonObject expected = expectedStatistics(file, options);
    // An empty string means the tool's JSON matches the independently computed figures.
    const QString difference = statisticsDifference(report, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // The extremes are readings the instrument sent.
    QVERIFY(simulator.sentReadings().contains(
        QString::number(report.value("minimum").toObject().value("kelvin").toDouble(), 'f', 3)));
    QVERIFY(simulator.sentReadings().contains(
        QString::number(report.value("maximum").toObject().value("kelvin").toDouble(), 'f', 3)));
    // The readings are compared as numbers, not as strings, so "99.5" is not taken as larger than
    // "100.2".
    const auto [lowest, highest] = std::minmax_element(
        kelvins.begin(), kelvins.end(), [](const QString &a, const QString &b) { return a.toDouble() < b.toDouble(); });
    QCOMPARE(report.value("minimum").toObject().value("kelvin").toDouble(), lowest->toDouble());
    QCOMPARE(report.value("maximum").toObject().value("kelvin").toDouble(), highest->toDouble());
    // The run crossed both limits: the fixture shows what it is for.
    QVERIFY(expected.value("excursions").toArray().size() >= 2);

    // The text: the same figures to the file's three decimals.
    const CliResult text = runCli(QStringList{"report", file} + limits);
    QCOMPARE(text.exitCode, 0);
    const TextReport lines = textReport(text, file);
    QCOMPARE(lines.values.value("readings"), QStringLiteral("100"));
    const auto near = [&](const char *key, double value) {
        const double shown = leadingNumber(lines.values.value(QLatin1String(key)));
        // Three decimals round by at most 0.0005. The 1e-9 absorbs binary rounding when the
        // difference lands exactly on that bound.
        return std::fabs(shown - value) <= 0.0005 + 1e-9;
    };
    QVERIFY(near("mean", expected.value("mean").toDouble()));
    QVERIFY(near("standard deviation", expected.value("standardDeviation").toDouble()));
    QVERIFY(near("mean kinetic temperature", expected.value("meanKineticTemperature").toDouble()));
    QVERIFY(near("minimum", expected.value("minimum").toObject().value("kelvin").toDouble()));
    QVERIFY(near("maximum", expected.value("maximum").toObject().value("kelvin").toDouble()));
    QVERIFY(near("span", expected.value("spanSeconds").toDouble()));
    QVERIFY(near("above high limit", expected.value("secondsAbove").toDouble()));
    QVERIFY(near("below low limit", expected.value("secondsBelow").toDouble()));
    // The text line for the minimum must name the same time as the reference.
    QVERIFY(lines.values.value("minimum").contains(expected.value("minimum").toObject().value("time").toString()));
    QCOMPARE(lines.counts.value("excursion"), expected.value("excursions").toArray().size());
    QCOMPARE(lines.counts.value("gap"), expected.value("gaps").toObject().value("count").toInt());
    // The summary "excursions" count must agree with the number of per-excursion lines.
    QCOMPARE(lines.values.value("excursions").toInt(), expected.value("excursions").toArray().size());
}

void TestCliReport::unreadableFilesExitOneNamingThem()
{
    const QString good = path(QStringLiteral("good.dat"));
    // A tab-separated file with a header, CRLF line ends and two readings. Its mean is (293.150 +
    // 293.250) / 2 = 293.200 K.
    QVERIFY(writeFile(good, "Timestamp\tSeconds since start\tTemperature, K\r\n"
                            "2026-12-13 17:00:00.000\t0.000\t293.150\r\n"
                            "2026-12-13 17:00:01.000\t1.000\t293.250\r\n"));
    const QString missing = path(QStringLiteral("missing.csv"));
    const QString empty = path(QStringLiteral("empty.csv"));
    // A quoted, semicolon-separated header with no readings after it.
    QVERIFY(writeFile(empty, "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n"));
    const QString folder = path(QStringLiteral("folder.csv"));
    // A directory named like a recording, so opening it as a file fails.
    QVERIFY(QDir().mkpath(folder));

    // The same mixed arguments run in both output modes. One good file among bad ones still gives
    // exit code 1.
    for (const bool json : {false, true}) {
        const CliResult result = runCli(QStringList{"report", missing, good, empty, folder} +
                                        (json ? QStringList{"--json"} : QStringList()));
        QCOMPARE(result.exitCode, 1);
        const QString err = QString::fromUtf8(result.err);
        for (const QString &bad : {missing, empty, folder})
            QVERIFY2(err.contains(QStringLiteral("thermavik-cli: %1: ").arg(bad)), qPrintable(err));
        // Errors name only the files that failed.
        QVERIFY2(!err.contains(good), qPrintable(err));
        if (json) {
            // One JSON line per argument, in argument order: missing, good, empty, folder.
            QCOMPARE(result.lines().size(), 4);
            QCOMPARE(jsonLine(result.lines().at(0)).value("ok").toBool(), false);
            QCOMPARE(jsonLine(result.lines().at(1)).value("readings").toInt(), 2);
            QCOMPARE(jsonLine(result.lines().at(1)).value("ok").toBool(), true);
            QVERIFY(jsonLine(result.lines().at(3)).value("error").toString().contains(folder));
        } else {
            // The good file is reported all the same, and only it.
            QCOMPARE(textReport(result, good).values.value("mean"), QStringLiteral("293.200 K"));
            // A file that failed must not appear on standard output in text mode.
            QVERIFY(!result.out.contains(missing.toUtf8()));
        }
    }
}

void TestCliReport::badOptionsAreUsageErrors_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message");
    // This row has empty options, so the test function leaves out the file as well and only
    // "report" is passed.
    QTest::newRow("no file") << QStringList() << "no recording given";
    QTest::newRow("no temperature") << QStringList{"--high", "warm"} << "--high warm is no temperature";
    // -280 C is below absolute zero (-273.15 C), so it is refused as a temperature.
    QTest::newRow("below absolute zero") << QStringList{"--low", "-280C"} << "--low -280C is no temperature";
    QTest::newRow("low above high") << QStringList{"--low", "300", "--high", "290"} << "--low must be below --high";
    QTest::newRow("negative delay") << QStringList{"--high", "300", "--delay", "-1"} << "--delay takes seconds";
    QTest::newRow("no activation energy") << QStringList{"--delta-h", "0"} << "--delta-h takes kJ/mol";
    QTest::newRow("no time") << QStringList{"--from", "yesterday"} << "--from: \"yesterday\" is no time";
    // February has no 30th, so the date is refused even though its format is valid.
    QTest::newRow("impossible date") << QStringList{"--to", "2026-02-30"} << "--to: \"2026-02-30\" is no time";
    QTest::newRow("ends before it begins")
        << QStringList{"--from", "2026-12-13 17:00", "--to", "2026-12-13 16:00"} << "--to must come after --from";
}

void TestCliReport::badOptionsAreUsageErrors()
{
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    const QString file = path(QStringLiteral("log.dat"));
    // A headerless file with one valid reading. It exists so that the options are the only thing
    // that can fail.
    QVERIFY(writeFile(file, "2026-12-13 17:00:00.000\t0.000\t293.150\r\n"));
    const CliResult result =
        runCli(QStringList{"report"} + (options.isEmpty() ? QStringList() : QStringList{file}) + options);
    // Usage errors exit with 2, unlike the unreadable-file case, which exits with 1.
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    // Nothing is reported on standard output when the options are refused.
    QVERIFY(result.out.isEmpty());
}

QTEST_GUILESS_MAIN(TestCliReport)
#include "tst_cli_report.moc"
