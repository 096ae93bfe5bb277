// thermavik-cli record --alarm end to end: real simulators driven across a limit, frozen and unplugged, a real
// mosquitto broker and subscriber, a real alarm program. What the tool logged (with journald's priorities), wrote
// to the alarm log (read back by Python), handed to the program and published is compared with the recording,
// and the recording with what the instrument sent. Home Assistant's discovery configurations are rendered with
// Jinja2 against the messages the tool really published.
#include "alarmlogrows.h"
#include "cliprocess.h"
#include "mqttbroker.h"
#include "recordedrows.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>

namespace {

constexpr int stepTimeoutMs = 30000;
constexpr int runTimeoutMs = 60000;
// From 300 K towards 290 K with a time constant of 30 s, a reading every 100 ms: 298 K is passed 6.7 s after the
// simulator started, 297.5 K after 8.6 s and 297 K after 10.7 s.
const QStringList warmingFreezer = {QStringLiteral("--noise"),
                                    QStringLiteral("0"),
                                    QStringLiteral("--start-temperature"),
                                    QStringLiteral("300"),
                                    QStringLiteral("--base-temperature"),
                                    QStringLiteral("290"),
                                    QStringLiteral("--time-constant"),
                                    QStringLiteral("30"),
                                    QStringLiteral("--period"),
                                    QStringLiteral("100")};
const QStringList steadyReadings =
    steadyCoolingOptions() + QStringList{QStringLiteral("--period"), QStringLiteral("100")};

// The alarm program of the tests: its THERMAVIK_ variables into the next numbered file of the folder it is given.
const char recordingProgram[] = "#!/bin/sh\n"
                                "n=$(ls \"$1\" | wc -l)\n"
                                "env | grep '^THERMAVIK_' > \"$1/.event\"\n"
                                "mv \"$1/.event\" \"$1/event-$n.env\"\n";

// Renders the discovery configurations' templates as Home Assistant does: Jinja2, with "value" the payload and
// "value_json" the payload parsed as JSON. Reads [[topic, payload], ...]; prints every configuration with what
// its templates make of each message on its topics.
const char renderScript[] = R"(
import jinja2, json, sys
messages = json.load(open(sys.argv[1]))
env = jinja2.Environment()
def render(template, payload):
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return env.from_string(template).render(value=payload, value_json=value_json)
out = []
for topic, payload in messages:
    if not topic.endswith("/config") or payload == "":
        continue
    config = json.loads(payload)
    entry = {"topic": topic, "config": config, "values": [], "availability": []}
    for t, p in messages:
        if t == config["state_topic"]:
            entry["values"].append([p, render(config["value_template"], p)])
    for availability in config.get("availability", []):
        for t, p in messages:
            if t == availability["topic"]:
                entry["availability"].append([p, render(availability["value_template"], p)])
    out.append(entry)
print(json.dumps(out))
)";

// Turns a recording's timestamp into milliseconds since the epoch, so it can be compared with the
// alarm log's numeric Time and Start fields. The pattern carries no zone, so Qt reads the text as
// local time.
qint64 fileStampMillis(const QString &stamp)
{
    return QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toMSecsSinceEpoch();
}

// Reads the ISO 8601 text with milliseconds that THERMAVIK_START carries. Any offset written in
// the text is honoured, so the result is an instant that can be compared with fileStampMillis.
qint64 isoMillis(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch();
}

// Rounds printf-style to three decimals, the form in which the tool's kelvins, limits and
// durations are compared here: 298.0 gives "298.000" and 0.5 gives "0.500". Comparing these
// strings keeps float noise out of the checks.
QString threeDecimals(double value)
{
    return QString::asprintf("%.3f", value);
}

// A high limit's alarm as the recording's readings raise it, found without the program's evaluator: the row of
// its first reading beyond the limit, of the reading that ended the delay and of the reading back inside by the
// hysteresis (-1 when none), and the highest reading meanwhile.
struct ExpectedAlarm
{
    // Row of the first reading in the unbroken run beyond the limit that led to the raise. Reset
    // to -1 at the end when nothing was raised.
    int start = -1;
    // Row at which the time since start first reached the delay, or -1 when the readings never
    // stayed beyond the limit that long.
    int raise = -1;
    // First row after the raise at or below limit minus hysteresis. Stays -1 if the rows end
    // first.
    int clear = -1;
    // Highest kelvin from start up to and including clear. Meaningful only when raise is 0 or
    // more.
    double extreme = 0.0;
};

// One pass works as a two-state machine: before the raise each reading beyond the limit starts or
// extends a run and a reading inside ends it; after the raise only the clear condition is looked
// at. With the falling readings of warmingFreezer, limit 298, delay 2 and a reading every 0.1 s
// from the first row beyond: start is 0, raise is the row 2.0 s later (about 20), and clear is the
// first row at or below 297.5. With delay 30 the readings are back inside long before 30 s, so
// nothing is raised.
ExpectedAlarm expectHighAlarm(const QVector<RecordingRow> &rows, double limit, double delay, double hysteresis)
{
    ExpectedAlarm alarm;
    for (int i = 0; i < rows.size(); ++i) {
        const double kelvin = rows.at(i).kelvin.toDouble();
        // Once raised, readings between limit minus hysteresis and the limit keep the alarm on.
        // Only the clear test below can end it.
        if (alarm.raise >= 0) {
            alarm.extreme = qMax(alarm.extreme, kelvin);
            // At or below counts: with 298 and 0.5, a reading of 297.6 keeps the alarm raised and
            // 297.5 clears it.
            if (kelvin <= limit - hysteresis) {
                alarm.clear = i;
                break;
            }
        } else if (kelvin > limit) {
            if (alarm.start < 0) {
                alarm.start = i;
                alarm.extreme = kelvin;
            }
            alarm.extreme = qMax(alarm.extreme, kelvin);
            // The tolerance absorbs floating error in the difference of two seconds values, so a
            // gap computed as 1.9999999 still raises at a 2 s delay. A delay of 0 raises on the
            // first reading beyond the limit.
            if (rows.at(i).seconds - rows.at(alarm.start).seconds >= delay - 1e-6)
                alarm.raise = i;
        } else {
            // Coming back inside before the delay ends throws the run away. The next crossing
            // times its delay afresh from its own first reading.
            alarm.start = -1;
        }
    }
    // A run still open at the end of the rows without a raise is not reported. Callers can then
    // treat start and raise alike as -1 for "no alarm".
    if (alarm.raise < 0)
        alarm.start = -1;
    return alarm;
}

// The events the alarm program was run for, in order: its THERMAVIK_ variables.
QVector<QMap<QString, QString>> programRuns(const QString &folder)
{
    QVector<QMap<QString, QString>> runs;
    // Reads event-0.env, event-1.env and so on, and stops at the first number missing. The script
    // counts the folder with ls, which hides the dot file it writes first, and then renames that
    // file. So the n-th run lands in event-n.env and each file appears whole.
    for (int n = 0; QFileInfo::exists(QDir(folder).filePath(QStringLiteral("event-%1.env").arg(n))); ++n) {
        QMap<QString, QString> variables;
        for (const QByteArray &line :
             readFile(QDir(folder).filePath(QStringLiteral("event-%1.env").arg(n))).split('\n')) {
            // Splits at the first '=', so a value that itself contains '=' stays whole. Lines with
            // no '=' or with an empty name, such as the empty piece after the final newline, are
            // skipped.
            const int equals = line.indexOf('=');
            if (equals > 0)
                variables.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
        runs << variables;
    }
    return runs;
}

// A payload that is not a JSON object gives an empty QJsonObject here, so later value() lookups
// give undefined values instead of failing at this point.
QJsonObject payloadObject(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// The "state" field of each payload in arrival order, with an empty string where it is missing. A
// whole sequence such as normal, high, normal can then be compared in one QCOMPARE.
QStringList statesOf(const QList<QByteArray> &payloads)
{
    QStringList states;
    for (const QByteArray &payload : payloads)
        states << payloadObject(payload).value(QStringLiteral("state")).toString();
    return states;
}

} // namespace

// Each slot runs the tool against a fresh temporary folder made in init and removed in cleanup.
// Simulators started through the set live in that folder and are cleared before the folder goes.
class TestCliAlarms : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void limitCrossingRaisesOnceAndClears_data();
    void limitCrossingRaisesOnceAndClears();
    void silenceRaisesItsAlarm_data();
    void silenceRaisesItsAlarm();
    void hangingProgramIsKilled();
    void discoveryRendersWhatIsPublished();
    void serialNumberChoosesItsLimits();
    void wrongAlarmOptionsAreRefused_data();
    void wrongAlarmOptionsAreRefused();

private:
    // Every file a test makes lives under workDir, so cleanup removes them all with it. Valid only
    // between init and cleanup.
    QString path(const QString &name) const { return workDir->filePath(name); }
    // The alarm program of the tests with its folder, as --on-alarm takes them.
    QStringList alarmProgram();
    // Where the recording program writes its event files. Created by alarmProgram the first time
    // it is called in a test.
    QString runsFolder() const { return path(QStringLiteral("runs")); }

    // Held through a pointer so that each test gets a new folder: reset in cleanup deletes the old
    // one and make_unique in init creates the next.
    std::unique_ptr<QTemporaryDir> workDir;
    // Simulators started during the current test. Cleared in cleanup before the folder they were
    // given is removed.
    SimulatorSet simulators;
};

void TestCliAlarms::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    // A failing check in init fails the test before its function runs, so no test uses an unusable
    // folder.
    QVERIFY(workDir->isValid());
    simulators.setFolder(workDir->path());
    // Exported to the environment that processes started afterwards inherit. Each init overwrites
    // it with the new test's folder, since the value outlives the previous test.
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
}

void TestCliAlarms::cleanup()
{
    // Simulators go first, while the folder they use still exists. The folder is deleted last.
    simulators.clear();
    workDir.reset();
}

QStringList TestCliAlarms::alarmProgram()
{
    const QString program = path(QStringLiteral("on-alarm.sh"));
    // Written once per test folder, so calling alarmProgram twice in one test reuses the same
    // script and runs folder.
    if (!QFileInfo::exists(program)) {
        writeFile(program, recordingProgram);
        // Owner read, write and execute, so the script can be started directly as a program
        // through its #! line.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The runs folder is made together with the script; programRuns on a folder that was never
        // made finds no events.
        QDir().mkpath(runsFolder());
    }
    // The program's arguments run up to the ";", so the runs folder becomes $1 in the script.
    return {QStringLiteral("--on-alarm"), program, runsFolder(), QStringLiteral(";")};
}

void TestCliAlarms::limitCrossingRaisesOnceAndClears_data()
{
    QTest::addColumn<QString>("alarm");
    QTest::addColumn<double>("limit");
    QTest::addColumn<double>("delay");
    QTest::addColumn<double>("hysteresis");
    QTest::addColumn<int>("alarms");
    // What the tool states the limits to be, in kelvin.
    QTest::addColumn<QString>("stated");

    // Readings start above 298 K and stay beyond it longer than 2 s, so one alarm is raised and
    // later cleared.
    QTest::newRow("beyond for longer than the delay")
        << "high=298,delay=2,hysteresis=0.5" << 298.0 << 2.0 << 0.5 << 1
        << "alarms for SIM00001: high 298.000 K, delay 2 s, hysteresis 0.500 K";
    // 24.85 °C plus 273.15 is 298.000 K. The hysteresis is a difference, so 0.5C stays 0.500 K.
    // The stated line adds how the Celsius limit was converted.
    QTest::newRow("in degrees Celsius") << "high=24.85C,delay=2,hysteresis=0.5C" << 298.0 << 2.0 << 0.5 << 1
                                        << "alarms for SIM00001: high 298.000 K, delay 2 s, hysteresis 0.500 K "
                                           "(high=24.85C is 298.000 K)";
    // The readings pass back below 298 K about 6.7 s after the simulator starts, well within the
    // 30 s delay, so no alarm is expected.
    QTest::newRow("back inside before the delay ends")
        << "high=298,delay=30,hysteresis=0.5" << 298.0 << 30.0 << 0.5 << 0
        << "alarms for SIM00001: high 298.000 K, delay 30 s, hysteresis 0.500 K";
}

// An instrument that warms past its high limit and cools back: one alarm once the readings stayed beyond for the
// delay, cleared once they are back inside by the hysteresis; none when they came back within the delay. The log's
// priorities, the alarm log, the program's environment, the retained alarm state and the summary all tell the
// same alarm as the recording's readings, which are the instrument's.
void TestCliAlarms::limitCrossingRaisesOnceAndClears()
{
    QFETCH(QString, alarm);
    QFETCH(double, limit);
    QFETCH(double, delay);
    QFETCH(double, hysteresis);
    QFETCH(int, alarms);
    QFETCH(QString, stated);

    // The broker and subscriber come before the tool, so the subscriber sees every alarm state it
    // publishes, the first "normal" included.
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("lab/#"), &error), qPrintable(error));
    // With warmingFreezer the readings start at 300 K and fall towards 290 K without noise, so
    // they only cross the limit downwards.
    SimulatorProcess *unit = simulators.start(warmingFreezer);
    QVERIFY(unit);
    const QString file = path(QStringLiteral("freezer.csv"));
    const QString log = path(QStringLiteral("alarms.csv"));
    // The checks below look for journald priority prefixes in standard error, <5> for notices and
    // <4> for warnings.
    const std::unique_ptr<QProcess> tool = startCliUnderJournal(
        QStringList{QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                    QStringLiteral("--quiet"), QStringLiteral("--json"), QStringLiteral("--alarm"), alarm,
                    QStringLiteral("--alarm-log"), log, QStringLiteral("--mqtt"), broker.url(QStringLiteral("lab"))} +
        alarmProgram());
    // Until the readings are back inside by more than the hysteresis.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QVector<RecordingRow> rows = recordingRows(file);
            // Waits for limit minus hysteresis minus 0.5: 297 K for the rows here, passed about
            // 10.7 s after start. This leaves a margin past the clear point at 297.5 K, so the
            // clear is in the recording before the tool is stopped.
            return !rows.isEmpty() && rows.last().kelvin.toDouble() < limit - hysteresis - 0.5;
        },
        stepTimeoutMs));
    // Stopping the tool this way must still end with exit code 0.
    const CliResult result = interrupt(*tool, QByteArray(), runTimeoutMs);
    QCOMPARE(result.exitCode, 0);

    const QVector<RecordingRow> rows = recordingRows(file);
    // A negative result means the recorded kelvins are not a run of what the simulator sent, and
    // every later comparison would rest on invented readings.
    QVERIFY2(runIn(kelvinsOf(rows), unit->sentReadings()) >= 0, "the recording is no run of what the unit sent");
    // The expected alarm assumes the first recorded reading is already well beyond the limit.
    // Without this, the delay-30 row could pass with no crossing recorded at all.
    QVERIFY2(rows.first().kelvin.toDouble() > limit + 0.5, "the tool began after the crossing: a busy machine");
    const ExpectedAlarm expected = expectHighAlarm(rows, limit, delay, hysteresis);
    // The test's own evaluation must agree with the row's expected count, so a change in the
    // simulator's timing fails here rather than as a puzzling mismatch further down.
    QCOMPARE(expected.raise >= 0 ? 1 : 0, alarms);
    // The stated limits are a notice and must end the line, so the text has to match to its end.
    QVERIFY2(result.err.contains("<5>" + unit->portPath().toUtf8() + ": " + stated.toUtf8() + '\n'),
             result.err.constData());

    const QString raisedLine = unit->portPath() + QStringLiteral(": SIM00001 high alarm raised: ");
    const QString clearedLine = unit->portPath() + QStringLiteral(": SIM00001 high alarm cleared: ");
    // Every raised line, whatever its prefix, must be among the <4> ones: the two counts equal
    // each other and the expected alarms. Cleared lines are expected at notice priority <5>.
    QCOMPARE(result.err.count(raisedLine.toUtf8()), alarms);
    QCOMPARE(result.err.count(("<4>" + raisedLine).toUtf8()), alarms);
    QCOMPARE(result.err.count(("<5>" + clearedLine).toUtf8()), alarms);

    // The alarm log is read back as one JSON object per row, keyed by the header's column names.
    const QJsonArray logged = alarmLogRows(log).value(QStringLiteral("rows")).toArray();
    const QVector<QMap<QString, QString>> runs = programRuns(runsFolder());
    const QString alarmTopic = QStringLiteral("lab/SIM00001/alarm");
    // Messages reach the subscriber after the broker has relayed them, which can be later than the
    // tool's exit, so the test waits for at least one.
    QTRY_VERIFY_WITH_TIMEOUT(!subscriber.payloads(alarmTopic).isEmpty(), stepTimeoutMs);
    const QList<QByteArray> states = subscriber.payloads(alarmTopic);
    // The global qualifier is needed because, inside its own initializer, the name summary already
    // means the variable being declared.
    const QJsonObject summary = ::summary(result);
    QCOMPARE(summary.value(QStringLiteral("ok")).toBool(), true);
    // The default of -1 makes a missing field fail instead of reading as 0.
    QCOMPARE(summary.value(QStringLiteral("alarmLogUnwritten")).toInt(-1), 0);
    QCOMPARE(summary.value(QStringLiteral("alarmProgramFailed")).toInt(-1), 0);
    const QJsonObject tallies = summary.value(QStringLiteral("alarms")).toObject();
    // Only high may count alarms here. A missing tally reads as -1 and fails.
    for (const char *kind : {"low", "stale", "disconnected"})
        QCOMPARE(tallies.value(QLatin1String(kind)).toObject().value(QStringLiteral("count")).toInt(-1), 0);
    const QJsonObject high = tallies.value(QStringLiteral("high")).toObject();
    QCOMPARE(high.value(QStringLiteral("count")).toInt(-1), alarms);
    // The default true makes a missing field fail. false means the alarm was no longer raised when
    // the run ended.
    QCOMPARE(high.value(QStringLiteral("raised")).toBool(true), false);
    // No alarm: nothing logged, the program never run, only the first "normal" published and no
    // time spent in alarm.
    if (alarms == 0) {
        QCOMPARE(logged.size(), 0);
        QCOMPARE(runs.size(), 0);
        QCOMPARE(statesOf(states), QStringList{QStringLiteral("normal")});
        QCOMPARE(high.value(QStringLiteral("seconds")).toDouble(-1), 0.0);
        return;
    }

    // These rows exist: raise is known from the count check above, and clear because the wait ran
    // until the readings were below limit minus hysteresis minus 0.5.
    const RecordingRow &start = rows.at(expected.start);
    const RecordingRow &raise = rows.at(expected.raise);
    const RecordingRow &clear = rows.at(expected.clear);
    // From the first reading beyond the limit to the reading that cleared: start at 0.000 s and
    // clear at 8.600 s give "8.600".
    const QString lasted = threeDecimals(clear.seconds - start.seconds);
    QCOMPARE(logged.size(), 2);
    // Parallel arrays: index 0 is the raise and 1 is the clear. The raise's duration is the delay
    // as measured: start at 0.0 s and raise at 2.0 s give "2.000".
    const QStringList events = {QStringLiteral("raised"), QStringLiteral("cleared")};
    const RecordingRow *at[] = {&raise, &clear};
    const QString durations[] = {threeDecimals(raise.seconds - start.seconds), lasted};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject row = logged.at(i).toObject();
        QCOMPARE(row.value(QStringLiteral("Event")).toString(), events.at(i));
        QCOMPARE(row.value(QStringLiteral("Alarm")).toString(), QStringLiteral("high"));
        QCOMPARE(row.value(QStringLiteral("Serial number")).toString(), QStringLiteral("SIM00001"));
        QCOMPARE(row.value(QStringLiteral("Port")).toString(), unit->portPath());
        // Time is stored as a number of milliseconds. Truncated, it must equal the stamp of the
        // reading that caused the event.
        QCOMPARE(qint64(row.value(QStringLiteral("Time")).toDouble()), fileStampMillis(at[i]->stamp));
        QCOMPARE(row.value(QStringLiteral("Value, K")).toString(), at[i]->kelvin);
        QCOMPARE(row.value(QStringLiteral("Limit, K")).toString(), threeDecimals(limit));
        QCOMPARE(row.value(QStringLiteral("First, K")).toString(), start.kelvin);
        // One expected extreme serves both rows because the readings only fall, so the highest
        // reading is the first one beyond the limit.
        QCOMPARE(row.value(QStringLiteral("Extreme, K")).toString(), threeDecimals(expected.extreme));
        QCOMPARE(qint64(row.value(QStringLiteral("Start")).toDouble()), fileStampMillis(start.stamp));
        // End is empty on the raised row, while the alarm is still on, and filled on the cleared
        // one.
        QCOMPARE(row.value(QStringLiteral("End")).isNull(), i == 0);
        QCOMPARE(row.value(QStringLiteral("Duration, s")).toString(), durations[i]);

        // Checked on each pass of the loop: the program ran exactly once for the raise and once
        // for the clear.
        QCOMPARE(runs.size(), 2);
        const QMap<QString, QString> &run = runs.at(i);
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_EVENT")), events.at(i));
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_ALARM")), QStringLiteral("high"));
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_SERIAL")), QStringLiteral("SIM00001"));
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_PORT")), unit->portPath());
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_VALUE")), at[i]->kelvin);
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_LIMIT")), threeDecimals(limit));
        // The program gets the start as ISO text. Compared in milliseconds, it is the same instant
        // as the first reading beyond the limit.
        QCOMPARE(isoMillis(run.value(QStringLiteral("THERMAVIK_START"))), fileStampMillis(start.stamp));
        QCOMPARE(run.value(QStringLiteral("THERMAVIK_DURATION")), durations[i]);
    }
    // The summary's time in alarm is the cleared duration, compared after rounding through three
    // decimals.
    QCOMPARE(high.value(QStringLiteral("seconds")).toDouble(), lasted.toDouble());

    // One state per change: the initial normal, the raise and the clear.
    QCOMPARE(statesOf(states), (QStringList{"normal", "high", "normal"}));
    const QJsonObject raisedState = payloadObject(states.at(1));
    QCOMPARE(raisedState.value(QStringLiteral("value")).toDouble(), raise.kelvin.toDouble());
    QCOMPARE(raisedState.value(QStringLiteral("limit")).toDouble(), limit);
    // since on the raised state is the first reading beyond the limit, not the reading that ended
    // the delay.
    QCOMPARE(fileStamp(raisedState.value(QStringLiteral("since")).toString()), start.stamp);
    const QJsonObject clearedState = payloadObject(states.at(2));
    QCOMPARE(clearedState.value(QStringLiteral("value")).toDouble(), clear.kelvin.toDouble());
    // A cleared state carries no limit, and its since is the clearing reading.
    QVERIFY(clearedState.value(QStringLiteral("limit")).isNull());
    QCOMPARE(fileStamp(clearedState.value(QStringLiteral("since")).toString()), clear.stamp);
    // Retained: whoever subscribes after the end is told the last state.
    MqttSubscriber later;
    QVERIFY2(later.start(broker, alarmTopic, &error), qPrintable(error));
    QVERIFY(later.waitFor(alarmTopic, 1, stepTimeoutMs));
    QCOMPARE(later.payloads(alarmTopic).first(), states.last());
}

void TestCliAlarms::silenceRaisesItsAlarm_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("unplug");

    // A frozen instrument leaves its port open and just stops sending. An unplugged one goes away
    // behind its link.
    QTest::newRow("frozen") << "stale" << false;
    QTest::newRow("unplugged") << "disconnected" << true;
}

// A frozen instrument raises "stale", an unplugged one "disconnected", with the last reading before the silence.
// The first reading after a freeze clears "stale"; the instrument identifying itself again behind its link clears
// "disconnected". Told at the warning and notice priorities, logged, published and counted.
void TestCliAlarms::silenceRaisesItsAlarm()
{
    QFETCH(QString, kind);
    QFETCH(bool, unplug);

    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    // Only the alarm topic is subscribed, so every payload received is an alarm state.
    QVERIFY2(subscriber.start(broker, QStringLiteral("lab/SIM00001/alarm"), &error), qPrintable(error));
    // The path of a link inside the test folder. In the unplug case the tool is given this link,
    // not the port itself.
    const QString link = path(QStringLiteral("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"));
    SimulatorProcess *unit = simulators.start(
        steadyReadings + (unplug ? QStringList{QStringLiteral("--link"), link, QStringLiteral("--fault"),
                                               QStringLiteral("unplug-after=3:2")}
                                 : QStringList()));
    QVERIFY(unit);
    // Unplugged, the tool opens the link, so it can find the instrument again when it comes back
    // behind it.
    const QString port = unplug ? link : unit->portPath();
    const QString file = path(QStringLiteral("silent.csv"));
    const QString log = path(QStringLiteral("alarms.csv"));
    // A 30 s stale time in the unplug case keeps the silence from being judged stale within the
    // test's waits. One second in the frozen case makes the freeze show quickly.
    const std::unique_ptr<QProcess> tool = startCliUnderJournal(
        {QStringLiteral("record"), port, QStringLiteral("--output"), file, QStringLiteral("--quiet"),
         QStringLiteral("--json"), QStringLiteral("--stale-after"), unplug ? QStringLiteral("30") : QStringLiteral("1"),
         QStringLiteral("--alarm"), kind, QStringLiteral("--alarm-log"), log, QStringLiteral("--mqtt"),
         broker.url(QStringLiteral("lab"))});
    // The raise must come at warning priority. Text after "raised" is not checked here.
    const QByteArray raisedLine = "<4>" + port.toUtf8() + ": SIM00001 " + kind.toUtf8() + " alarm raised";
    QByteArray err;
    if (unplug) {
        // The simulator's fault does the unplugging by itself, so the test only waits.
        QVERIFY2(waitForError(*tool, &err, raisedLine, stepTimeoutMs), err.constData());
    } else {
        // At least five rows before the freeze, so a last reading before the silence exists to
        // compare with the alarm log.
        QVERIFY(QTest::qWaitFor([&] { return recordingRows(file).size() >= 5; }, stepTimeoutMs));
        // SIGSTOP freezes the simulator without closing its port. SIGCONT is sent before the
        // result is checked, so a failed wait does not leave a stopped process behind for cleanup.
        const pid_t simulator = pid_t(unit->process().processId());
        QCOMPARE(::kill(simulator, SIGSTOP), 0);
        const bool raised = waitForError(*tool, &err, raisedLine, stepTimeoutMs);
        QCOMPARE(::kill(simulator, SIGCONT), 0);
        QVERIFY2(raised, err.constData());
    }
    QVERIFY2(waitForError(*tool, &err, "<5>" + port.toUtf8() + ": SIM00001 " + kind.toUtf8() + " alarm cleared",
                          stepTimeoutMs),
             err.constData());
    // More than three further rows after the clear make sure readings after the silence are in the
    // recording, the one that cleared "stale" included.
    const int rowsAtReturn = recordingRows(file).size();
    QVERIFY(QTest::qWaitFor([&] { return recordingRows(file).size() > rowsAtReturn + 3; }, stepTimeoutMs));
    const CliResult result = interrupt(*tool, err, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);

    const QVector<RecordingRow> rows = recordingRows(file);
    QVERIFY(runIn(kelvinsOf(rows), unit->sentReadings()) >= 0);
    // The silence: the longest gap between two readings.
    int after = 1;
    for (int i = 1; i < rows.size(); ++i) {
        if (rows.at(i).seconds - rows.at(i - 1).seconds > rows.at(after).seconds - rows.at(after - 1).seconds)
            after = i;
    }
    // With a reading every 100 ms, a gap over 0.9 s can only be the induced silence.
    QVERIFY2(rows.at(after).seconds - rows.at(after - 1).seconds > 0.9, "no silence in the recording");
    const QJsonArray logged = alarmLogRows(log).value(QStringLiteral("rows")).toArray();
    QCOMPARE(logged.size(), 2);
    const QJsonObject raise = logged.at(0).toObject();
    const QJsonObject clear = logged.at(1).toObject();
    QCOMPARE(raise.value(QStringLiteral("Event")).toString(), QStringLiteral("raised"));
    QCOMPARE(raise.value(QStringLiteral("Alarm")).toString(), kind);
    QCOMPARE(raise.value(QStringLiteral("Port")).toString(), port);
    // The raise reports the last reading before the silence, not a new reading.
    QCOMPARE(raise.value(QStringLiteral("Value, K")).toString(), rows.at(after - 1).kelvin);
    // Silence alarms have no limit, so the column is left empty.
    QVERIFY(raise.value(QStringLiteral("Limit, K")).toString().isEmpty());
    // Strictly later: the alarm is raised only after the silence has gone on for some time past
    // that last reading.
    QVERIFY(raise.value(QStringLiteral("Time")).toDouble() > fileStampMillis(rows.at(after - 1).stamp));
    QCOMPARE(clear.value(QStringLiteral("Event")).toString(), QStringLiteral("cleared"));
    QCOMPARE(clear.value(QStringLiteral("Alarm")).toString(), kind);
    if (unplug) {
        // Cleared when the instrument is back, before its next reading: the value is the last one known.
        QCOMPARE(clear.value(QStringLiteral("Value, K")).toString(), rows.at(after - 1).kelvin);
        QVERIFY(clear.value(QStringLiteral("Time")).toDouble() > raise.value(QStringLiteral("Time")).toDouble());
        // The clear comes no later than the first reading after the return, since it is triggered
        // by the instrument identifying itself again.
        QVERIFY(qint64(clear.value(QStringLiteral("Time")).toDouble()) <= fileStampMillis(rows.at(after).stamp));
    } else {
        // A freeze is cleared by the first reading after it, which gives both the value and the
        // time.
        QCOMPARE(clear.value(QStringLiteral("Value, K")).toString(), rows.at(after).kelvin);
        QCOMPARE(qint64(clear.value(QStringLiteral("Time")).toDouble()), fileStampMillis(rows.at(after).stamp));
    }
    // For silence alarms the start is the raise time itself, unlike high alarms, whose start is
    // the first reading beyond the limit.
    QCOMPARE(clear.value(QStringLiteral("Start")), raise.value(QStringLiteral("Time")));

    QCOMPARE(statesOf(subscriber.payloads(QStringLiteral("lab/SIM00001/alarm"))),
             (QStringList{"normal", kind, "normal"}));
    const QJsonObject summary = ::summary(result);
    // The run's own counters also record the event: "lost" for an unplug and "stale" for a freeze,
    // once each.
    QCOMPARE(summary.value(unplug ? QStringLiteral("lost") : QStringLiteral("stale")).toInt(), 1);
    const QJsonObject tally = summary.value(QStringLiteral("alarms")).toObject().value(kind).toObject();
    QCOMPARE(tally.value(QStringLiteral("count")).toInt(), 1);
    QCOMPARE(tally.value(QStringLiteral("raised")).toBool(true), false);
    // The summary's seconds in alarm, at three decimals, equal the cleared row's duration.
    QCOMPARE(threeDecimals(tally.value(QStringLiteral("seconds")).toDouble()),
             clear.value(QStringLiteral("Duration, s")).toString());
}

// An alarm program that hangs is killed after its time-out with what it started, said as a warning with its
// standard error, and counted; the readings went on meanwhile and the run succeeds.
void TestCliAlarms::hangingProgramIsKilled()
{
    SimulatorProcess *unit = simulators.start(steadyReadings);
    QVERIFY(unit);
    const QString file = path(QStringLiteral("hang.csv"));
    // Under sh -c the first argument after the script is $0, here the test folder. The script
    // leaves a long-running child whose pid is saved in child.pid, writes a line to standard error
    // and waits for the child, so it hangs.
    const QString script = QStringLiteral("sleep 600 & echo $! > \"$0/child.pid\"; "
                                          "echo \"still waiting for the mail server\" >&2; wait");
    // The wait for "high alarm raised" below relies on the steady readings being above 250 K. A
    // one-second time-out makes the kill come soon.
    const std::unique_ptr<QProcess> tool = startCli(
        {QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file, QStringLiteral("--alarm"),
         QStringLiteral("high=250"), QStringLiteral("--on-alarm"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
         script, workDir->path(), QStringLiteral(";"), QStringLiteral("--on-alarm-timeout"), QStringLiteral("1"),
         QStringLiteral("--quiet"), QStringLiteral("--json")});
    QByteArray err;
    QVERIFY2(waitForError(*tool, &err, "high alarm raised"), err.constData());
    // Rows counted at the raise. More rows after the kill message show that recording went on
    // while the program hung.
    const int rowsAtRaise = recordingRows(file).size();
    QVERIFY2(waitForError(*tool, &err, "(high raised) did not end within 1 s and was killed"), err.constData());
    // The readings did not wait for the program.
    QVERIFY(recordingRows(file).size() > rowsAtRaise);
    bool ok = false;
    // toInt's flag rejects an empty or partial file. A pid of 0 or less would make kill address
    // process groups, so it is refused.
    const pid_t child = pid_t(readFile(path(QStringLiteral("child.pid"))).trimmed().toInt(&ok));
    QVERIFY(ok && child > 0);
    // kill with signal 0 only probes: failing with ESRCH means no such process is left. It is
    // polled because the child may take a moment to go.
    QVERIFY2(QTest::qWaitFor([child] { return ::kill(child, 0) != 0 && errno == ESRCH; }, stepTimeoutMs),
             "what the program started is still running");
    const CliResult result = interrupt(*tool, err, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    // The program's standard error is relayed under its port with an "alarm program: " prefix.
    QVERIFY2(result.err.contains(unit->portPath().toUtf8() + ": alarm program: still waiting for the mail server"),
             result.err.constData());
    const QJsonObject summary = ::summary(result);
    QCOMPARE(summary.value(QStringLiteral("ok")).toBool(), true);
    // The failed program is counted while ok stays true, so one program failure does not fail the
    // run.
    QCOMPARE(summary.value(QStringLiteral("alarmProgramFailed")).toInt(), 1);
    QVERIFY(runIn(kelvinsOf(recordingRows(file)), unit->sentReadings()) >= 0);
}

// The discovery configurations are JSON with the fields Home Assistant documents, their topics are those the tool
// publishes, and their templates, rendered by Jinja2 against what the tool published, give the reading's kelvin,
// the alarm as ON or OFF, and "unavailable" for every status but "online". They stay retained after the end.
void TestCliAlarms::discoveryRendersWhatIsPublished()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    // "#" covers both the tool's lab/ topics and the discovery topics under their own prefix.
    QVERIFY2(subscriber.start(broker, QStringLiteral("#"), &error), qPrintable(error));
    SimulatorProcess *unit = simulators.start(steadyReadings);
    QVERIFY(unit);
    // With --ha-discovery and no value, the configurations are expected under the homeassistant/
    // prefix that the checks below match.
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"),
                  path(QStringLiteral("ha.csv")), QStringLiteral("--quiet"), QStringLiteral("--stale-after"),
                  QStringLiteral("1"), QStringLiteral("--alarm"), QStringLiteral("stale"), QStringLiteral("--mqtt"),
                  broker.url(QStringLiteral("lab")), QStringLiteral("--ha-discovery")});
    const QString status = QStringLiteral("lab/SIM00001/status");
    // Five temperatures first, so the sensor has at least five values to render.
    QVERIFY(subscriber.waitFor(QStringLiteral("lab/SIM00001/temperature"), 5, stepTimeoutMs));
    const pid_t simulator = pid_t(unit->process().processId());
    // The status's second message is the stale one. SIGCONT comes before the check so the
    // simulator is not left stopped.
    QCOMPARE(::kill(simulator, SIGSTOP), 0);
    const bool stale = subscriber.waitFor(status, 2, stepTimeoutMs);
    QCOMPARE(::kill(simulator, SIGCONT), 0);
    QVERIFY(stale);
    // The third status is online again and the third alarm state normal, once readings resume.
    QVERIFY(subscriber.waitFor(status, 3, stepTimeoutMs));
    QVERIFY(subscriber.waitFor(QStringLiteral("lab/SIM00001/alarm"), 3, stepTimeoutMs));
    QCOMPARE(statesOf(subscriber.payloads(QStringLiteral("lab/SIM00001/alarm"))),
             (QStringList{"normal", "stale", "normal"}));
    // Killing the simulator brings the fourth status, disconnected. Stopping the tool then brings
    // the fifth, offline.
    unit->kill();
    QVERIFY(subscriber.waitFor(status, 4, stepTimeoutMs));
    const CliResult result = interrupt(*tool, QByteArray(), runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(subscriber.waitFor(status, 5, stepTimeoutMs));
    // The exact status sequence. Every status appears, so the availability rendering below sees
    // each of them.
    QCOMPARE(subscriber.payloads(status), (QList<QByteArray>{"online", "stale", "online", "disconnected", "offline"}));

    QJsonArray messages;
    QSet<QString> topics;
    // Arrival order is kept in the [topic, payload] pairs that renderScript reads. The set of
    // topics serves to check that configured topics were really published.
    for (const auto &message : subscriber.messages()) {
        messages.append(QJsonArray{message.first, QString::fromUtf8(message.second)});
        topics.insert(message.first);
    }
    const QString messagesFile = path(QStringLiteral("messages.json"));
    QVERIFY(writeFile(messagesFile, QJsonDocument(messages).toJson()));
    // The script makes one entry for each non-empty message on a topic ending in /config. Two are
    // expected: the temperature sensor and the alarm binary sensor.
    const QJsonArray configs = runPythonJson(renderScript, {messagesFile}, runTimeoutMs).array();
    QCOMPARE(configs.size(), 2);

    // The device block is built from the info topic's own vendor, model and version, so both
    // configurations must describe the instrument as it reported itself.
    const QJsonObject info = payloadObject(subscriber.payloads(QStringLiteral("lab/SIM00001/info")).first());
    const QJsonObject device{{"identifiers", QJsonArray{"SIM00001"}},
                             {"name", QStringLiteral("ZQTMV500 SIM00001")},
                             {"manufacturer", info.value(QStringLiteral("vendor"))},
                             {"model", info.value(QStringLiteral("model"))},
                             {"sw_version", info.value(QStringLiteral("version"))},
                             {"serial_number", "SIM00001"}};
    QCOMPARE(info.value(QStringLiteral("model")).toString(), QStringLiteral("ZQTMV500"));
    QSet<QString> uniqueIds;
    for (const QJsonValue &entry : configs) {
        const QJsonObject config = entry.toObject().value(QStringLiteral("config")).toObject();
        const QString topic = entry.toObject().value(QStringLiteral("topic")).toString();
        const bool sensor = topic.startsWith(QLatin1String("homeassistant/sensor/"));
        // \A and \z anchor the whole topic: prefix, component, node id and object id, then config,
        // with no wildcards or other characters in the ids.
        QVERIFY2(QRegularExpression(QStringLiteral("\\Ahomeassistant/(sensor|binary_sensor)/[A-Za-z0-9_-]+/"
                                                   "[A-Za-z0-9_-]+/config\\z"))
                     .match(topic)
                     .hasMatch(),
                 qPrintable(topic));
        QCOMPARE(config.value(QStringLiteral("device")).toObject(), device);
        const QString uniqueId = config.value(QStringLiteral("unique_id")).toString();
        QVERIFY2(uniqueId.contains(QLatin1String("SIM00001")), qPrintable(uniqueId));
        uniqueIds.insert(uniqueId);
        QVERIFY(topics.contains(config.value(QStringLiteral("state_topic")).toString()));
        const QJsonArray availability = config.value(QStringLiteral("availability")).toArray();
        // Exactly one availability entry, bound to the status topic.
        QCOMPARE(availability.size(), 1);
        const QJsonObject available = availability.first().toObject();
        QCOMPARE(available.value(QStringLiteral("topic")).toString(), status);

        // What a dashboard shows for each status: available only while "online".
        QMap<QString, QString> shown;
        // Each status payload keys the map. A rendering equal to payload_available reads as
        // available, one equal to payload_not_available as unavailable, anything else as
        // unchanged. Repeated "online" messages write the same value again.
        for (const QJsonValue &rendered : entry.toObject().value(QStringLiteral("availability")).toArray()) {
            const QString text = rendered.toArray().at(1).toString();
            shown[rendered.toArray().at(0).toString()] =
                text == available.value(QStringLiteral("payload_available")).toString()       ? "available"
                : text == available.value(QStringLiteral("payload_not_available")).toString() ? "unavailable"
                                                                                              : "unchanged";
        }
        QCOMPARE(shown, (QMap<QString, QString>{{"online", "available"},
                                                {"stale", "unavailable"},
                                                {"disconnected", "unavailable"},
                                                {"offline", "unavailable"}}));

        const QJsonArray values = entry.toObject().value(QStringLiteral("values")).toArray();
        QSet<QString> renderings;
        for (const QJsonValue &value : values) {
            const QJsonObject published = payloadObject(value.toArray().at(0).toString().toUtf8());
            const QString rendered = value.toArray().at(1).toString();
            // The sensor's renderings all map to the single marker "kelvin", so the set check only
            // asks that it rendered something. The binary sensor must have produced both OFF and
            // ON.
            renderings.insert(sensor ? QStringLiteral("kelvin") : rendered);
            if (sensor)
                QCOMPARE(rendered.toDouble(), published.value(QStringLiteral("kelvin")).toDouble());
            else
                QCOMPARE(rendered, published.value(QStringLiteral("state")).toString() == QLatin1String("normal")
                                       ? QStringLiteral("OFF")
                                       : QStringLiteral("ON"));
        }
        // Comparing sets checks that each kind of rendering occurred at least once, however often.
        QCOMPARE(renderings, (sensor ? QSet<QString>{"kelvin"} : QSet<QString>{"OFF", "ON"}));
        // At least as many values as the waits above guaranteed: five temperatures, three alarm
        // states.
        QVERIFY(values.size() >= (sensor ? 5 : 3));
        if (sensor) {
            QCOMPARE(config.value(QStringLiteral("device_class")).toString(), QStringLiteral("temperature"));
            QCOMPARE(config.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("K"));
            QCOMPARE(config.value(QStringLiteral("state_class")).toString(), QStringLiteral("measurement"));
            QCOMPARE(config.value(QStringLiteral("state_topic")).toString(),
                     QStringLiteral("lab/SIM00001/temperature"));
        } else {
            QCOMPARE(config.value(QStringLiteral("device_class")).toString(), QStringLiteral("problem"));
            QCOMPARE(config.value(QStringLiteral("state_topic")).toString(), QStringLiteral("lab/SIM00001/alarm"));
            // The attributes topic must be one the tool published on.
            QVERIFY(topics.contains(config.value(QStringLiteral("json_attributes_topic")).toString()));
        }
    }
    // The two configurations carry different unique ids.
    QCOMPARE(uniqueIds.size(), 2);
    // The readings the dashboard saw are the instrument's.
    QStringList published;
    // The published kelvins, at three decimals, must be a run of what the simulator sent.
    for (const QByteArray &payload : subscriber.payloads(QStringLiteral("lab/SIM00001/temperature")))
        published << threeDecimals(payloadObject(payload).value(QStringLiteral("kelvin")).toDouble());
    QVERIFY(runIn(published, unit->sentReadings()) >= 0);

    MqttSubscriber later;
    QVERIFY2(later.start(broker, QStringLiteral("homeassistant/#"), &error), qPrintable(error));
    // Exactly the two configurations remain retained after the run.
    QTRY_COMPARE_WITH_TIMEOUT(later.messages().size(), 2, stepTimeoutMs);
}

// An --alarm with a serial number is that instrument's; the one without is every other's. Each instrument's alarm
// state and discovery configurations go under its own serial number, the configurations under the prefix given.
void TestCliAlarms::serialNumberChoosesItsLimits()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("#"), &error), qPrintable(error));
    // The checks below expect these simulators to identify as SIM00001 and SIM00002 in the order
    // they were started.
    SimulatorProcess *first = simulators.start(steadyReadings);
    SimulatorProcess *second = simulators.start(steadyReadings);
    QVERIFY(first && second);
    const QString log = path(QStringLiteral("alarms.csv"));
    // runCli waits for the end. --count 5 ends each instrument after five readings. SIM00002 gets
    // high=400 and stale. The alarm without a serial number, high=250, applies to every other
    // instrument, here SIM00001.
    const CliResult result = runCli(
        {QStringLiteral("record"), first->portPath(), second->portPath(), QStringLiteral("--output"),
         path(QStringLiteral("runs/")), QStringLiteral("--count"), QStringLiteral("5"), QStringLiteral("--quiet"),
         QStringLiteral("--alarm"), QStringLiteral("SIM00002:high=400,stale"), QStringLiteral("--alarm"),
         QStringLiteral("high=250"), QStringLiteral("--alarm-log"), log, QStringLiteral("--mqtt"),
         broker.url(QStringLiteral("lab")), QStringLiteral("--ha-discovery=dash/boards")},
        runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    // The text summary names the alarms where there were any: the first instrument's, still raised at the end.
    QVERIFY2(QRegularExpression(QStringLiteral("^%1: 5 readings in [^\\n]*; alarms high 1 \\(\\d+\\.\\d s, raised at "
                                               "the end\\)$")
                                    .arg(QRegularExpression::escape(first->portPath())),
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(result.out))
                 .hasMatch(),
             result.out.constData());
    // The second port's line has no ";" at all, which excludes any alarms part.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^%1: 5 readings in [^;\\n]*$").arg(QRegularExpression::escape(second->portPath())),
                 QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(result.out))
                 .hasMatch(),
             result.out.constData());
    QVERIFY2(result.err.contains(first->portPath().toUtf8() +
                                 ": alarms for SIM00001: high 250.000 K, delay 0 s, hysteresis 0.000 K\n"),
             result.err.constData());
    QVERIFY2(result.err.contains(second->portPath().toUtf8() +
                                 ": alarms for SIM00002: high 400.000 K, delay 0 s, hysteresis 0.000 K, stale\n"),
             result.err.constData());
    const QJsonArray logged = alarmLogRows(log).value(QStringLiteral("rows")).toArray();
    // One row: SIM00001's raise. There is no clear because its readings stay above 250 K until the
    // count ends the run.
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged.first().toObject().value(QStringLiteral("Serial number")).toString(), QStringLiteral("SIM00001"));
    // Waiting for SIM00002's state first makes sure the broker has relayed the run's states before
    // they are compared.
    QVERIFY(subscriber.waitFor(QStringLiteral("lab/SIM00002/alarm"), 1, stepTimeoutMs));
    // The first reading may raise the alarm before the broker has taken the state before it.
    QStringList states = statesOf(subscriber.payloads(QStringLiteral("lab/SIM00001/alarm")));
    QCOMPARE(states.takeLast(), QStringLiteral("high"));
    QCOMPARE(states.count(QStringLiteral("normal")), states.size());
    QCOMPARE(statesOf(subscriber.payloads(QStringLiteral("lab/SIM00002/alarm"))), QStringList{"normal"});
    // Each instrument's two configurations sit under the prefix given, with its serial number in
    // the node id, published once each.
    for (const char *topic : {"dash/boards/sensor/thermavik_SIM00001/temperature/config",
                              "dash/boards/binary_sensor/thermavik_SIM00001/alarm/config",
                              "dash/boards/sensor/thermavik_SIM00002/temperature/config",
                              "dash/boards/binary_sensor/thermavik_SIM00002/alarm/config"})
        QCOMPARE(subscriber.payloads(QLatin1String(topic)).size(), 1);
}

void TestCliAlarms::wrongAlarmOptionsAreRefused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");

    // In the rows, DIR stands for the test folder and is replaced in both options and errors.
    // Option mistakes exit with 2; the alarm-log row exits with 1.
    QTest::newRow("limits that do not parse")
        << QStringList{"--alarm", "high=warm"} << 2 << "--alarm high=warm: \"high=warm\" is no temperature";
    QTest::newRow("one serial number twice")
        << QStringList{"--alarm", "SIM1:high=300", "--alarm", "SIM1:low=200"} << 2 << "--alarm for SIM1 is given twice";
    QTest::newRow("every instrument twice") << QStringList{"--alarm", "high=300", "--alarm", "low=200"} << 2
                                            << "--alarm without a serial number is given twice";
    QTest::newRow("a log without alarms")
        << QStringList{"--alarm-log", "DIR/a.csv"} << 2 << "--alarm-log needs --alarm";
    QTest::newRow("a program without alarms")
        << QStringList{"--on-alarm", "/bin/true"} << 2 << "--on-alarm needs --alarm";
    // The program's arguments x and ";" are given, so the refusal concerns the program itself.
    QTest::newRow("a program that is not there")
        << QStringList{"--alarm", "stale", "--on-alarm", "DIR/missing", "x", ";", "--count", "1"} << 2
        << "--on-alarm: DIR/missing is no program that can be run";
    // A bare name is looked up in PATH and must be found there to be accepted.
    QTest::newRow("a program not in PATH")
        << QStringList{"--alarm", "stale", "--on-alarm", "thermavik-no-such-program"} << 2
        << "--on-alarm: thermavik-no-such-program is no program that can be run";
    QTest::newRow("no program") << QStringList{"--alarm", "stale", "--on-alarm", ";"} << 2
                                << "--on-alarm needs a program";
    QTest::newRow("two programs") << QStringList{"--alarm", "stale",      "--on-alarm", "/bin/true",
                                                 ";",       "--on-alarm", "/bin/false"}
                                  << 2 << "--on-alarm is given twice";
    QTest::newRow("a time-out without a program")
        << QStringList{"--alarm", "stale", "--on-alarm-timeout", "5"} << 2 << "--on-alarm-timeout needs --on-alarm";
    QTest::newRow("discovery without a broker") << QStringList{"--ha-discovery"} << 2 << "--ha-discovery needs --mqtt";
    // --mqtt is given so that only the wildcard prefix is at fault. The broker is not contacted,
    // since refusals come before anything is opened.
    QTest::newRow("a discovery prefix with a wildcard")
        << QStringList{"--mqtt", "mqtt://127.0.0.1:1", "--ha-discovery=home/#"} << 2
        << "--ha-discovery=home/#: a prefix is a topic without wildcards";
    // The test function writes this file as a recording's header, so it exists but is no alarm
    // log.
    QTest::newRow("an alarm log that is a recording")
        << QStringList{"--alarm", "stale", "--alarm-log", "DIR/recording.csv"} << 1
        << "DIR/recording.csv is no alarm log: its first line is not the alarm log's header";
}

// A mistake in the alarms' options is told before anything is opened or written; an alarm log that is something
// else is refused and left as it was.
void TestCliAlarms::wrongAlarmOptionsAreRefused()
{
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    // The first line of a recording. It must come through the refused run byte for byte.
    const QByteArray recording = "\"Timestamp\";\"Seconds since start\";\"Temperature, K\"\r\n";
    QVERIFY(writeFile(path(QStringLiteral("recording.csv")), recording));
    options.replaceInStrings(QStringLiteral("DIR"), workDir->path());
    error.replace(QStringLiteral("DIR"), workDir->path());
    // The port does not exist, so any attempt to open it would fail differently. The expected
    // error can only come from checking the options first.
    const CliResult result = runCli(QStringList{QStringLiteral("record"), QStringLiteral("/dev/pts/thermavik-none"),
                                                QStringLiteral("--output"), path(QStringLiteral("out.csv"))} +
                                        options,
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(error.toUtf8()), result.err.constData());
    // Neither the recording nor the alarm log was created, and the recording that looked like an
    // alarm log is left as it was.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("out.csv"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("a.csv"))));
    QCOMPARE(readFile(path(QStringLiteral("recording.csv"))), recording);
}

// Runs the tests under a QCoreApplication, whose event loop the processes, the MQTT clients and
// the qWaitFor polling use.
QTEST_GUILESS_MAIN(TestCliAlarms)
#include "tst_cli_alarms.moc"
