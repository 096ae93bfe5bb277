// Drives the real thermavik-sim process over its pseudo-terminal, as the program does, and checks
// the announcement of simulated ports.
#include "childprocess.h"
#include "simulated-ports.h"
#include "testbytes.h"
#include "testfiles.h"
#include "testsettings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Caps each wait on the simulator process itself: its start, the first line it prints, its exit
// after a signal, and the destructor's wait after a kill.
constexpr int startTimeoutMs = 5000;
// Caps each wait on the port: for written bytes to leave, for a reply line, and for a trace line
// to appear.
constexpr int replyTimeoutMs = 3000;

// The compat value the simulator gives when started without --compat; the identification and boot
// loader rows expect it in the *COMPAT line.
QByteArray compatRevision1()
{
    return "3cc3a93f426145ff95bf653df2686cb0";
}

// Periodic temperature lines have this prefix, so the reply helpers can skip them while waiting
// for the answer to a command.
bool isReading(const QByteArray &line)
{
    return line.startsWith("*T = ");
}

// One simulator process and the port opened on it. Killed when it goes out of scope.
class Simulator
{
public:
    // The port is closed before the process is killed. A process that is still running is killed
    // and then waited for, so no simulator outlives the test that started it.
    ~Simulator()
    {
        serial.close();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(startTimeoutMs);
        }
    }

    // The announcement directory goes to the child through THERMAVIK_SIMULATOR_DIR. Without one
    // from the caller it is the object's own temporary directory, so parallel tests do not see
    // each other's announcements. The first line on the child's standard output is taken as the
    // terminal's path; a start that fails, no line within startTimeoutMs, or a blank line gives
    // false.
    bool start(const QStringList &arguments, const QString &announcementDir = QString())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("THERMAVIK_SIMULATOR_DIR"),
                           announcementDir.isEmpty() ? ownDir.path() : announcementDir);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(THERMAVIK_SIM_PATH), arguments);
        if (!process.waitForStarted(startTimeoutMs))
            return false;
        // The port does not exist until the simulator has printed its path, so reading a line is
        // the only way to know when it can be opened.
        if (!QTest::qWaitFor([this]() { return process.canReadLine(); }, startTimeoutMs))
            return false;
        portPath = QString::fromLocal8Bit(process.readLine()).trimmed();
        return !portPath.isEmpty();
    }

    // Opens the path from start(), or any path the caller put in portPath, for example a symbolic
    // link. The line settings are applied after open(). The buffer is emptied so that a half line
    // from an earlier opening is not joined to the first line of this one.
    bool openPort()
    {
        serial.setPortName(portPath);
        if (!serial.open(QIODevice::ReadWrite))
            return false;
        serial.setBaudRate(QSerialPort::Baud115200);
        serial.setDataBits(QSerialPort::Data8);
        serial.setParity(QSerialPort::NoParity);
        serial.setStopBits(QSerialPort::OneStop);
        buffer.clear();
        return true;
    }

    // Short-circuits: the port is opened only when the process started and named its terminal.
    bool startAndOpen(const QStringList &arguments) { return start(arguments) && openPort(); }

    // True once every byte has left the port's output buffer. Most callers ignore this and rely on
    // the wait for the reply that follows.
    bool send(const QByteArray &bytes)
    {
        serial.write(bytes);
        return QTest::qWaitFor([this]() { return serial.bytesToWrite() == 0; }, replyTimeoutMs);
    }

    // The next line the instrument sends that satisfies accept, skipping the others; empty when
    // none came in time. Every line must end in CR LF.
    QByteArray waitForLine(const std::function<bool(const QByteArray &)> &accept, int timeoutMs = replyTimeoutMs)
    {
        // Only the lines that arrive before the accepted one are consumed. Lines after it stay in
        // buffer and are read first by the next call, because readAll() has already taken them off
        // the port.
        QByteArray found;
        [[maybe_unused]] const bool arrived = QTest::qWaitFor(
            [&]() {
                // Bytes are appended before splitting, so a line that arrives in two pieces is put
                // back together across polls.
                buffer += serial.readAll();
                int end;
                while ((end = buffer.indexOf('\n')) >= 0) {
                    QByteArray line = buffer.left(end);
                    buffer.remove(0, end + 1);
                    // A line that ends in a bare LF is still delivered, but it is counted in
                    // badLineEnds. Tests compare that count with zero to check for CR LF endings.
                    if (line.endsWith('\r'))
                        line.chop(1);
                    else
                        ++badLineEnds;
                    // Every line, accepted or not, is recorded here, so linesWithin() and the
                    // garbage test can see what was skipped.
                    received.append(line);
                    if (accept(line)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        // Stays empty when the timeout expires. Callers test this either with isEmpty() or by
        // comparing the result with the expected line.
        return found;
    }

    // The next line that is not a temperature reading.
    QByteArray nextReply(int timeoutMs = replyTimeoutMs)
    {
        // A timeout gives an empty array, so a missing reply fails the caller's comparison instead
        // of hanging the test.
        return waitForLine([](const QByteArray &line) { return !isReading(line); }, timeoutMs);
    }

    QByteArray lineStartingWith(const QByteArray &prefix, int timeoutMs = replyTimeoutMs)
    {
        // Used where readings or announcements may come before the wanted line. The prefix is
        // captured by reference, and that is valid only because the lambda is called before this
        // function returns.
        return waitForLine([&prefix](const QByteArray &line) { return line.startsWith(prefix); }, timeoutMs);
    }

    // The command is sent with a newline, and the first non-reading line after it is taken as its
    // answer. A command that gets no answer therefore makes the next command's answer arrive here
    // instead.
    QByteArray ask(const QByteArray &command)
    {
        send(command + '\n');
        return nextReply();
    }

    // Everything that arrives within ms, line by line.
    QList<QByteArray> linesWithin(int ms)
    {
        // Clearing first means the list holds only what arrived during this window. The
        // zero-timeout drain at the end accepts nothing, so every complete line in the buffer
        // lands in received.
        received.clear();
        QTest::qWait(ms);
        waitForLine([](const QByteArray &) { return false; }, 0);
        return received;
    }

    // Brings the running application into its boot loader's management mode.
    bool enterManagementMode()
    {
        // The reset must produce *RESET and then *BOOTSTRAP. The 0x03 byte sent after *BOOTSTRAP
        // must be what makes the boot loader answer *MGMT. A missing line is empty, and
        // startsWith() on it fails, so each step returns false instead of going on.
        send(":system:reset\n");
        if (!lineStartingWith("*RESET ").startsWith("*RESET "))
            return false;
        if (!lineStartingWith("*BOOTSTRAP ").startsWith("*BOOTSTRAP "))
            return false;
        send(QByteArray(1, '\x03'));
        return lineStartingWith("*MGMT").startsWith("*MGMT");
    }

    // Deleted when the object goes, together with any trace or firmware files a test placed in it.
    QTemporaryDir ownDir;
    ChildProcess process;
    QString portPath;
    QSerialPort serial;
    // Holds bytes read from the port that do not yet make a whole line.
    QByteArray buffer;
    // Every line seen by waitForLine() since the last clear, accepted or not.
    QList<QByteArray> received;
    // Counts lines without a CR before their LF, over the object's whole life.
    int badLineEnds = 0;
};

// The file is read again on each poll because the simulator appends to it while the test waits.
// Any line that matches within replyTimeoutMs is enough; a file that is missing or never matches
// gives false.
bool traceHas(const QString &tracePath, const QRegularExpression &pattern)
{
    return QTest::qWaitFor(
        [&]() {
            const QList<QByteArray> lines = readFile(tracePath).split('\n');
            for (const QByteArray &line : lines) {
                if (pattern.match(QString::fromUtf8(line)).hasMatch())
                    return true;
            }
            return false;
        },
        replyTimeoutMs);
}

// Builds the calibration table image the tests upload: magic and point count first, then the name
// "Custom" padded with zero bytes to 16, then one pair of values per point. The count is written
// as given, not taken from points, so a mismatch can be built on purpose. Each field goes through
// le32; with three points the image is 24 header bytes plus 24 point bytes, 48 in all.
QByteArray calibrationImage(quint32 magic, qint32 count, const QVector<QPair<qint32, qint32>> &points)
{
    QByteArray image = le32(magic) + le32(static_cast<quint32>(count));
    image.append(QByteArray("Custom").leftJustified(16, '\0'));
    for (const auto &point : points) {
        image += le32(static_cast<quint32>(point.first));
        image += le32(static_cast<quint32>(point.second));
    }
    return image;
}

// Writes an announcement file named after pid, as the simulator names its own. The QVERIFY only
// ends this helper, so the calling test goes on after a failed open.
void writeAnnouncement(const QString &dir, qint64 pid, const QByteArray &content)
{
    QFile file(dir + QLatin1Char('/') + QString::number(pid));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// QTest runs the private slots in the order declared. Each slot ending in _data fills the table
// that the slot of the same name without the suffix reads, once per row.
class SimulatorTest : public QObject
{
    Q_OBJECT

private slots:
    void identification_data();
    void identification();
    void settingsQueriesAnswered();
    void settingChangedThenQueried_data();
    void settingChangedThenQueried();
    void savedSettingsSurviveRestarts();
    void savedStateSurvivesTheProcess();
    void stateFileReadAsCommands_data();
    void stateFileReadAsCommands();
    void readingsFollowPeriod_data();
    void readingsFollowPeriod();
    void readingsCoolDownTowardsBase();
    void calibrationUpload_data();
    void calibrationUpload();
    void resetBootWindow_data();
    void resetBootWindow();
    void firmwareUpgrade_data();
    void firmwareUpgrade();
    void voltageMeasurements_data();
    void voltageMeasurements();
    void voltageMeasurementsNeedFirmware15();
    void announcementAndCleanup_data();
    void announcementAndCleanup();
    void malformedInputIgnored();
    void reopenedPortStillServed();
    void liveSimulatedPortsDropsStaleAnnouncements();
    void announcementNamesTheInstrumentThatComesBack();

    // The tests from here on start the simulator with a --fault option and check that each fault
    // is confined to what it names.
    void stallFreezesUntilPortIsClosed_data();
    void stallFreezesUntilPortIsClosed();
    void dropWriteLosesOneWriteOnly_data();
    void dropWriteLosesOneWriteOnly();
    void missedBootWindowStartsApplicationOnce();
    void vanishClosesTerminalAndEnds();
    void endlessLineThenCarriesOn();
    void garbageBetweenIntactLines();
    void baudPacesLikeASerialLine();
    void unknownFaultRefused_data();
    void unknownFaultRefused();
};

void SimulatorTest::identification_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("identity");
    QTest::addColumn<QByteArray>("compat");

    // The default start answers as application 1.5 with the default serial and compat. The
    // identity's last field is the version exactly as given on the command line, so "1.4" stays
    // "1.4".
    QTest::newRow("application 1.5") << QStringList() << QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0")
                                     << compatRevision1();
    QTest::newRow("application 1.3.9 has no compat query")
        << QStringList{"--version", "1.3.9"} << QByteArray("TALVO,ZQTMV500,SIM00001,1.3.9") << QByteArray();
    QTest::newRow("serial and compat given")
        << QStringList{"--serial", "AB-1234", "--compat", "00112233445566778899AABBCCDDEEFF", "--version", "1.4"}
        << QByteArray("TALVO,ZQTMV500,AB-1234,1.4") << QByteArray("00112233445566778899AABBCCDDEEFF");
    QTest::newRow("boot loader 1.4") << QStringList{"--start-in-bootloader"}
                                     << QByteArray("TALVO,ZQTMV500-BS,SIM00001,1.4.0.0") << compatRevision1();
    QTest::newRow("boot loader 1.3 has no compat query")
        << QStringList{"--start-in-bootloader", "--bootloader-version", "1.3.2"}
        << QByteArray("TALVO,ZQTMV500-BS,SIM00001,1.3.2") << QByteArray();
}

// The first send repeats what the program writes when it opens the port; the 0x03 line must
// produce no reply of its own, or the identity would not be the next reply. "@00" asks for the
// compat value. Versions that have none send only the identity, so the row's compat column chooses
// how many lines to expect.
void SimulatorTest::identification()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, identity);
    QFETCH(QByteArray, compat);

    Simulator sim;
    QVERIFY(sim.startAndOpen(arguments));
    // What the program sends when it opens the port.
    sim.send("\x03\n*idn?\n");
    QCOMPARE(sim.nextReply(), identity);
    QCOMPARE(sim.ask("*IDN?"), identity);

    sim.send("@00\n*idn?\n");
    if (compat.isEmpty()) {
        QCOMPARE(sim.nextReply(), identity);
    } else {
        QCOMPARE(sim.nextReply(), "*COMPAT = " + compat);
        QCOMPARE(sim.nextReply(), identity);
    }
    QCOMPARE(sim.badLineEnds, 0);
}

// Each query's reply must have the form "name = value", with a value in the shape given for it: a
// sensor name, an integer, or a decimal with exactly three places. The two checks at the end pin
// the default values.
void SimulatorTest::settingsQueriesAnswered()
{
    const QRegularExpression integer(QStringLiteral("^-?\\d+$"));
    const QRegularExpression decimal(QStringLiteral("^-?\\d+\\.\\d{3}$"));
    const QRegularExpression sensor(QStringLiteral("^(zqt|dt-400|dt-670|asc|user)$"));
    const QVector<QPair<QByteArray, const QRegularExpression *>> queries = {
        {"cal", &sensor},
        {"rs232:period", &integer},
        {"rs485:period", &integer},
        {"relay1:default", &integer},
        {"relay1:temp", &decimal},
        {"relay1:hyst", &decimal},
        {"relay2:default", &integer},
        {"relay2:temp", &decimal},
        {"relay2:hyst", &decimal},
        {"display:period", &integer},
    };

    Simulator sim;
    QVERIFY(sim.startAndOpen({}));
    for (const auto &query : queries) {
        const QByteArray reply = sim.ask(':' + query.first + '?');
        const QByteArray prefix = query.first + " = ";
        QVERIFY2(reply.startsWith(prefix), reply.constData());
        const QString value = QString::fromLatin1(reply.mid(prefix.size()));
        QVERIFY2(query.second->match(value).hasMatch(), reply.constData());
    }
    QCOMPARE(sim.ask(":relay1:temp?"), QByteArray("relay1:temp = 100.000"));
    QCOMPARE(sim.ask(":rs232:period?"), QByteArray("rs232:period = 0"));
    QCOMPARE(sim.badLineEnds, 0);
}

void SimulatorTest::settingChangedThenQueried_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");

    // Rows whose value is refused expect the value the setting starts with: sensor zqt, hysteresis
    // 1.000, relay 2 set point 50.000, display period 500.
    QTest::newRow("sensor") << QByteArray(":cal dt-670") << QByteArray(":cal?") << QByteArray("cal = dt-670");
    QTest::newRow("custom sensor") << QByteArray(":cal user") << QByteArray(":cal?") << QByteArray("cal = user");
    QTest::newRow("unknown sensor kept out")
        << QByteArray(":cal pt100") << QByteArray(":cal?") << QByteArray("cal = zqt");
    QTest::newRow("relay 1 set point") << QByteArray(":relay1:temp 80.500") << QByteArray(":relay1:temp?")
                                       << QByteArray("relay1:temp = 80.500");
    QTest::newRow("relay 2 hysteresis") << QByteArray(":relay2:hyst 2.250") << QByteArray(":relay2:hyst?")
                                        << QByteArray("relay2:hyst = 2.250");
    QTest::newRow("negative hysteresis refused")
        << QByteArray(":relay1:hyst -1.000") << QByteArray(":relay1:hyst?") << QByteArray("relay1:hyst = 1.000");
    QTest::newRow("set point not a number")
        << QByteArray(":relay2:temp abc") << QByteArray(":relay2:temp?") << QByteArray("relay2:temp = 50.000");
    QTest::newRow("relay default") << QByteArray(":relay2:default 1") << QByteArray(":relay2:default?")
                                   << QByteArray("relay2:default = 1");
    QTest::newRow("rs485 period") << QByteArray(":rs485:period 250") << QByteArray(":rs485:period?")
                                  << QByteArray("rs485:period = 250");
    QTest::newRow("display period") << QByteArray(":display:period 750") << QByteArray(":display:period?")
                                    << QByteArray("display:period = 750");
    QTest::newRow("negative period refused")
        << QByteArray(":display:period -5") << QByteArray(":display:period?") << QByteArray("display:period = 500");
}

// A refused value gets no error line either, so the query's answer is still the next reply.
void SimulatorTest::settingChangedThenQueried()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);

    Simulator sim;
    QVERIFY(sim.startAndOpen({}));
    // The setting has no answer of its own: the next line is the query's.
    sim.send(command + '\n');
    QCOMPARE(sim.ask(query), reply);
}

// Relay 2 is saved before relay 1 is changed. After the reset, relay 1 comes back at 100.000 while
// relay 2 keeps 77.000. Both the state file and a second process started on the same file must
// agree with that.
void SimulatorTest::savedSettingsSurviveRestarts()
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    {
        Simulator sim;
        QVERIFY(sim.startAndOpen({"--state", state}));
        sim.send(":relay2:temp 77.000\n:save\n:relay1:temp 12.000\n");
        QCOMPARE(sim.ask(":relay1:temp?"), QByteArray("relay1:temp = 12.000"));
        // A restart forgets what was not saved.
        sim.send(":system:reset\n");
        // Waits until the application has restarted, so the next query is not answered by the boot
        // loader or lost during the reset.
        QVERIFY(!sim.lineStartingWith("*APP ").isEmpty());
        QCOMPARE(sim.ask(":relay1:temp?"), QByteArray("relay1:temp = 100.000"));
        QCOMPARE(sim.ask(":relay2:temp?"), QByteArray("relay2:temp = 77.000"));
    }
    QVERIFY(readFile(state).contains("relay2:temp = 77.000\n"));

    Simulator second;
    QVERIFY(second.startAndOpen({"--state", state}));
    QCOMPARE(second.ask(":relay2:temp?"), QByteArray("relay2:temp = 77.000"));
    QCOMPARE(second.ask(":relay1:temp?"), QByteArray("relay1:temp = 100.000"));
}

// Everything the instrument saves comes back in the next process: the converters' calibrations, which have no
// query, are seen in the corrected voltage and in what that process saves again.
void SimulatorTest::savedStateSurvivesTheProcess()
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const QStringList arguments = {"--state", state, "--start-temperature", "77", "--time-constant", "0",
                                   "--noise", "0"};
    // Two points: 24 header bytes plus 16, so the whole image fits in the single write at offset
    // 0000 below.
    const QByteArray image = calibrationImage(0x05DE41D4, 2, {{4200, 1625000}, {77345, 1020000}});
    const QList<QByteArray> saved = {"volt:cal 000f4240 00800000", "dac:mode raw",      "dac:raw 1234",
                                     "dac:cal fffffff6 01800000",  "relay1:hyst 2.500", "cal dt-670"};
    {
        Simulator sim;
        QVERIFY(sim.startAndOpen(arguments));
        for (const QByteArray &command : saved)
            sim.send(':' + command + '\n');
        sim.send(":save\n");
        QCOMPARE(sim.ask(":cal:erase"), QByteArray("*cal-erase-done"));
        QCOMPARE(sim.ask(":cal:write 0000 " + image.toHex()), QByteArray("*cal-write-done"));
        sim.send(":cal:commit\n");
        // The commit has no answer; the identification reply shows that it and everything before
        // it were handled before the process is destroyed.
        QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
    }

    Simulator second;
    QVERIFY(second.startAndOpen(arguments));
    // 1182550 is the corrected value with the saved voltage calibration; without it the reading
    // would be "Vcor = 1365100 U", as in voltageMeasurements.
    QCOMPARE(second.ask(":volt:cor?"), QByteArray("Vcor = 1182550 C"));
    QCOMPARE(second.ask(":relay1:hyst?"), QByteArray("relay1:hyst = 2.500"));
    QCOMPARE(second.ask(":cal?"), QByteArray("cal = dt-670"));
    // The file is removed first, so what is read afterwards can only be what the second process
    // saved itself.
    QVERIFY(QFile::remove(state));
    second.send(":save\n");
    QVERIFY(QTest::qWaitFor([&state] { return QFileInfo::exists(state); }, replyTimeoutMs));
    const QList<QByteArray> lines = readFile(state).split('\n');
    for (QByteArray command : saved) {
        // Only the first space becomes " = ". "volt:cal 000f4240 00800000" turns into "volt:cal =
        // 000f4240 00800000", which is how the state file writes a setting.
        command.replace(command.indexOf(' '), 1, " = ");
        QVERIFY2(lines.contains(command), command.constData());
    }
    QVERIFY(lines.contains("calibration = " + image.toHex()));
}

void SimulatorTest::stateFileReadAsCommands_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("set point") << QByteArray("relay1:temp = 12.500") << QByteArray(":relay1:temp?")
                               << QByteArray("relay1:temp = 12.500");
    QTest::newRow("negative set point refused")
        << QByteArray("relay1:temp = -3") << QByteArray(":relay1:temp?") << QByteArray("relay1:temp = 100.000");
    QTest::newRow("unknown sensor refused")
        << QByteArray("cal = pt100") << QByteArray(":cal?") << QByteArray("cal = zqt");
    // The same corrected value as after the command ":volt:cal 000f4240 00800000", so a line in
    // the file acts like the command.
    QTest::newRow("voltage calibration") << QByteArray("volt:cal = 000f4240 00800000") << QByteArray(":volt:cor?")
                                         << QByteArray("Vcor = 1182550 C");
    // Half a calibration is none: an offset without its gain would put out nothing but zeros.
    QTest::newRow("voltage calibration with a bad gain refused")
        << QByteArray("volt:cal = 000f4240 0080000g") << QByteArray(":volt:cor?") << QByteArray("Vcor = 1365100 U");
}

// A state file written by hand: a value the instrument would refuse from the peer it refuses from the file.
void SimulatorTest::stateFileReadAsCommands()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);

    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    // The row's line sits between two valid ones. A refused line must not stop the file from being
    // read, nor disturb the lines around it.
    QVERIFY(writeFile(state, "rs485:period = 250\n" + line + "\ndisplay:period = 750\n"));
    Simulator sim;
    // A fixed start temperature with no time constant and no noise keeps the voltage at its 77 K
    // value, so the corrected reading can be compared exactly.
    QVERIFY(sim.startAndOpen({"--state", state, "--start-temperature", "77", "--time-constant", "0", "--noise", "0"}));
    QCOMPARE(sim.ask(query), reply);
    // The lines around it are read all the same.
    QCOMPARE(sim.ask(":rs485:period?"), QByteArray("rs485:period = 250"));
    QCOMPARE(sim.ask(":display:period?"), QByteArray("display:period = 750"));
}

void SimulatorTest::readingsFollowPeriod_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("enable");

    QTest::newRow("period set by command") << QStringList() << QByteArray(":rs232:period 20\n");
    QTest::newRow("period given at start") << QStringList{"--period", "20"} << QByteArray();
}

// A period of 20 makes readings come quickly. Each reading must match "*T = <kelvin with three
// decimals> K" with a value between 0 and 300.
void SimulatorTest::readingsFollowPeriod()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, enable);

    Simulator sim;
    QVERIFY(sim.startAndOpen(arguments));
    sim.send(enable);
    const QRegularExpression reading(QStringLiteral("^\\*T = (\\d+\\.\\d{3}) K$"));
    for (int i = 0; i < 3; ++i) {
        const QByteArray line = sim.lineStartingWith("*T = ");
        const QRegularExpressionMatch match = reading.match(QString::fromLatin1(line));
        QVERIFY2(match.hasMatch(), line.constData());
        const double kelvin = match.captured(1).toDouble();
        QVERIFY(kelvin > 0.0 && kelvin < 300.0);
    }
    QCOMPARE(sim.badLineEnds, 0);

    // The query is read with lineStartingWith, not nextReply, because readings already sent may
    // still be in the buffer ahead of its answer.
    sim.send(":rs232:period 0\n:rs232:period?\n");
    QCOMPARE(sim.lineStartingWith("rs232:period"), QByteArray("rs232:period = 0"));
    // Ten periods without a reading.
    const QList<QByteArray> after = sim.linesWithin(200);
    for (const QByteArray &line : after)
        QVERIFY2(!isReading(line), line.constData());
}

// With no noise and a time constant of 0.5, successive readings must never rise and never drop
// below the 4.2 K base before one falls below 5 K, all within 15 s.
void SimulatorTest::readingsCoolDownTowardsBase()
{
    Simulator sim;
    QVERIFY(
        sim.startAndOpen({"--period", "20", "--noise", "0", "--time-constant", "0.5", "--base-temperature", "4.2"}));
    double previous = 1000.0;
    double latest = previous;
    // The predicate also returns true to stop on a timed-out read, a rise, or a value below the
    // base. In those cases previous is not updated, so the final QVERIFY tells such a stop apart
    // from reaching 5 K.
    const bool cold = QTest::qWaitFor(
        [&]() {
            const QByteArray line = sim.lineStartingWith("*T = ");
            if (line.isEmpty())
                return true;
            // Removes the five-character "*T = " prefix and the two-character " K" suffix: "*T =
            // 77.000 K" has 13 characters, so mid(5, 6) gives "77.000".
            latest = line.mid(5, line.size() - 7).toDouble();
            if (latest > previous || latest < 4.2)
                return true;
            previous = latest;
            return latest < 5.0;
        },
        15000);
    QVERIFY(cold);
    QVERIFY2(latest <= previous && latest >= 4.2 && latest < 5.0, QByteArray::number(latest).constData());
}

void SimulatorTest::calibrationUpload_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("traceNote");

    // The third point's value is negative, so the image also carries a signed value.
    const QVector<QPair<qint32, qint32>> points = {{4200, 1625000}, {77345, 1020000}, {300000, -5}};
    QTest::newRow("three points") << calibrationImage(0x05DE41D4, 3, points) << true
                                  << QStringLiteral("^# calibration committed: 3 points, sensor \"Custom\"$");
    QTest::newRow("empty table") << calibrationImage(0x05DE41D4, 0, {}) << true
                                 << QStringLiteral("^# calibration committed: 0 points");
    // The magic is one away from the accepted value, so only the magic check can refuse this
    // image.
    QTest::newRow("bad magic") << calibrationImage(0x05DE41D5, 3, points) << false
                               << QStringLiteral("^# calibration refused: bad magic 0x05de41d5$");
    // Four points are declared but three are given, so the image is eight bytes shorter than the
    // count requires.
    QTest::newRow("count does not match")
        << calibrationImage(0x05DE41D4, 4, points) << false << QStringLiteral("^# calibration refused: point count 4");
}

void SimulatorTest::calibrationUpload()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, accepted);
    QFETCH(QString, traceNote);

    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("calibration.bin"));
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    Simulator sim;
    QVERIFY(sim.startAndOpen({"--calibration-out", out, "--trace", trace}));

    QCOMPARE(sim.ask(":cal:erase"), QByteArray("*cal-erase-done"));
    // The image goes up in 48-byte pieces, each at a four-digit hex offset. The three-point images
    // fill exactly one piece; the empty table, 24 bytes, fills one shorter piece.
    for (int offset = 0; offset < image.size(); offset += 48) {
        const QByteArray command =
            ":cal:write " + QByteArray::number(offset, 16).rightJustified(4, '0') + ' ' + image.mid(offset, 48).toHex();
        QCOMPARE(sim.ask(command), QByteArray("*cal-write-done"));
    }
    // The commit has no answer.
    sim.send(":cal:commit\n");
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));

    // The trace names the outcome. The output file is written only when the table was accepted,
    // and then it must equal the uploaded image byte for byte.
    QVERIFY(traceHas(trace, QRegularExpression(traceNote)));
    QCOMPARE(QFileInfo::exists(out), accepted);
    if (accepted)
        QCOMPARE(readFile(out), image);
}

void SimulatorTest::resetBootWindow_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::addColumn<QByteArray>("announcement");
    QTest::addColumn<QByteArray>("identity");

    QTest::newRow("0x03 keeps the boot loader")
        << true << QByteArray("*MGMT") << QByteArray("TALVO,ZQTMV500-BS,SIM00001,1.4.0.0");
    QTest::newRow("application starts after the window")
        << false << QByteArray("*APP ") << QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0");
}

// After a reset the boot loader announces itself and waits out its boot window. A 0x03 byte sent
// inside that window keeps it in management mode; otherwise the application starts and announces
// itself with *APP.
void SimulatorTest::resetBootWindow()
{
    QFETCH(bool, interrupt);
    QFETCH(QByteArray, announcement);
    QFETCH(QByteArray, identity);

    Simulator sim;
    QVERIFY(sim.startAndOpen({"--boot-window", "300"}));
    sim.send(":system:reset\n");
    QVERIFY(sim.nextReply().startsWith("*RESET "));
    QVERIFY(sim.nextReply().startsWith("*BOOTSTRAP "));
    if (interrupt)
        sim.send(QByteArray(1, '\x03'));
    QVERIFY(sim.nextReply().startsWith(announcement));
    QCOMPARE(sim.ask("*IDN?"), identity);
    QCOMPARE(sim.badLineEnds, 0);
}

void SimulatorTest::firmwareUpgrade_data()
{
    QTest::addColumn<QString>("bootloaderVersion");
    QTest::addColumn<QByteArray>("erase");
    QTest::addColumn<QByteArray>("write");
    QTest::addColumn<QByteArray>("otherDialectErase");

    QTest::newRow("boot loader 1.3.9") << QStringLiteral("1.3.9") << QByteArray("flash erase")
                                       << QByteArray("flash write") << QByteArray("@02");
    QTest::newRow("boot loader 1.4.0.0") << QStringLiteral("1.4.0.0") << QByteArray("@02") << QByteArray("@03")
                                         << QByteArray("flash erase");
}

// Enters management mode, checks that the boot loader's version is reported, and sends the erase
// of the other command set to show it is ignored. It then erases, writes a 256-byte block, boots,
// and checks both the new version and the written file.
void SimulatorTest::firmwareUpgrade()
{
    QFETCH(QString, bootloaderVersion);
    QFETCH(QByteArray, erase);
    QFETCH(QByteArray, write);
    QFETCH(QByteArray, otherDialectErase);

    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("firmware.bin"));
    Simulator sim;
    QVERIFY(sim.startAndOpen(
        {"--bootloader-version", bootloaderVersion, "--version-after-upgrade", "1.6.2.0", "--firmware-out", out}));
    QVERIFY(sim.enterManagementMode());
    QCOMPARE(sim.ask("*IDN?"), "TALVO,ZQTMV500-BS,SIM00001," + bootloaderVersion.toLatin1());

    // The other dialect's erase is not understood: the next line answers the identification.
    sim.send(otherDialectErase + '\n');
    QCOMPARE(sim.ask("*IDN?"), "TALVO,ZQTMV500-BS,SIM00001," + bootloaderVersion.toLatin1());

    QByteArray blob(256, '\0');
    // A fixed seed makes the block the same on every run, so a failure can be reproduced.
    QRandomGenerator random(7);
    for (char &byte : blob)
        byte = static_cast<char>(random.bounded(256));
    QCOMPARE(sim.ask(erase), QByteArray("*ERASE_OK"));
    // Pieces of 112 bytes at six-digit hex offsets: 0, 70 and e0, the last piece 32 bytes long.
    for (int offset = 0; offset < blob.size(); offset += 112) {
        const QByteArray command =
            write + ' ' + QByteArray::number(offset, 16).rightJustified(6, '0') + ' ' + blob.mid(offset, 112).toHex();
        QCOMPARE(sim.ask(command), QByteArray("*WRITE_OK"));
    }
    sim.send("boot\n");
    QVERIFY(sim.nextReply().startsWith("*APP "));
    QCOMPARE(sim.ask("*IDN?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.6.2.0"));
    QCOMPARE(readFile(out), blob);
}

void SimulatorTest::voltageMeasurements_data()
{
    QTest::addColumn<QByteArray>("calibration");
    QTest::addColumn<QByteArray>("corrected");

    // At 77 K the sensor gives 1.365100 V.
    QTest::newRow("none") << QByteArray() << QByteArray("Vcor = 1365100 U");
    // As the row is named, 1365100 plus 1000000, halved, gives 1182550. The next rows likewise
    // give 1365100 − 10 = 1365090 and 1365100 × 1.5 = 2047650. The letter after the value is C
    // with a calibration and U without one.
    QTest::newRow("offset 1 V, gain 0.5")
        << QByteArray(":volt:cal 000f4240 00800000") << QByteArray("Vcor = 1182550 C");
    QTest::newRow("offset -10 uV, gain 1")
        << QByteArray(":volt:cal fffffff6 01000000") << QByteArray("Vcor = 1365090 C");
    QTest::newRow("gain 1.5") << QByteArray(":volt:cal 00000000 01800000") << QByteArray("Vcor = 2047650 C");
    // An all-zero calibration gives the uncorrected value and U, as if none were set.
    QTest::newRow("zero calibration is none")
        << QByteArray(":volt:cal 00000000 00000000") << QByteArray("Vcor = 1365100 U");
}

// The uncorrected reading is checked before and after, so a calibration changes only the corrected
// one.
void SimulatorTest::voltageMeasurements()
{
    QFETCH(QByteArray, calibration);
    QFETCH(QByteArray, corrected);

    Simulator sim;
    QVERIFY(sim.startAndOpen({"--start-temperature", "77", "--time-constant", "0", "--noise", "0"}));
    QCOMPARE(sim.ask(":volt:unc?"), QByteArray("Vunc = 1365100"));
    if (!calibration.isEmpty()) {
        // A calibration that differs first, so that the row's own one must replace it.
        sim.send(":volt:cal 00000001 02000000\n");
        sim.send(calibration + '\n');
    }
    QCOMPARE(sim.ask(":volt:cor?"), corrected);
    QCOMPARE(sim.ask(":volt:unc?"), QByteArray("Vunc = 1365100"));
}

// Version 1.4.9 has no voltage queries. Both get no answer, so the first reply after them must be
// the identification.
void SimulatorTest::voltageMeasurementsNeedFirmware15()
{
    Simulator sim;
    QVERIFY(sim.startAndOpen({"--version", "1.4.9"}));
    sim.send(":volt:unc?\n:volt:cor?\n");
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.4.9"));
}

void SimulatorTest::announcementAndCleanup_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The announcement file holds the process id, the terminal's path and the serial number, one per
// line. After either signal the process must exit normally with code 0, having removed its
// announcement and its link, so no live simulator is left listed.
void SimulatorTest::announcementAndCleanup()
{
    QFETCH(int, signalNumber);

    QTemporaryDir dir;
    const QString announcements = dir.filePath(QStringLiteral("simulators"));
    const QString link = dir.filePath(QStringLiteral("port-link"));
    // ScopedEnvironment sets THERMAVIK_SIMULATOR_DIR for this test, so the library functions read
    // the same directory the simulator writes to.
    const ScopedEnvironment announcementDir("THERMAVIK_SIMULATOR_DIR", announcements.toLocal8Bit());
    QCOMPARE(simulatorAnnouncementDir(), announcements);

    Simulator sim;
    QVERIFY(sim.start({"--link", link}, announcements));
    const qint64 pid = sim.process.processId();
    const QString announcement = announcements + QLatin1Char('/') + QString::number(pid);
    QCOMPARE(readFile(announcement),
             QByteArray::number(pid) + '\n' + sim.portPath.toLocal8Bit() + '\n' + QByteArray("SIM00001\n"));
    QVERIFY(liveSimulatedPorts().contains(sim.portPath));
    QCOMPARE(QFileInfo(link).symLinkTarget(), sim.portPath);

    // The link leads to the same instrument.
    sim.portPath = link;
    QVERIFY(sim.openPort());
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));

    QCOMPARE(::kill(static_cast<pid_t>(pid), signalNumber), 0);
    QVERIFY(sim.process.waitForFinished(startTimeoutMs));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(announcement));
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(liveSimulatedPorts().isEmpty());
}

// Sends 4 KiB of seeded random bytes, a 1 MiB line, and a list of commands that are malformed or
// meant for another mode. After that the process must still run, identify itself, and have kept
// its default settings.
void SimulatorTest::malformedInputIgnored()
{
    Simulator sim;
    QVERIFY(sim.startAndOpen({}));

    QByteArray garbage(4096, '\0');
    QRandomGenerator random(42);
    for (char &byte : garbage)
        byte = static_cast<char>(random.bounded(256));
    sim.send(garbage + '\n');
    // One mebibyte with no line end until the last byte.
    sim.send(QByteArray(1 << 20, 'A') + '\n');
    const QByteArray malformed[] = {
        ":cal:write zz 00",
        ":cal:write 0000 abc",
        ":cal:write 0000 0g",
        ":volt:cal 1",
        ":volt:cal 123456789 0",
        ":dac:mode fast",
        ":dac:raw x",
        ":relay1:temp",
        ":relay1:temp 1 2",
        ":rs232:period 1e3",
        "flash erase",
        "@02",
        "@03 000000 00",
        "boot",
        ":cal:erase:now",
        "*idn",
        ":relay3:temp?",
        ":rs232:period? 5",
        "\t \t",
        ":relay1:temp nan",
    };
    for (const QByteArray &command : malformed)
        sim.send(command + "\r\n");
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
    QCOMPARE(sim.process.state(), QProcess::Running);
    QCOMPARE(sim.ask(":rs232:period?"), QByteArray("rs232:period = 0"));
    QCOMPARE(sim.ask(":relay1:temp?"), QByteArray("relay1:temp = 100.000"));
}

// Readings are flowing before the close. After reopening, the simulator must answer and send
// readings again.
void SimulatorTest::reopenedPortStillServed()
{
    Simulator sim;
    QVERIFY(sim.startAndOpen({"--period", "20"}));
    QVERIFY(!sim.lineStartingWith("*T = ").isEmpty());
    sim.serial.close();
    QVERIFY(sim.openPort());
    // Drops whatever was buffered for the closed port, so the first line read is a reply to the
    // new identification.
    sim.serial.clear();
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
    QVERIFY(!sim.lineStartingWith("*T = ").isEmpty());
}

void SimulatorTest::liveSimulatedPortsDropsStaleAnnouncements()
{
    QTemporaryDir dir;
    const ScopedEnvironment announcementDir("THERMAVIK_SIMULATOR_DIR", dir.path().toLocal8Bit());

    QProcess finished;
    finished.start(QStringLiteral("/bin/true"), QStringList());
    QVERIFY(finished.waitForFinished(startTimeoutMs));
    // 999999 is used when the finished process gives no id; either way no live process should have
    // it.
    const qint64 deadPid = finished.processId() > 0 ? finished.processId() : 999999;

    const QString portA = dir.filePath(QStringLiteral("a-port"));
    const QString portB = dir.filePath(QStringLiteral("b-port"));
    for (const QString &port : {portA, portB}) {
        QFile file(port);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // announceSimulatedPort names its file after the calling process's id and writes the id and
    // the port.
    const QString ours = announceSimulatedPort(portB);
    QCOMPARE(ours, dir.filePath(QString::number(::getpid())));
    QCOMPARE(readFile(ours), QByteArray::number(::getpid()) + '\n' + portB.toLocal8Bit() + '\n');

    // Process 1 is alive and portA exists, so this announcement is kept. The dead process's
    // announcement of the same port is dropped. The parent process is alive but its port does not
    // exist, so that one is dropped as well.
    writeAnnouncement(dir.path(), 1, "1\n" + portA.toLocal8Bit() + '\n');
    writeAnnouncement(dir.path(), deadPid, QByteArray::number(deadPid) + '\n' + portA.toLocal8Bit() + '\n');
    writeAnnouncement(dir.path(), ::getppid(), QByteArray::number(::getppid()) + "\n/dev/pts/no-such-port\n");
    writeAnnouncement(dir.path(), 424242, "not an announcement");
    QFile unrelated(dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(unrelated.open(QIODevice::WriteOnly));
    unrelated.close();

    // portA appears once although two files name it, because only the live announcement counts.
    QCOMPARE(liveSimulatedPorts(), (QStringList{portA, portB}));
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("1"))));
    QVERIFY(!QFileInfo::exists(dir.filePath(QString::number(deadPid))));
    QVERIFY(!QFileInfo::exists(dir.filePath(QString::number(::getppid()))));
    // Not an announcement: not ours to remove.
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("424242"))));
    QVERIFY(QFileInfo::exists(unrelated.fileName()));

    // After withdrawal only the kept announcement of process 1 remains.
    QVERIFY(withdrawSimulatedPort(ours));
    QCOMPARE(liveSimulatedPorts(), QStringList{portA});
}

// The announcement tells which instrument the terminal serves, also when it comes back on a new terminal as
// another instrument; an announcement of an older simulator, without the serial number, still reads.
void SimulatorTest::announcementNamesTheInstrumentThatComesBack()
{
    QTemporaryDir dir;
    const ScopedEnvironment announcementDir("THERMAVIK_SIMULATOR_DIR", dir.path().toLocal8Bit());
    Simulator sim;
    // The unplug fault makes the first terminal go away and a new one appear with serial SECOND8;
    // the simulator prints the new path as another line on standard output.
    QVERIFY(sim.start({"--serial", "FIRST7", "--fault", "unplug-after=1:0.5:SECOND8"}, dir.path()));
    const auto instruments = [] {
        QStringList seen;
        for (const SimulatedPort &port : liveSimulatedInstruments())
            seen << port.portPath + QLatin1Char(' ') + port.serialNumber;
        // Sorted, so the comparisons do not depend on the order in which the directory is read.
        seen.sort();
        return seen;
    };
    QCOMPARE(instruments(), QStringList{sim.portPath + QStringLiteral(" FIRST7")});
    QVERIFY(QTest::qWaitFor([&] { return sim.process.canReadLine(); }, 10000));
    const QString newPort = QString::fromLocal8Bit(sim.process.readLine()).trimmed();
    QCOMPARE(instruments(), QStringList{newPort + QStringLiteral(" SECOND8")});

    // Named after the test's own process, which is alive. It has only the id and port lines, and
    // it reads with an empty serial number, hence "newPort " with nothing after the space.
    const QString oldStyle = dir.filePath(QString::number(::getpid()));
    QVERIFY(writeFile(oldStyle, QByteArray::number(::getpid()) + '\n' + newPort.toLocal8Bit() + '\n'));
    QCOMPARE(instruments(), (QStringList{newPort + QLatin1Char(' '), newPort + QStringLiteral(" SECOND8")}));
}

void SimulatorTest::stallFreezesUntilPortIsClosed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<QByteArray>>("answered");
    QTest::addColumn<QByteArray>("unanswered");
    QTest::addColumn<QByteArray>("identityAfter");

    const QByteArray bootloader = "TALVO,ZQTMV500-BS,SIM00001,1.4.0.0";
    // Each row gives commands answered before the stall, the command that triggers it, and the
    // identity expected once the port has been closed and reopened.
    QTest::newRow("stall-after-erase") << QStringList{"--start-in-bootloader", "--fault", "stall-after-erase"}
                                       << QList<QByteArray>{"@02"} << QByteArray("@03 000000 00112233") << bootloader;
    QTest::newRow("stall-after-writes=2")
        << QStringList{"--start-in-bootloader", "--fault", "stall-after-writes=2"}
        << QList<QByteArray>{"@02", "@03 000000 00", "@03 000001 00"} << QByteArray("@03 000002 00") << bootloader;
    // In the application, the first table write is answered and the second stalls. Readings every
    // 20 ms show the stall also stops them.
    QTest::newRow("stall-upload-after=1")
        << QStringList{"--period", "20", "--fault", "stall-upload-after=1"}
        << QList<QByteArray>{":cal:erase", ":cal:write 0000 0011"} << QByteArray(":cal:write 0002 2233")
        << QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0");
    // The new application never starts: the unit stays in its boot loader.
    QTest::newRow("stall-after-boot") << QStringList{"--start-in-bootloader", "--fault", "stall-after-boot"}
                                      << QList<QByteArray>{"@02", "@03 000000 00"} << QByteArray("boot") << bootloader;
}

// A stalled instrument answers nothing at all, readings included, until the peer closes the port; then it
// serves again in the mode it froze in, and the fault does not come back.
void SimulatorTest::stallFreezesUntilPortIsClosed()
{
    // After the stall begins, neither the triggering command nor an identification brings any line
    // within 300 ms. After the reopen, the commands answered before and the one that stalled are
    // all answered.
    QFETCH(QStringList, arguments);
    QFETCH(QList<QByteArray>, answered);
    QFETCH(QByteArray, unanswered);
    QFETCH(QByteArray, identityAfter);

    Simulator sim;
    const QString trace = sim.ownDir.filePath(QStringLiteral("trace.txt"));
    QVERIFY(sim.startAndOpen(arguments + QStringList{QStringLiteral("--trace"), trace}));
    for (const QByteArray &command : answered)
        QVERIFY2(!sim.ask(command).isEmpty(), command.constData());
    sim.send(unanswered + '\n');
    sim.send("*idn?\n");
    QCOMPARE(sim.linesWithin(300), QList<QByteArray>());

    sim.serial.close();
    // Opened again before the simulator noticed, the port would never have been closed for it.
    QVERIFY(QTest::qWaitFor([&trace] { return readFile(trace).contains("# peer closed the port\n"); }, replyTimeoutMs));
    QVERIFY(sim.openPort());
    QCOMPARE(sim.ask("*idn?"), identityAfter);
    for (const QByteArray &command : answered)
        QVERIFY2(!sim.ask(command).isEmpty(), command.constData());
    QVERIFY(!sim.ask(unanswered).isEmpty());
}

void SimulatorTest::dropWriteLosesOneWriteOnly_data()
{
    QTest::addColumn<bool>("bootloader");
    QTest::newRow("table write") << false;
    QTest::newRow("block write") << true;
}

// The second write is lost: neither answered nor written. Unlike a stall the instrument carries on, its readings
// included, and answers the writes after it.
void SimulatorTest::dropWriteLosesOneWriteOnly()
{
    // The same fault is exercised in two modes: the application's table writes, and the boot
    // loader's block writes with a firmware output file.
    QFETCH(bool, bootloader);
    Simulator sim;
    const QString trace = sim.ownDir.filePath(QStringLiteral("trace.txt"));
    const QString firmwareOut = sim.ownDir.filePath(QStringLiteral("firmware.bin"));
    QStringList arguments = {"--period", "20", "--fault", "drop-write=2", "--trace", trace};
    if (bootloader)
        arguments << QStringList{"--start-in-bootloader", "--firmware-out", firmwareOut};
    QVERIFY(sim.startAndOpen(arguments));
    const QByteArray done = bootloader ? "*WRITE_OK" : "*cal-write-done";
    QCOMPARE(sim.ask(bootloader ? "@02" : ":cal:erase"), bootloader ? QByteArray("*ERASE_OK") : "*cal-erase-done");
    // Four one-byte writes at offsets 0 to 3 with the bytes 00, 11, 22 and 33. The decimal offsets
    // are the same in hex for i below 4. The write with i equal to 1, the second, is the one
    // dropped.
    for (int i = 0; i < 4; ++i) {
        const QByteArray offset = QByteArray::number(i).rightJustified(bootloader ? 6 : 4, '0');
        const QByteArray command = (bootloader ? "@03 " : ":cal:write ") + offset + ' ' +
                                   QByteArray::number(i * 0x11, 16).rightJustified(2, '0');
        if (i != 1) {
            QCOMPARE(sim.ask(command), done);
            continue;
        }
        // No answer is expected, so a 300 ms window stands in for the reply and is searched for
        // the write's answer.
        sim.send(command + '\n');
        const QList<QByteArray> lines = sim.linesWithin(300);
        QVERIFY(!lines.contains(done));
        // The application's readings go on; the boot loader sends none.
        QCOMPARE(std::any_of(lines.begin(), lines.end(), isReading), !bootloader);
    }
    QVERIFY(traceHas(trace, QRegularExpression(QStringLiteral("^# write 2 dropped, not answered$"))));
    if (bootloader) {
        sim.send("boot\n");
        QCOMPARE(sim.nextReply(), QByteArray("*APP ZQTMV500 1.5.0.0"));
        // The dropped byte at offset 1 reads ff in the output, and the bytes around it are as
        // written.
        QTRY_COMPARE(readFile(firmwareOut).toHex(), QByteArray("00ff2233"));
    }
}

// The 0x03 sent after *BOOTSTRAP is ignored once, so the application starts. A second reset
// through enterManagementMode must then work, showing that the fault acts only once.
void SimulatorTest::missedBootWindowStartsApplicationOnce()
{
    Simulator sim;
    QVERIFY(sim.startAndOpen({"--fault", "miss-boot-window"}));
    sim.send(":system:reset\n");
    QVERIFY(!sim.lineStartingWith("*BOOTSTRAP ").isEmpty());
    sim.send(QByteArray(1, '\x03'));
    QCOMPARE(sim.nextReply(), QByteArray("*APP ZQTMV500 1.5.0.0"));
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
    QVERIFY(sim.enterManagementMode());
}

// After about half a second the process must end on its own with code 0. Its terminal path must no
// longer exist and its announcement must be gone.
void SimulatorTest::vanishClosesTerminalAndEnds()
{
    QTemporaryDir dir;
    const QString announcements = dir.filePath(QStringLiteral("simulators"));
    const ScopedEnvironment announcementDir("THERMAVIK_SIMULATOR_DIR", announcements.toLocal8Bit());
    Simulator sim;
    QVERIFY(sim.start({"--period", "20", "--fault", "vanish-after=0.5"}, announcements));
    QVERIFY(sim.openPort());
    QVERIFY(!sim.lineStartingWith("*T = ").isEmpty());
    QVERIFY(liveSimulatedPorts().contains(sim.portPath));

    QVERIFY(sim.process.waitForFinished(startTimeoutMs));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(sim.portPath));
    QVERIFY(liveSimulatedPorts().isEmpty());
}

// The first identification is answered normally. The next query is sent while the 200000-byte line
// is going out; that line has no CR, and the query's answer follows it intact.
void SimulatorTest::endlessLineThenCarriesOn()
{
    Simulator sim;
    QVERIFY(sim.startAndOpen({"--fault", "endless-line=200000"}));
    sim.send("*idn?\n");
    QCOMPARE(sim.nextReply(), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
    // Asked while the line goes out, answered after its end.
    sim.send(":relay1:temp?\n");
    // The endless line is the first non-reading line, so it arrives before the relay answer; the
    // longer timeout allows for it.
    const QByteArray endless = sim.nextReply(10000);
    QCOMPARE(endless.size(), 200000);
    QVERIFY(!endless.contains('\r'));
    QCOMPARE(sim.nextReply(), QByteArray("relay1:temp = 100.000"));
    QCOMPARE(sim.ask("*idn?"), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
}

void SimulatorTest::garbageBetweenIntactLines()
{
    QTemporaryDir dir;
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    Simulator sim;
    // A fixed seed makes the number of garbage lines the same on every run.
    QVERIFY(sim.startAndOpen({"--fault", "garbage=50", "--seed", "7", "--trace", trace}));
    int junk = 0;
    for (int i = 0; i < 40; ++i) {
        sim.send("*idn?\n");
        const QByteArray identity = "TALVO,ZQTMV500,SIM00001,1.5.0.0";
        // Cleared before each wait, so received holds the identity plus the garbage lines before
        // it; the difference is added to junk.
        sim.received.clear();
        QCOMPARE(sim.waitForLine([&](const QByteArray &line) { return line == identity; }), identity);
        junk += sim.received.size() - 1;
    }
    QVERIFY2(junk > 5 && junk < 40, qPrintable(QString::number(junk)));
    // Garbage lines also end in CR LF, so only their content differs from real lines.
    QCOMPARE(sim.badLineEnds, 0);
    QVERIFY(traceHas(trace, QRegularExpression(QStringLiteral("^# garbage line of \\d+ bytes$"))));
}

// At 115200 baud a byte takes 87 us each way: 40 identifications (6 bytes asked, 33 answered) cannot take
// less than 130 ms however fast the machine.
void SimulatorTest::baudPacesLikeASerialLine()
{
    Simulator sim;
    QVERIFY(sim.startAndOpen({"--baud", "115200"}));
    QElapsedTimer clock;
    clock.start();
    // Each identification is 6 bytes out and 33 back, 39 in all. 40 of them come to 1560 bytes; at
    // 10 bits per byte and 115200 baud that is about 135 ms, above the 130 ms bound.
    sim.send(QByteArray("*idn?\n").repeated(40));
    for (int i = 0; i < 40; ++i)
        QCOMPARE(sim.nextReply(), QByteArray("TALVO,ZQTMV500,SIM00001,1.5.0.0"));
    QVERIFY2(clock.elapsed() >= 130, qPrintable(QString::number(clock.elapsed())));
}

void SimulatorTest::unknownFaultRefused_data()
{
    QTest::addColumn<QString>("fault");
    // Each row is a --fault value that must be refused: an unknown name, a missing or non-numeric
    // value, 101 where at most 100 is taken, a value where none is taken, and a write number of
    // zero.
    QTest::newRow("unknown") << "melt";
    QTest::newRow("missing number") << "stall-after-writes";
    QTest::newRow("not a number") << "garbage=lots";
    QTest::newRow("out of range") << "garbage=101";
    QTest::newRow("value where none is taken") << "miss-boot-window=2";
    QTest::newRow("no write number zero") << "drop-write=0";
}

// A plain QProcess is used because no port is needed. The simulator must exit with code 2 and name
// the refused value on standard error.
void SimulatorTest::unknownFaultRefused()
{
    QFETCH(QString, fault);
    QProcess process;
    process.start(QStringLiteral(THERMAVIK_SIM_PATH), {QStringLiteral("--fault"), fault});
    QVERIFY(process.waitForFinished(startTimeoutMs));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains(fault.toUtf8()));
}

QTEST_GUILESS_MAIN(SimulatorTest)
#include "tst_simulator.moc"
