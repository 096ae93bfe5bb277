// thermavik-cli end to end: the tool as a separate process against real thermavik-sim processes (several at
// once), a real mosquitto broker and subscriber, and pseudo-terminal instruments that stop answering. What the
// instruments received is read from the simulators' traces and the files they write.
#include "cliprocess.h"
#include "firmware-pack.h"
#include "mqttbroker.h"
#include "ptyinstrument.h"
#include "recordinglines.h"
#include "simulatorprocess.h"
#include "testbytes.h"
#include "testfiles.h"
#include "zoneswitch.h"

#include "device-serial.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

// Waits for one step, such as a prompt from a pseudo-terminal, a file appearing or the tool ending
// after a signal; runs that record a fixed number of readings or upgrade several units get
// runTimeoutMs instead.
constexpr int stepTimeoutMs = 10000;
constexpr int runTimeoutMs = 30000;

// The settings a simulator starts with in connectsFromState; every one differs from its defaults.
const QStringList savedState = {"cal = dt-670",         "rs232:period = 250",    "rs485:period = 700",
                                "relay1:default = 1",   "relay1:temp = 77.250",  "relay1:hyst = 0.750",
                                "relay2:default = 1",   "relay2:temp = 300.500", "relay2:hyst = 2.500",
                                "display:period = 1500"};

// The readings (objects with "kelvin") and the results (objects with "ok") of a --json run.
void splitJson(const CliResult &result, QList<QJsonObject> *readings, QList<QJsonObject> *results)
{
    // Every line with a "kelvin" key is a reading and every other line counts as a result, so the
    // order of readings and results within each list is the order the tool printed them in.
    for (const QByteArray &line : result.lines()) {
        const QJsonObject object = jsonLine(line);
        if (object.contains(QStringLiteral("kelvin")))
            readings->append(object);
        else
            results->append(object);
    }
}

// The time stamp that begins a line on standard error when it is no terminal.
QRegularExpression logStamp()
{
    // MultilineOption anchors "^" at the start of every line, so QString::remove() strips the
    // stamp from each line of a multi-line standard error, not only the first.
    return QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "),
                              QRegularExpression::MultilineOption);
}

// The bytes follow a fixed formula, so writeImage and upgradesSeveralUnitsAtOnce build the same
// content without sharing any state.
QByteArray firmwareBlob()
{
    // 250 bytes: two full blocks of 112 and a short one, filled to 256 on the way.
    QByteArray blob;
    // Each byte is (i * 37 + 11) masked to eight bits, so the value for 0 is 11 and for 1 is 48;
    // the blob is the same on every call.
    for (int i = 0; i < 250; ++i)
        blob.append(char((i * 37 + 11) & 0xff));
    return blob;
}

} // namespace

// Each test slot starts its own simulators or pseudo-terminals, runs thermavik-cli as a child
// process and then checks its exit code, its standard output and error, and what the instruments
// received. init and cleanup give every test, and every data row, a fresh working folder and a
// fresh set of simulators.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and before every data row of a data-driven one.
    void init();
    // Runs after every test function, including one whose check failed and returned early.
    void cleanup();

    // One row per subcommand; each row also checks the general help, so a subcommand left out
    // there fails its own row.
    void helpForEverySubcommand_data();
    void helpForEverySubcommand();
    void listsSimulatedPorts();
    void identifiesFourInstruments();
    void getsSettingsAsTheInstrumentSaysThem();
    void setsWithTheWindowsCommandsOnFourInstruments();
    void setFailsWhenTheInstrumentKeepsItsValue();
    void badInputSendsNothing_data();
    void badInputSendsNothing();
    void portInUseFails_data();
    void portInUseFails();
    void endlessLineIsNamed();
    void verboseLogsWhatTheInstrumentSays_data();
    void verboseLogsWhatTheInstrumentSays();
    void silentPortFailsAlone();
    void recordsFourInstrumentsToAFolder();
    void recordFileStaysInItsFolderWhateverTheSerial();
    void recordEndsCleanlyOnSignal_data();
    void recordEndsCleanlyOnSignal();
    void recordFailsWhenThePortVanishes();
    void quietRecordPrintsResultsOnly_data();
    void quietRecordPrintsResultsOnly();
    void recordFollowsTheZoneAcrossAnOffsetChange_data();
    void recordFollowsTheZoneAcrossAnOffsetChange();
    void uploadsTableToSeveral();
    void uploadsTableWithProblemsOnlyWhenForced();
    void uploadFailsOnAStall();
    void upgradesSeveralUnitsAtOnce();
    void upgradeAsksOnce_data();
    void upgradeAsksOnce();
    void upgradeFailsOnAStall();
    void recordPublishesAcrossABrokerRestart();
    void lastWillWhenTheToolDies();
    void brokerPasswordComesFromTheEnvironment();

private:
    // Starts a simulator with a fixed, noiseless temperature and the given options; null after a failure.
    SimulatorProcess *startSimulator(const QStringList &options = {});
    QString path(const QString &name) const { return workDir->filePath(name); }
    // A firmware image for revision 1 signed with secretKey (the test key when empty).
    QString writeImage(const QString &name, const QByteArray &secretKey = QByteArray());
    // Waits until the running tool printed at least count lines to standard output, kept in *out.
    bool waitForLines(QProcess &process, QByteArray *out, int count);

    // A fresh folder per test; path() resolves names in it, and cleanup() removes it with
    // everything the simulators and the tool wrote.
    std::unique_ptr<QTemporaryDir> workDir;
    // Owns every simulator that started, in start order: index i holds the one with serial number
    // SIM0000(i+1) and trace file trace-(i+1).txt, which several tests rely on when they reach a
    // unit through simulators.at().
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestCli::init()
{
    // Made before the environment variable is set, because that variable names a folder inside it.
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    // Simulators announce their ports here, and the tool lists them from here.
    QVERIFY(qputenv("THERMAVIK_SIMULATOR_DIR", QFile::encodeName(path(QStringLiteral("simulators")))));
}

void TestCli::cleanup()
{
    // The simulators are stopped before the folder goes, since they write their traces and files
    // into it.
    simulators.clear();
    workDir.reset();
}

SimulatorProcess *TestCli::startSimulator(const QStringList &options)
{
    // Numbers count only simulators that started, so after a failed start the next one reuses the
    // same number, serial number and trace file name.
    const int number = int(simulators.size()) + 1;
    auto simulator = std::make_unique<SimulatorProcess>();
    QString error;
    // The serial number is "SIM" followed by the number padded to five digits, for example 1 gives
    // "SIM00001"; seed, zero noise and zero time constant make the temperature fixed, so readings
    // can be compared exactly.
    const QStringList fixed = {
        QStringLiteral("--serial"),        QStringLiteral("SIM%1").arg(number, 5, 10, QChar('0')),
        QStringLiteral("--seed"),          QStringLiteral("1"),
        QStringLiteral("--noise"),         QStringLiteral("0"),
        QStringLiteral("--time-constant"), QStringLiteral("0")};
    // The options follow the fixed ones; the trace file is where received() and sentReadings()
    // read back what this unit heard and sent.
    if (!simulator->start(path(QStringLiteral("trace-%1.txt").arg(number)), fixed + options, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    // Only a started simulator is kept, so simulators.size() stays equal to the number of running
    // units.
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

QString TestCli::writeImage(const QString &name, const QByteArray &secretKey)
{
    QString error;
    // An empty key selects the key the build uses for tests; a caller passes its own key to make
    // an image the tool must refuse.
    const QByteArray key = secretKey.isEmpty() ? testFirmwareSecretKey(&error) : secretKey;
    // The image carries version 1.6.2 and one firmware entry, firmwareBlob(), for a single
    // compatibility identifier; a unit started with another --compat finds nothing in it.
    const QByteArray image =
        packFirmwareImage(QStringLiteral("1.6.2"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                          {FirmwareEntry{uuidBytes(uuid_compat_stm32g071kb_r1), firmwareBlob()}}, key);
    const QString imagePath = path(name);
    // A failure only warns and still returns the path, so the test that uses the image fails
    // later, where the tool cannot read it.
    if (image.isEmpty() || !writeFile(imagePath, image))
        qWarning() << "cannot write the image" << error;
    return imagePath;
}

bool TestCli::waitForLines(QProcess &process, QByteArray *out, int count)
{
    // Each poll appends what the tool has written so far, so *out keeps every byte read and the
    // caller can add the rest from finishCli() afterwards.
    return QTest::qWaitFor(
               [&] {
                   *out += process.readAllStandardOutput();
                   // Stops waiting as soon as the tool exits, so a tool that dies early does not
                   // hold the test for the whole time-out.
                   return out->count('\n') >= count || process.state() == QProcess::NotRunning;
               },
               stepTimeoutMs) &&
           out->count('\n') >= count;
}

void TestCli::helpForEverySubcommand_data()
{
    QTest::addColumn<QString>("subcommand");
    // The same list of names drives both the subcommand help and the check that the overview names
    // each one.
    for (const char *name : {"ports", "info", "get", "set", "record", "upload-table", "upgrade"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestCli::helpForEverySubcommand()
{
    QFETCH(QString, subcommand);
    const CliResult result = runCli({subcommand, QStringLiteral("--help")});
    QCOMPARE(result.exitCode, 0);
    // Each subcommand's help must begin with its own usage line and name the options that every
    // subcommand shares.
    QVERIFY2(result.out.startsWith("Usage: thermavik-cli " + subcommand.toUtf8()), result.out.constData());
    QVERIFY(result.out.contains("--json"));
    QVERIFY(result.out.contains("--verbose"));
    const CliResult overview = runCli({QStringLiteral("--help")});
    QCOMPARE(overview.exitCode, 0);
    // Two spaces before and one after the name match only an entry in the list of subcommands, not
    // the name appearing in running text.
    QVERIFY(overview.out.contains("  " + subcommand.toUtf8() + ' '));
    QVERIFY(overview.out.contains("--verbose"));
}

void TestCli::listsSimulatedPorts()
{
    SimulatorProcess *first = startSimulator();
    SimulatorProcess *second = startSimulator();
    QVERIFY(first && second);
    // Both simulators must be running before the tool is run, because the tool finds them through
    // the folder named by THERMAVIK_SIMULATOR_DIR.
    const CliResult result = runCli({QStringLiteral("ports")});
    QCOMPARE(result.exitCode, 0);
    // Each with the serial number its instrument announces, so that two simulators look different.
    const QStringList serialNumbers = {QStringLiteral("SIM00001"), QStringLiteral("SIM00002")};
    const QVector<const SimulatorProcess *> started = {first, second};
    for (int i = 0; i < started.size(); ++i) {
        const QByteArray port = started.at(i)->portPath().toUtf8();
        // A text line is the port, a tab, and then a description that repeats the port and adds
        // the announced serial number.
        QVERIFY2(result.lines().contains(port + '\t' + port + " (Simulated instrument, serial number " +
                                         serialNumbers.at(i).toUtf8() + ')'),
                 result.out.constData());
    }
    const CliResult json = runCli({QStringLiteral("ports"), QStringLiteral("--json")});
    // The JSON listing must have one object for each text line, so both forms list the same ports.
    QCOMPARE(json.lines().size(), result.lines().size());
    const QJsonObject last = jsonLine(json.lines().last());
    // Listed by path: the later simulator may have been given the lower terminal number.
    const int lastStarted = first->portPath() < second->portPath() ? 1 : 0;
    const QString lastListed = started.at(lastStarted)->portPath();
    QCOMPARE(last.value(QStringLiteral("port")).toString(), lastListed);
    QCOMPARE(last.value(QStringLiteral("text")).toString(),
             lastListed +
                 QStringLiteral(" (Simulated instrument, serial number %1)").arg(serialNumbers.at(lastStarted)));
    QCOMPARE(last.value(QStringLiteral("serialNumber")).toString(), serialNumbers.at(lastStarted));
}

void TestCli::identifiesFourInstruments()
{
    // The four units differ in one way each: defaults, a set application version, another
    // compatibility identifier, and starting in the boot loader.
    QVector<SimulatorProcess *> units = {
        startSimulator(), startSimulator({QStringLiteral("--version"), QStringLiteral("1.3.9")}),
        startSimulator({QStringLiteral("--compat"), QStringLiteral("21de3ef209bf4a7883a09eb750df2e57")}),
        startSimulator({QStringLiteral("--start-in-bootloader")})};
    QStringList ports;
    for (SimulatorProcess *unit : units) {
        QVERIFY(unit);
        ports << unit->portPath();
    }
    // The ports are given in start order, and each JSON line must come back in that same order.
    const CliResult result = runCli(QStringList{QStringLiteral("info"), QStringLiteral("--json")} + ports);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.lines().size(), 4);
    const QStringList versions = {"1.5.0.0", "1.3.9", "1.5.0.0", "1.4.0.0"};
    // The third expected identifier is the 32 hex digits passed with --compat, written in groups
    // of 8, 4, 4, 4 and 12 digits.
    const QStringList compats = {"3cc3a93f-4261-45ff-95bf-653df2686cb0", "3cc3a93f-4261-45ff-95bf-653df2686cb0",
                                 "21de3ef2-09bf-4a78-83a0-9eb750df2e57", "3cc3a93f-4261-45ff-95bf-653df2686cb0"};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject info = jsonLine(result.lines().at(i));
        QCOMPARE(info.value(QStringLiteral("port")).toString(), ports.at(i));
        QCOMPARE(info.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(info.value(QStringLiteral("vendor")).toString(), QStringLiteral("TALVO"));
        QCOMPARE(info.value(QStringLiteral("serial")).toString(),
                 QStringLiteral("SIM%1").arg(i + 1, 5, 10, QChar('0')));
        QCOMPARE(info.value(QStringLiteral("version")).toString(), versions.at(i));
        QCOMPARE(info.value(QStringLiteral("compat")).toString(), compats.at(i));
        // Only the unit in its boot loader reports the model with the "-BS" ending and "boot
        // loader" as its firmware.
        QCOMPARE(info.value(QStringLiteral("model")).toString(),
                 i == 3 ? QStringLiteral("ZQTMV500-BS") : QStringLiteral("ZQTMV500"));
        QCOMPARE(info.value(QStringLiteral("firmware")).toString(),
                 i == 3 ? QStringLiteral("boot loader") : QStringLiteral("application"));
    }

    // One port or several: every text line after its port.
    const CliResult text = runCli({QStringLiteral("info"), ports.at(1)});
    QCOMPARE(text.exitCode, 0);
    QList<QByteArray> expected{"vendor = TALVO",
                               "model = ZQTMV500",
                               "version = 1.3.9",
                               "serial = SIM00002",
                               "compat = 3cc3a93f-4261-45ff-95bf-653df2686cb0",
                               "firmware = application"};
    // With a single port each text line still carries the port in front, the same form as a run
    // with several ports.
    for (QByteArray &line : expected)
        line.prepend(ports.at(1).toUtf8() + ": ");
    QCOMPARE(text.lines(), expected);
}

void TestCli::getsSettingsAsTheInstrumentSaysThem()
{
    // The state file is written before the simulator starts, so the unit begins with these values
    // rather than its defaults.
    QVERIFY(writeFile(path(QStringLiteral("state.txt")), savedState.join(QLatin1Char('\n')).toUtf8() + '\n'));
    SimulatorProcess *unit = startSimulator({QStringLiteral("--state"), path(QStringLiteral("state.txt"))});
    QVERIFY(unit);
    const CliResult all = runCli({QStringLiteral("get"), unit->portPath()});
    QCOMPARE(all.exitCode, 0);
    QStringList expected = savedState;
    for (QString &line : expected)
        line.prepend(unit->portPath() + QStringLiteral(": "));
    // Without named keys, get prints every setting, one line each, in the same order and form as
    // the state file it started from.
    QCOMPARE(QString::fromUtf8(all.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);

    const CliResult named = runCli({QStringLiteral("get"), unit->portPath(), QStringLiteral("relay2:hyst"),
                                    QStringLiteral("cal"), QStringLiteral("--json")});
    QCOMPARE(named.exitCode, 0);
    QCOMPARE(jsonLine(named.out).value(QStringLiteral("serial")).toString(), QStringLiteral("SIM00001"));
    const QJsonObject settings = jsonLine(named.out).value(QStringLiteral("settings")).toObject();
    // QJsonObject sorts its keys, so this order says nothing about the order of the queries; that
    // order is checked in the trace below.
    QCOMPARE(settings.keys(), QStringList({"cal", "relay2:hyst"}));
    QCOMPARE(settings.value(QStringLiteral("relay2:hyst")).toString(), QStringLiteral("2.500"));
    // The second run sent its identification and the two queries, in the order named.
    const QStringList received = unit->received();
    // The last five lines are those of the second run alone: the break, the identification query,
    // "@00", and then one query for each named key in the order it was named.
    QCOMPARE(received.mid(received.size() - 5), QStringList({"^C", "*idn?", "@00", ":relay2:hyst?", ":cal?"}));
}

void TestCli::setsWithTheWindowsCommandsOnFourInstruments()
{
    QStringList ports;
    for (int i = 0; i < 4; ++i) {
        SimulatorProcess *unit =
            startSimulator({QStringLiteral("--state"), path(QStringLiteral("state-%1.txt").arg(i))});
        QVERIFY(unit);
        ports << unit->portPath();
    }
    // The values are given as a person writes them: one decimal, "custom", "On" and "disabled";
    // the list below shows the form the tool sends each of them in.
    const CliResult result =
        runCli(QStringList{QStringLiteral("set")} + ports +
               QStringList{QStringLiteral("relay1:temp=12.5"), QStringLiteral("cal=custom"),
                           QStringLiteral("relay2:default=On"), QStringLiteral("rs232:period=disabled"),
                           QStringLiteral("display:period=2000"), QStringLiteral("--save")});
    QCOMPARE(result.exitCode, 0);
    // Every value is sent before ":save", and every key is read back after the save, in the order
    // the arguments named them.
    const QStringList expected = {":relay1:temp 12.500",  ":cal user",      ":relay2:default 1", ":rs232:period 0",
                                  ":display:period 2000", ":save",          ":relay1:temp?",     ":cal?",
                                  ":relay2:default?",     ":rs232:period?", ":display:period?"};
    for (int i = 0; i < 4; ++i) {
        const SimulatorProcess &unit = *simulators.at(size_t(i));
        // After "^C", "*idn?" and the compatibility query.
        QCOMPARE(unit.received().mid(3), expected);
        // The unit's state file must hold the values the tool sent, in the form the instrument
        // reports them in.
        const QList<QByteArray> saved = readFile(path(QStringLiteral("state-%1.txt").arg(i))).split('\n');
        for (const QByteArray line :
             {"relay1:temp = 12.500", "cal = user", "relay2:default = 1", "rs232:period = 0", "display:period = 2000"})
            QVERIFY2(saved.contains(line), line);
        // Each port prints its own read-back value, in the three-decimal form the instrument used.
        QVERIFY(result.lines().contains(ports.at(i).toUtf8() + ": relay1:temp = 12.500"));
    }
}

void TestCli::setFailsWhenTheInstrumentKeepsItsValue()
{
    // A pseudo-terminal whose other end this test drives by hand, so the tool gets only the
    // answers written here.
    PtyInstrument instrument;
    QVERIFY(instrument.isOpen());
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("set"), instrument.portName(), QStringLiteral("relay1:temp=12.5")});
    // waitForReceived() waits for the exact bytes, newline included, so each answer is sent only
    // once the tool has asked for it.
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.sendLine("TALVO,ZQTMV500,PTY1,1.3.9");
    QVERIFY(instrument.waitForReceived(":relay1:temp 12.500\n:relay1:temp?\n"));
    // The instrument answers the read-back with a value other than the one sent, which the tool
    // must report as a failure.
    instrument.sendLine("relay1:temp = 100.000");
    const CliResult result = finishCli(*tool);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("did not take the new values: relay1:temp reads back as 100.000"),
             result.err.constData());
    // A failed set prints no line for the port on standard output, only the error.
    QVERIFY(result.out.isEmpty());
}

void TestCli::badInputSendsNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // PORT and DIR stand in for the simulator's port and the working folder, which are known only
    // once the test function runs.
    const QString port = QStringLiteral("PORT");
    QTest::newRow("value with too many decimals")
        << QStringList{"set", port, "relay1:temp=12.5555"} << "relay1:temp takes 0.1 to 1000 with at most 3 decimals";
    QTest::newRow("one bad value of two")
        << QStringList{"set", port, "relay1:temp=5", "cal=pt100"} << "cal takes ZQT, DT-400, DT-670, ASC or Custom";
    QTest::newRow("unknown key to set") << QStringList{"set", port, "relay1:tmp=1"} << "unknown key relay1:tmp";
    QTest::newRow("nothing to set") << QStringList{"set", port} << "no KEY=VALUE given";
    QTest::newRow("key set twice") << QStringList{"set", port, "relay1:temp=5", "relay1:temp=6"}
                                   << "relay1:temp is set twice";
    QTest::newRow("unknown key to get") << QStringList{"get", port, "relay3:temp"} << "unknown key relay3:temp";
    QTest::newRow("port named twice") << QStringList{"info", port, port} << "is named twice";
    QTest::newRow("no port") << QStringList{"info"} << "no port given";
    QTest::newRow("ports takes none") << QStringList{"ports", port} << "unexpected argument";
    QTest::newRow("unknown subcommand") << QStringList{"frobnicate", port} << "unknown subcommand frobnicate";
    QTest::newRow("unknown option") << QStringList{"info", "--colour", port} << "Unknown option 'colour'";
    QTest::newRow("record without output") << QStringList{"record", port} << "--output is required";
    // Zero is refused as a count.
    QTest::newRow("record count zero") << QStringList{"record", port, "--output", "DIR/x.csv", "--count", "0"}
                                       << "--count takes a whole number";
    QTest::newRow("record count and duration")
        << QStringList{"record", port, "--output", "DIR/x.csv", "--count", "3", "--duration", "1"} << "not both";
    QTest::newRow("password in the broker url")
        << QStringList{"record", port, "--output", "DIR/x.csv", "--mqtt", "mqtt://lab:pw@localhost"}
        << "THERMAVIK_MQTT_PASSWORD";
    QTest::newRow("certificate authorities without tls")
        << QStringList{"record",        port,           "--output", "DIR/x.csv", "--mqtt", "mqtt://localhost",
                       "--mqtt-cafile", "DIR/table.cal"}
        << "--mqtt-cafile needs an mqtts:// URL";
    QTest::newRow("missing table") << QStringList{"upload-table", port, "DIR/missing.cal"} << "cannot read";
    QTest::newRow("table without points")
        << QStringList{"upload-table", port, "DIR/empty.cal"} << "holds no calibration points";
    QTest::newRow("table with problems")
        << QStringList{"upload-table", port, "DIR/bad.cal"}
        << "has problems; --force uploads it all the same:\n  line 2 skipped: one field, not two numbers\n  line 3: "
           "temperature 4.2 K already on line 1";
    QTest::newRow("sensor name too long")
        << QStringList{"upload-table", port, "DIR/table.cal", "--name", "ninechars"} << "longer than 8 characters";
    QTest::newRow("bad stall time-out") << QStringList{"upload-table", port, "DIR/table.cal", "--stall-timeout", "soon"}
                                        << "--stall-timeout takes";
    QTest::newRow("missing image") << QStringList{"upgrade", "DIR/missing.crp", port} << "cannot read";
    // A signature check cannot tell a damaged image from one signed with another key; the fingerprint of the key
    // the build trusts lets a person match them.
    const QString badSignature =
        QStringLiteral("DIR/%1.crp is refused: its signature does not verify with key ") +
        QString::fromLatin1(readFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.pk")).left(16));
    QTest::newRow("image of another key")
        << QStringList{"upgrade", "DIR/untrusted.crp", port} << badSignature.arg(QStringLiteral("untrusted"));
    QTest::newRow("damaged image") << QStringList{"upgrade", "DIR/damaged.crp", port}
                                   << badSignature.arg(QStringLiteral("damaged"));
    // A calibration table given as the image must be refused as not being a firmware image at all.
    QTest::newRow("no image at all") << QStringList{"upgrade", "DIR/table.cal", port}
                                     << "DIR/table.cal is refused: it is not a firmware image";
}

void TestCli::badInputSendsNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // The simulator gives PORT a real port, so a refused command is shown to be refused before it
    // reached the port, not because the port was missing.
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    // Every fixture is written for every row, even when that row's command uses none of them.
    QVERIFY(writeFile(path(QStringLiteral("table.cal")), "4.2 1.625\n300 0.512\n"));
    // The comma decimals mean that no line of this file parses as a pair of numbers, so the table
    // has no points at all.
    QVERIFY(writeFile(path(QStringLiteral("empty.cal")), "# T V\n4,2 1,625\n"));
    QVERIFY(writeFile(path(QStringLiteral("bad.cal")), "4.2 1.625\njunk\n4.2 1.5\n300 0.512\n"));
    QByteArray publicKey;
    QByteArray secretKey;
    // A fresh key pair that the build does not trust, used to sign the image that must be refused.
    QVERIFY(generateSigningKeyPair(&publicKey, &secretKey));
    writeImage(QStringLiteral("untrusted.crp"), secretKey);
    // The damaged image is signed with the test key, and then its last byte has its lowest bit
    // flipped, so the signature no longer matches its content.
    QByteArray damaged = readFile(writeImage(QStringLiteral("damaged.crp")));
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 0x01);
    QVERIFY(writeFile(path(QStringLiteral("damaged.crp")), damaged));
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("PORT"), unit->portPath());
        argument.replace(QLatin1String("DIR"), workDir->path());
    }
    // The expected message also gets the folder, since several messages name a file by its full
    // path.
    message.replace(QLatin1String("DIR"), workDir->path());

    const CliResult result = runCli(arguments);
    // Exit code 2 marks a command refused before it ran; other tests expect 1 for a failure on an
    // instrument.
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY(result.out.isEmpty());
    // The instrument heard nothing: the command was refused before any port was opened.
    QVERIFY(unit->received().isEmpty());
    // The trace shows that the tool never even opened the port, which the empty list of received
    // lines alone cannot show.
    QVERIFY(!readFile(path(QStringLiteral("trace-1.txt"))).contains("peer opened"));
}

void TestCli::portInUseFails_data()
{
    // In one row this test process holds the port; in the other a recording thermavik-cli holds
    // it, so the message must name that program and its process.
    QTest::addColumn<bool>("heldByAnotherTool");
    QTest::newRow("held by this test") << false;
    QTest::newRow("held by a recording thermavik-cli") << true;
}

// The port's lock names the program that holds it; Qt's own words ("Permission error while locking the device")
// would send the user to the port's permissions, and nothing of Qt's shows on standard error.
void TestCli::portInUseFails()
{
    QFETCH(bool, heldByAnotherTool);
    // A reading period is given so that the recording tool has readings to take while it holds the
    // port.
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    Device holder;
    std::unique_ptr<QProcess> recording;
    // A lock names the holder by its executable's name.
    QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    qint64 pid = QCoreApplication::applicationPid();
    if (heldByAnotherTool) {
        recording = startCli(
            {QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), path(QStringLiteral("held.csv"))});
        // The simulator receiving "*idn?" shows that the recording tool has opened the port, so
        // the lock is in place before info runs.
        QTRY_VERIFY_WITH_TIMEOUT(unit->received().contains(QStringLiteral("*idn?")), stepTimeoutMs);
        // In that row the message must name the tool's executable and the recording tool's process
        // number instead.
        program = QFileInfo(QStringLiteral(THERMAVIK_CLI_PATH)).fileName();
        pid = recording->processId();
    } else {
        // Device::openPort() takes the lock in this process; holder keeps it until the function
        // returns.
        QVERIFY(holder.openPort(unit->portPath()));
    }
    const CliResult result = runCli({QStringLiteral("info"), unit->portPath()});
    QCOMPARE(result.exitCode, 1);
    // The whole of standard error, but for the time stamp a line there carries when it is no terminal.
    QCOMPARE(
        QString::fromUtf8(result.err).remove(logStamp()),
        QStringLiteral("thermavik-cli: %1: cannot open the port: it is in use by another program (%2, process %3)\n")
            .arg(unit->portPath(), program)
            .arg(pid));
    if (recording) {
        // SIGINT ends the recording tool the way a person would stop it, so it does not outlive
        // the test.
        QCOMPARE(::kill(pid_t(pid), SIGINT), 0);
        finishCli(*recording, stepTimeoutMs);
    }
}

// An endless line holds up the compatibility identifier: the failure says what the instrument sent instead.
void TestCli::endlessLineIsNamed()
{
    SimulatorProcess *unit = startSimulator({QStringLiteral("--fault"), QStringLiteral("endless-line")});
    QVERIFY(unit);
    // The time-out is shorter than the default one used by runCli().
    const CliResult result = runCli({QStringLiteral("info"), unit->portPath()}, stepTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    const QString err = QString::fromUtf8(result.err).remove(logStamp());
    QVERIFY2(
        err.startsWith(
            QStringLiteral("thermavik-cli: %1: the instrument sent a line longer than 64 KiB (").arg(unit->portPath())),
        result.err.constData());
    // The ending is checked on the raw output, since a time stamp appears only at the start of a
    // line.
    QVERIFY2(result.err.endsWith(" bytes so far, without an end) instead of answering\n"), result.err.constData());
    // The error must report the long line itself, not the compatibility identifier the tool was
    // waiting for.
    QVERIFY(!result.err.contains("compatibility identifier"));
}

void TestCli::verboseLogsWhatTheInstrumentSays_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("logged");
    // With rules empty, QT_LOGGING_RULES is left out of the tool's environment, so only the
    // command line decides.
    QTest::newRow("quiet by default") << QStringList{"info", "PORT"} << QString() << false;
    QTest::newRow("--verbose before the subcommand") << QStringList{"--verbose", "info", "PORT"} << QString() << true;
    QTest::newRow("--verbose among its options") << QStringList{"info", "PORT", "--verbose"} << QString() << true;
    // No --verbose here: the rules alone turn on the debug output of the thermavik.device
    // category.
    QTest::newRow("QT_LOGGING_RULES decides over both")
        << QStringList{"info", "PORT"} << QStringLiteral("thermavik.device.debug=true") << true;
}

void TestCli::verboseLogsWhatTheInstrumentSays()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, rules);
    QFETCH(bool, logged);
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    arguments.replaceInStrings(QStringLiteral("PORT"), unit->portPath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test runner's own QT_LOGGING_RULES is removed, so it cannot change what each row
    // expects.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!rules.isEmpty())
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    const CliResult result = runCli(arguments, stepTimeoutMs, QByteArray(), environment);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.lines().contains(unit->portPath().toUtf8() + ": serial = SIM00001"));
    // The logged line shows the port and the exact line the instrument sent in answer to the
    // identification.
    QCOMPARE(result.err.contains("serial read: " + unit->portPath().toUtf8() + " \"TALVO,ZQTMV500,SIM00001,1.5.0.0\""),
             logged);
    // Otherwise a run that went well has nothing for a person to read.
    if (!logged)
        QVERIFY2(result.err.isEmpty(), result.err.constData());
}

void TestCli::silentPortFailsAlone()
{
    SimulatorProcess *unit = startSimulator();
    QVERIFY(unit);
    // Nothing answers on the first terminal; on the second a unit identifies itself but never sends its
    // compatibility identifier.
    PtyInstrument silent;
    PtyInstrument halfway;
    QVERIFY(silent.isOpen() && halfway.isOpen());
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("info"), silent.portName(), halfway.portName(), unit->portPath()});
    QVERIFY(silent.waitForReceived("*idn?\n"));
    QVERIFY(halfway.waitForReceived("*idn?\n"));
    // Identifying itself and then leaving "@00" unanswered makes this port fail at the
    // compatibility query, not at the identification.
    halfway.sendLine("TALVO,ZQTMV500,PTY2,1.5.0.0");
    QVERIFY(halfway.waitForReceived("@00\n"));
    // finishCli() waits for the tool to give up on both silent ports by itself; nothing more is
    // sent to either terminal.
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    // One failing port makes the exit code 1, even though the third port still reports its serial
    // number.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(silent.portName().toUtf8() + ": no instrument answered"), result.err.constData());
    QVERIFY2(result.err.contains(halfway.portName().toUtf8() + ": the instrument did not report its compatibility"),
             result.err.constData());
    QVERIFY(result.lines().contains(unit->portPath().toUtf8() + ": serial = SIM00001"));
}

void TestCli::recordsFourInstrumentsToAFolder()
{
    // Each unit reads a different temperature, so each reading can be matched to its unit by its
    // value as well as by its serial number.
    const QStringList temperatures = {"4.2", "77.35", "293.15", "300.5"};
    QStringList ports;
    for (const QString &temperature : temperatures) {
        SimulatorProcess *unit = startSimulator(
            {QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--start-temperature"), temperature});
        QVERIFY(unit);
        ports << unit->portPath();
    }
    // The trailing slash makes the output a folder, so the tool writes one file per instrument
    // named after its serial number.
    const QString folder = path(QStringLiteral("logs/"));
    const CliResult result = runCli(QStringList{QStringLiteral("record")} + ports +
                                        QStringList{QStringLiteral("--output"), folder, QStringLiteral("--count"),
                                                    QStringLiteral("5"), QStringLiteral("--json")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QList<QJsonObject> readings;
    QList<QJsonObject> results;
    splitJson(result, &readings, &results);
    // Four results and 20 readings: one result per port and five readings each for --count 5.
    QCOMPARE(results.size(), 4);
    QCOMPARE(readings.size(), 20);

    for (int i = 0; i < 4; ++i) {
        const QString serial = QStringLiteral("SIM%1").arg(i + 1, 5, 10, QChar('0'));
        const QString file = QDir(folder).filePath(serial + QStringLiteral(".csv"));
        QCOMPARE(results.at(i).value(QStringLiteral("file")).toString(), file);
        QCOMPARE(results.at(i).value(QStringLiteral("readings")).toInt(), 5);
        QStringList printedStamps;
        // Readings from all four units come interleaved, so each unit's readings are picked out by
        // serial number, keeping their printed order.
        for (const QJsonObject &reading : qAsConst(readings)) {
            if (reading.value(QStringLiteral("serial")).toString() != serial)
                continue;
            QCOMPARE(reading.value(QStringLiteral("port")).toString(), ports.at(i));
            QCOMPARE(reading.value(QStringLiteral("kelvin")).toDouble(), temperatures.at(i).toDouble());
            printedStamps << fileStamp(reading.value(QStringLiteral("time")).toString());
        }
        // recordedLines() reads the file's data rows; each row has three columns, and the third
        // holds the temperature.
        const QList<QStringList> rows = recordedLines(file, true);
        QCOMPARE(rows.size(), 5);
        QStringList fileStamps;
        for (const QStringList &row : rows) {
            QCOMPARE(row.size(), 3);
            QCOMPARE(row.at(2).toDouble(), temperatures.at(i).toDouble());
            fileStamps << row.at(0);
        }
        // The file must hold the same readings as standard output, with the same time stamps, in
        // the same order.
        QCOMPARE(fileStamps, printedStamps);
    }
}

void TestCli::recordFileStaysInItsFolderWhateverTheSerial()
{
    // The serial number holds path steps; the tool must not let them lead the file out of the
    // output folder.
    SimulatorProcess *unit = startSimulator(
        {QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--serial"), QStringLiteral("../../out")});
    QVERIFY(unit);
    QVERIFY(QDir().mkpath(path(QStringLiteral("a/b/logs"))));
    const QString folder = path(QStringLiteral("a/b/logs/"));
    const CliResult result = runCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), folder,
                                     QStringLiteral("--count"), QStringLiteral("2")},
                                    runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    // The expected name is the serial number with each "/" turned into "_", kept inside the
    // folder.
    QCOMPARE(recordedLines(QDir(folder).filePath(QStringLiteral("_.._.._out.csv")), true).size(), 2);
    QVERIFY(!QFile::exists(path(QStringLiteral("out.csv"))));
    // Exactly one file is in the folder, so no other file was written next to it either.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("_.._.._out.csv")});
}

void TestCli::recordEndsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestCli::recordEndsCleanlyOnSignal()
{
    QFETCH(int, signalNumber);
    // A fixed 4.2 K lets every workbook row be checked against that one value.
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100"),
                                             QStringLiteral("--start-temperature"), QStringLiteral("4.2")});
    QVERIFY(unit);
    const QString workbook = path(QStringLiteral("run.xlsx"));
    // No --count or --duration, so only the signal ends this recording.
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), workbook});
    QByteArray out;
    // Three printed lines mean at least three readings were taken before the signal is sent.
    QVERIFY(waitForLines(*tool, &out, 3));
    QCOMPARE(::kill(pid_t(tool->processId()), signalNumber), 0);
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    // A recording ended by SIGINT or SIGTERM counts as a success, so the exit code is 0.
    QCOMPARE(result.exitCode, 0);
    out += result.out;

    // Every printed reading is in the ".tmp" lines, and every line is a row of the workbook.
    QList<QByteArray> printed = out.split('\n');
    printed.removeAll(QByteArray());
    // The last printed line is the summary, not a reading.
    const QByteArray summary = printed.takeLast();
    // The ".tmp" file holds each reading as a line as it is taken; it must have exactly the lines
    // that were printed.
    const QList<QStringList> lines = recordedLines(workbook + QStringLiteral(".tmp"), false);
    QCOMPARE(lines.size(), printed.size());
    QVERIFY(lines.size() >= 3);
    QCOMPARE(summary,
             unit->portPath().toUtf8() + ": " + QByteArray::number(lines.size()) + " readings in " + workbook.toUtf8());
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(printed.at(i), unit->portPath().toUtf8() + '\t' + lines.at(i).join(QLatin1Char('\t')).toUtf8());

    // Python with openpyxl reads the workbook from outside the tool and prints every row of the
    // active sheet as a JSON array.
    static const char script[] = "import json, sys, openpyxl\n"
                                 "sheet = openpyxl.load_workbook(sys.argv[1]).active\n"
                                 "print(json.dumps([[c.value for c in row] for row in sheet.iter_rows()]))\n";
    const QJsonArray rows = runPythonJson(script, {workbook}, stepTimeoutMs).array();
    // One header row before the readings, whose third column is headed "Temperature, K".
    QCOMPARE(rows.size(), lines.size() + 1);
    QCOMPARE(rows.at(0).toArray().at(2).toString(), QStringLiteral("Temperature, K"));
    for (int i = 0; i < lines.size(); ++i) {
        const QJsonArray row = rows.at(i + 1).toArray();
        QCOMPARE(row.at(0).toString(), lines.at(i).at(0));
        QCOMPARE(row.at(1).toDouble(), lines.at(i).at(1).toDouble());
        QCOMPARE(row.at(2).toDouble(), 4.2);
    }
}

void TestCli::recordFollowsTheZoneAcrossAnOffsetChange_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    // Offsets are in seconds east of UTC: -03:30 is -(3 * 3600 + 30 * 60) = -12600 and -02:30 is
    // -9000; +06:30 is 23400 and +05:45 is 20700.
    QTest::newRow("forward, -03:30 to -02:30") << -12600 << -9000;
    QTest::newRow("back, +06:30 to +05:45") << 23400 << 20700;
}

// The zone's offset changes while the tool records: each reading's printed time carries the offset in force at
// its instant by the zone's own two offsets (computed apart from Qt), and the file holds the same local time.
void TestCli::recordFollowsTheZoneAcrossAnOffsetChange()
{
    QFETCH(int, before);
    QFETCH(int, after);
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100"),
                                             QStringLiteral("--start-temperature"), QStringLiteral("77.35")});
    QVERIFY(unit);
    // started and ended bound the instant of every reading the tool may print.
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    // Later than the tool may take to find the instrument (3 s at most), so that it records on both sides.
    const ZoneSwitch zone(QDateTime::currentSecsSinceEpoch() + 5, before, after);
    const QString file = path(QStringLiteral("across.csv"));
    const std::unique_ptr<QProcess> tool = startCli(
        {QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file, QStringLiteral("--json")});
    // Recording goes on until 1.5 s after the switch, so readings fall on both sides of it.
    QVERIFY(QTest::qWaitFor([&zone] { return QDateTime::currentMSecsSinceEpoch() >= zone.switchMsecs() + 1500; },
                            runTimeoutMs));
    // terminate() sends SIGTERM, which ends the recording as a success.
    tool->terminate();
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    const qint64 ended = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(result.exitCode, 0);

    QList<QJsonObject> readings;
    QList<QJsonObject> results;
    splitJson(result, &readings, &results);
    QStringList printedStamps;
    int beforeSwitch = 0;
    for (const QJsonObject &reading : qAsConst(readings)) {
        // "2026-12-13T17:25:07.799+05:45": the local time, and the offset it claims.
        const QString time = reading.value(QStringLiteral("time")).toString();
        // The printed local time is read as if it were UTC; subtracting the printed offset then
        // gives the true instant of the reading.
        const QDateTime local(QDate::fromString(time.left(10), Qt::ISODate),
                              QTime::fromString(time.mid(11, 12), QStringLiteral("hh:mm:ss.zzz")), Qt::UTC);
        // Position 23 holds the offset's sign in the 29-character form
        // "YYYY-MM-DDThh:mm:ss.zzz+hh:mm"; the hours are at 24 and the minutes at 27.
        const int sign = time.at(23) == QLatin1Char('-') ? -1 : 1;
        // For "+05:45" the offset is 5 * 3600 + 45 * 60 = 20700 seconds.
        const int offset = sign * (time.mid(24, 2).toInt() * 3600 + time.mid(27, 2).toInt() * 60);
        QVERIFY2(local.isValid() && time.size() == 29, qPrintable(time));
        // For example, a local 12:00:00.000 with offset 20700 s lies 20,700,000 ms before
        // 12:00:00.000 UTC.
        const qint64 instant = local.toMSecsSinceEpoch() - qint64(offset) * 1000;
        QVERIFY2(instant >= started && instant <= ended, qPrintable(time));
        // The offset printed for each reading must be the one ZoneSwitch gives for that instant,
        // which checks the tool's time zone handling against an independent computation.
        QCOMPARE(offset, zone.offsetAt(instant));
        QCOMPARE(fileStamp(time), zone.localText(instant));
        QCOMPARE(reading.value(QStringLiteral("kelvin")).toDouble(), 77.35);
        // Counts the readings taken before the switch; the check below needs at least one on each
        // side.
        beforeSwitch += instant < zone.switchMsecs();
        printedStamps << fileStamp(time);
    }
    QVERIFY2(beforeSwitch > 0 && beforeSwitch < readings.size(), qPrintable(QString::number(beforeSwitch)));
    QStringList fileStamps;
    // The file must hold the same local times in the same order, using the same offset as the
    // printed readings.
    for (const QStringList &row : recordedLines(file, true))
        fileStamps << row.at(0);
    QCOMPARE(fileStamps, printedStamps);
}

void TestCli::recordFailsWhenThePortVanishes()
{
    // A cooling instrument without noise: every reading differs from the one before.
    SimulatorProcess *unit =
        startSimulator({QStringLiteral("--period"), QStringLiteral("100"), QStringLiteral("--time-constant"),
                        QStringLiteral("300"), QStringLiteral("--start-temperature"), QStringLiteral("300")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("lost.csv"));
    // A lost port is waited for; the time-out, shorter than the first look for it, makes the loss final.
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--reconnect-timeout"), QStringLiteral("0.5")});
    // Two printed readings show that recording has started before the simulator is killed.
    QByteArray out;
    QVERIFY(waitForLines(*tool, &out, 2));
    // Killing the simulator removes its port while the tool is reading from it.
    unit->kill();
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    // A loss that outlasts --reconnect-timeout ends the recording with exit code 1.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("port lost"), result.err.constData());

    // What the instrument sent before the loss is all in the file, in order, from the first reading of the
    // recording on: the trace is the instrument's own account.
    const QStringList sent = unit->sentReadings();
    QStringList recorded;
    for (const QStringList &row : recordedLines(file, true))
        recorded << row.at(2);
    QVERIFY(recorded.size() >= 2);
    // The recording may start after the instrument has already sent readings, so the match starts
    // where the file's first reading appears in the trace.
    const int first = sent.indexOf(recorded.first());
    QVERIFY2(first >= 0, qPrintable(recorded.first()));
    // The kill may fall between the instrument's write and its trace entry: one reading may be in either alone.
    const QStringList sentSince = sent.mid(first);
    // Only the last reading may differ, because the kill can land between the instrument's write
    // and its trace entry.
    QVERIFY2(qAbs(recorded.size() - sentSince.size()) <= 1,
             qPrintable(QStringLiteral("%1 recorded, %2 sent").arg(recorded.size()).arg(sentSince.size())));
    const int common = qMin(recorded.size(), sentSince.size());
    // Up to the shorter of the two lists, the file must match the trace reading for reading, with
    // none lost and none reordered.
    QCOMPARE(recorded.mid(0, common), sentSince.mid(0, common));
}

void TestCli::quietRecordPrintsResultsOnly_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestCli::quietRecordPrintsResultsOnly()
{
    QFETCH(bool, json);
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("quiet.csv"));
    // --quiet together with --count 3: all three readings reach the file, but none of them is
    // printed.
    QStringList arguments = {QStringLiteral("record"),  unit->portPath(),    QStringLiteral("--output"), file,
                             QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--quiet")};
    if (json)
        arguments << QStringLiteral("--json");
    const CliResult result = runCli(arguments, runTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(recordedLines(file, true).size(), 3);
    // The result is all there is on standard output: no line per reading.
    QCOMPARE(result.lines().size(), 1);
    if (json) {
        const QJsonObject object = jsonLine(result.lines().first());
        QCOMPARE(object.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(object.value(QStringLiteral("readings")).toInt(), 3);
    } else {
        // The text result gives the port, the number of readings and the path of the file.
        QCOMPARE(result.lines().first(), unit->portPath().toUtf8() + ": 3 readings in " + file.toUtf8());
    }
}

void TestCli::uploadsTableToSeveral()
{
    QStringList ports;
    for (int i = 0; i < 2; ++i) {
        SimulatorProcess *unit =
            startSimulator({QStringLiteral("--calibration-out"), path(QStringLiteral("calibration-%1.bin").arg(i))});
        QVERIFY(unit);
        ports << unit->portPath();
    }
    // Voltage first: --transpose makes the second column the temperatures.
    const QString table = path(QStringLiteral("diode.cal"));
    // The file mixes a space and a tab as separators and starts with a comment line; all three
    // points must still be read.
    QVERIFY(writeFile(table, "# V T\n1.6983 1.4\n1.625\t4.2\n0.512 300\n"));
    // The expected upload is a leading constant word, the number of points, and the name padded
    // with zeros to 16 bytes, each number a little-endian 32-bit word.
    QByteArray expected = le32(0x05de41d4) + le32(3) + QByteArray("diode").leftJustified(16, '\0');
    // Then each point in file order: the temperature in thousandths of a kelvin and the voltage in
    // millionths of a volt, so 1.4 K becomes 1400 and 1.6983 V becomes 1698300.
    for (const auto &point : QVector<QPair<quint32, quint32>>{{1400, 1698300}, {4200, 1625000}, {300000, 512000}})
        expected += le32(point.first) + le32(point.second);

    const CliResult result =
        runCli(QStringList{QStringLiteral("upload-table")} + ports +
               QStringList{table, QStringLiteral("--name"), QStringLiteral("diode"), QStringLiteral("--transpose")});
    QCOMPARE(result.exitCode, 0);
    for (int i = 0; i < 2; ++i) {
        // The simulator writes its file itself, so the test waits for it to appear before reading
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path(QStringLiteral("calibration-%1.bin").arg(i))), stepTimeoutMs);
        QCOMPARE(readFile(path(QStringLiteral("calibration-%1.bin").arg(i))).toHex(), expected.toHex());
        QVERIFY(result.lines().contains(ports.at(i).toUtf8() + ": uploaded 3 points as \"diode\""));
        // Plain progress lines, since standard error is no terminal here.
        QVERIFY2(result.err.contains(ports.at(i).toUtf8() + ": 100 %"), result.err.constData());
    }
}

// A table with problems goes only with --force, and then as it is.
void TestCli::uploadsTableWithProblemsOnlyWhenForced()
{
    SimulatorProcess *unit = startSimulator({QStringLiteral("--calibration-out"), path(QStringLiteral("forced.bin"))});
    QVERIFY(unit);
    const QString table = path(QStringLiteral("duplicate.cal"));
    QVERIFY(writeFile(table, "4.2 1.625\n300 0.512\n300 0.5\n"));
    // Without --name the table goes as "Custom", and the repeated 300 K point stays in, in file
    // order.
    QByteArray expected = le32(0x05de41d4) + le32(3) + QByteArray("Custom").leftJustified(16, '\0');
    for (const auto &point : QVector<QPair<quint32, quint32>>{{4200, 1625000}, {300000, 512000}, {300000, 500000}})
        expected += le32(point.first) + le32(point.second);

    const CliResult result =
        runCli({QStringLiteral("upload-table"), unit->portPath(), table, QStringLiteral("--force")});
    QCOMPARE(result.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path(QStringLiteral("forced.bin"))), stepTimeoutMs);
    QCOMPARE(readFile(path(QStringLiteral("forced.bin"))).toHex(), expected.toHex());
}

void TestCli::uploadFailsOnAStall()
{
    PtyInstrument instrument;
    QVERIFY(instrument.isOpen());
    QVERIFY(writeFile(path(QStringLiteral("table.cal")), "4.2 1.625\n300 0.512\n"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("upload-table"), instrument.portName(), path(QStringLiteral("table.cal")),
                  QStringLiteral("--stall-timeout"), QStringLiteral("0.3")});
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.sendLine("TALVO,ZQTMV500,PTY1,1.3.9");
    // The instrument never reports the erase as done.
    QVERIFY(instrument.waitForReceived(":cal:erase\n"));
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    // The error names the step at which the upload stopped.
    QVERIFY2(result.err.contains("Calibration upload stopped at the erase: the instrument stopped answering."),
             result.err.constData());
}

void TestCli::upgradesSeveralUnitsAtOnce()
{
    const QString image = writeImage(QStringLiteral("upgrade.crp"));
    QStringList ports;
    for (const char *bootloader : {"1.4.0.0", "1.3.9", "1.4.0.0"}) {
        SimulatorProcess *unit = startSimulator(
            {QStringLiteral("--bootloader-version"), QString::fromLatin1(bootloader),
             QStringLiteral("--version-after-upgrade"), QStringLiteral("1.6.2"), QStringLiteral("--firmware-out"),
             path(QStringLiteral("firmware-%1.bin").arg(ports.size()))});
        QVERIFY(unit);
        ports << unit->portPath();
    }
    // A unit of another hardware revision finds no firmware in the image, and one whose boot loader does not
    // wait for the break starts its application again: each fails alone.
    SimulatorProcess *other =
        startSimulator({QStringLiteral("--compat"), QStringLiteral("21de3ef209bf4a7883a09eb750df2e57")});
    SimulatorProcess *hasty = startSimulator({QStringLiteral("--fault"), QStringLiteral("miss-boot-window")});
    QVERIFY(other && hasty);

    const CliResult result =
        runCli(QStringList{QStringLiteral("upgrade"), image} + ports +
                   QStringList{other->portPath(), hasty->portPath(), QStringLiteral("--yes"), QStringLiteral("--json")},
               runTimeoutMs);
    // Exit code 1 because two of the five ports fail, although three were upgraded.
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.lines().size(), 5);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject upgraded = jsonLine(result.lines().at(i));
        QCOMPARE(upgraded.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(upgraded.value(QStringLiteral("from")).toString(), QStringLiteral("1.5.0.0"));
        QCOMPARE(upgraded.value(QStringLiteral("version")).toString(), QStringLiteral("1.6.2"));
        QVERIFY(
            result.err.contains(ports.at(i).toUtf8() + ": Upgrade firmware from version 1.5.0.0 to version 1.6.2?"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path(QStringLiteral("firmware-%1.bin").arg(i))), stepTimeoutMs);
        QCOMPARE(readFile(path(QStringLiteral("firmware-%1.bin").arg(i))).toHex(),
                 (firmwareBlob() + QByteArray(6, '\xff')).toHex());
    }
    const QJsonObject refused = jsonLine(result.lines().at(3));
    QCOMPARE(refused.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(refused.value(QStringLiteral("error")).toString().contains(QStringLiteral("hardware revision")));
    QCOMPARE(refused.value(QStringLiteral("error")).toString(),
             QStringLiteral("the image holds no firmware for this hardware revision "
                            "(21de3ef2-09bf-4a78-83a0-9eb750df2e57)"));
    const QJsonObject missed = jsonLine(result.lines().at(4));
    QCOMPARE(missed.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY2(missed.value(QStringLiteral("error")).toString().contains(QStringLiteral("missed the boot window")),
             qPrintable(missed.value(QStringLiteral("error")).toString()));
    // The unit of the other revision was refused before it was told to restart.
    QVERIFY(!other->received().contains(QStringLiteral(":system:reset")));
    // The word-command boot loader got its own dialect.
    QVERIFY(simulators.at(1)->received().contains(QStringLiteral("flash erase")));
    QVERIFY(simulators.at(0)->received().contains(QStringLiteral("@02")));
}

void TestCli::upgradeAsksOnce_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("yes") << QByteArray("yes\n") << 0;
    QTest::newRow("no") << QByteArray("n\n") << 1;
    // An empty standard input, with no answer at all, counts as "no".
    QTest::newRow("no answer at all") << QByteArray() << 1;
}

void TestCli::upgradeAsksOnce()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);
    const QString image = writeImage(QStringLiteral("upgrade.crp"));
    QStringList ports;
    for (int i = 0; i < 2; ++i) {
        SimulatorProcess *unit = startSimulator({QStringLiteral("--version-after-upgrade"), QStringLiteral("1.6.2")});
        QVERIFY(unit);
        ports << unit->portPath();
    }
    // The answer is written to the tool's standard input.
    const CliResult result = runCli(QStringList{QStringLiteral("upgrade"), image} + ports, runTimeoutMs, answer);
    QCOMPARE(result.exitCode, exitCode);
    // One "[y/N]" question covers both units, while the version change is printed once per unit.
    QCOMPARE(result.err.count("[y/N]"), 1);
    QCOMPARE(result.err.count("Upgrade firmware from version 1.5.0.0 to version 1.6.2?"), 2);
    for (int i = 0; i < 2; ++i) {
        // A unit got ":system:reset" only if the answer was yes; after a no, neither unit got
        // anything of the upgrade.
        const bool upgraded = simulators.at(size_t(i))->received().contains(QStringLiteral(":system:reset"));
        QCOMPARE(upgraded, exitCode == 0);
        if (exitCode == 0)
            QVERIFY(result.lines().contains(ports.at(i).toUtf8() + ": upgraded from version 1.5.0.0 to version 1.6.2"));
        else
            QVERIFY2(result.err.contains("the upgrade was not confirmed; nothing was sent"), result.err.constData());
    }
}

void TestCli::upgradeFailsOnAStall()
{
    const QString image = writeImage(QStringLiteral("upgrade.crp"));
    PtyInstrument instrument;
    QVERIFY(instrument.isOpen());
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("upgrade"), image, instrument.portName(), QStringLiteral("--yes"),
                  QStringLiteral("--stall-timeout"), QStringLiteral("0.3")});
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // The unit identifies itself and then never answers again.
    instrument.sendLine("TALVO,ZQTMV500,PTY1,1.3.9");
    // The unit never restarts into its boot loader.
    QVERIFY(instrument.waitForReceived(":system:reset\n"));
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(
                 "The firmware upgrade stopped at the restart into the boot loader: the instrument stopped answering."),
             result.err.constData());
}

void TestCli::recordPublishesAcrossABrokerRestart()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    // "lab/#" matches every topic under the prefix that broker.url(QStringLiteral("lab")) gives
    // the tool.
    QVERIFY2(subscriber.start(broker, QStringLiteral("lab/#"), &error), qPrintable(error));
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const QString file = path(QStringLiteral("published.csv"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), file,
                  QStringLiteral("--mqtt"), broker.url(QStringLiteral("lab"))});
    const QString temperatureTopic = QStringLiteral("lab/SIM00001/temperature");
    // Ten temperature messages show that publishing is under way before the broker stops.
    QVERIFY(subscriber.waitFor(temperatureTopic, 10, stepTimeoutMs));

    // A restart of a few seconds; readings keep arriving meanwhile.
    broker.stop();
    // The file gets at least 20 more readings while the broker is down, about two seconds at a 100
    // ms period.
    const int fileLinesAtStop = recordedLines(file, true).size();
    QTRY_VERIFY_WITH_TIMEOUT(recordedLines(file, true).size() >= fileLinesAtStop + 20, stepTimeoutMs);
    QVERIFY2(broker.start(&error), qPrintable(error));
    // The first fileLinesAtStop + 25 messages can only arrive if readings held back during the
    // outage were sent once the broker was back.
    QVERIFY(subscriber.waitFor(temperatureTopic, fileLinesAtStop + 25, stepTimeoutMs));

    QCOMPARE(::kill(pid_t(tool->processId()), SIGINT), 0);
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    // The broker being lost and found again is reported once each, not once per reading.
    QCOMPARE(result.err.count("cannot reach"), 1);
    QCOMPARE(result.err.count("reachable again"), 1);

    QStringList fileStamps;
    for (const QStringList &row : recordedLines(file, true))
        fileStamps << row.at(0);
    // The tool ends once the broker has taken every reading; the subscriber may still be receiving them.
    QVERIFY2(result.out.endsWith(
                 QStringLiteral("%1 readings in %2, %1 published\n").arg(fileStamps.size()).arg(file).toUtf8()),
             result.out.right(200).constData());
    QStringList publishedStamps;
    // The subscriber may still be receiving messages after the tool ends, so the collection is
    // repeated until it has as many readings as the file.
    const auto collectPublished = [&] {
        publishedStamps.clear();
        for (const QByteArray &payload : subscriber.payloads(temperatureTopic)) {
            const QString stamp = fileStamp(jsonLine(payload).value(QStringLiteral("time")).toString());
            // QoS 1 may deliver a reading twice, never lose one.
            if (publishedStamps.isEmpty() || publishedStamps.last() != stamp)
                publishedStamps << stamp;
        }
        // Waits until there are at least as many distinct stamps as rows; the exact comparison
        // after it catches any extra or missing one.
        return publishedStamps.size() >= fileStamps.size();
    };
    QVERIFY(QTest::qWaitFor(collectPublished, stepTimeoutMs));
    QCOMPARE(publishedStamps, fileStamps);
    // After a clean stop, "offline" is the last status message.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.payloads(QStringLiteral("lab/SIM00001/status")).last(), QByteArray("offline"),
                              stepTimeoutMs);
    // The last info message names the unit's serial number and its port.
    const QJsonObject info = jsonLine(subscriber.payloads(QStringLiteral("lab/SIM00001/info")).last());
    QCOMPARE(info.value(QStringLiteral("serial")).toString(), QStringLiteral("SIM00001"));
    QCOMPARE(info.value(QStringLiteral("port")).toString(), unit->portPath());
}

void TestCli::lastWillWhenTheToolDies()
{
    MqttBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    // broker.url() without a prefix makes the tool publish under "thermavik/".
    QVERIFY2(subscriber.start(broker, QStringLiteral("thermavik/+/status"), &error), qPrintable(error));
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), path(QStringLiteral("x.csv")),
                  QStringLiteral("--mqtt"), broker.url()});
    QVERIFY(subscriber.waitFor(QStringLiteral("thermavik/SIM00001/status"), 1, stepTimeoutMs));
    // Exactly one status message, "online", has arrived before the tool dies.
    QCOMPARE(subscriber.payloads(QStringLiteral("thermavik/SIM00001/status")), QList<QByteArray>{"online"});
    // kill() sends SIGKILL, so the tool cannot send "offline" itself; it has to come from the last
    // will the broker holds.
    tool->kill();
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.payloads(QStringLiteral("thermavik/SIM00001/status")).last(),
                              QByteArray("offline"), stepTimeoutMs);
}

void TestCli::brokerPasswordComesFromTheEnvironment()
{
    MqttBroker broker;
    QString error;
    // The broker refuses clients that do not give this user name and password.
    QVERIFY2(broker.requirePassword(QStringLiteral("lab"), QStringLiteral("s3cret"), &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSubscriber subscriber;
    QVERIFY2(subscriber.start(broker, QStringLiteral("thermavik/#"), &error, QStringLiteral("lab"),
                              QStringLiteral("s3cret")),
             qPrintable(error));
    SimulatorProcess *unit = startSimulator({QStringLiteral("--period"), QStringLiteral("100")});
    QVERIFY(unit);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("THERMAVIK_MQTT_PASSWORD"), QStringLiteral("s3cret"));
    const std::unique_ptr<QProcess> tool =
        startCli({QStringLiteral("record"), unit->portPath(), QStringLiteral("--output"), path(QStringLiteral("x.csv")),
                  QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--mqtt"),
                  QStringLiteral("mqtt://lab@127.0.0.1:%1").arg(broker.port())},
                 environment);
    const CliResult result = finishCli(*tool, stepTimeoutMs);
    QCOMPARE(result.exitCode, 0);
    // "3 published" shows that the broker accepted the tool's login and took all three readings.
    QVERIFY2(result.out.endsWith("3 readings in " + path(QStringLiteral("x.csv")).toUtf8() + ", 3 published\n"),
             result.out.constData());
    QVERIFY(subscriber.waitFor(QStringLiteral("thermavik/SIM00001/temperature"), 3, stepTimeoutMs));
}

// QTEST_MAIN runs every private slot in order of declaration, once per data row, with init()
// before and cleanup() after each.
QTEST_MAIN(TestCli)
#include "tst_cli.moc"
