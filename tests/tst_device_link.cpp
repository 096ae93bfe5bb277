// The device link over a pseudo-terminal: opening, line cutting, the reply grammar,
// identification and the command texts.
#include "devicetestlink.h"
#include "firmware.h"
#include "logcapture.h"

#include <QRandomGenerator>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>

#include <limits>

namespace {

// Returns the 16 bytes of the firmware header's compatibility array, the value a device must hold
// in compat when it fills compat itself instead of asking the instrument for it.
QByteArray revision1()
{
    // The cast is needed because the array's element type is not char. The explicit length of 16
    // keeps any zero byte inside the array instead of stopping the copy there.
    return QByteArray(reinterpret_cast<const char *>(uuid_compat_stm32g071kb_r1), 16);
}

// Key/value signals other than the link's own sync lines.
QList<QStringList> parameters(const QSignalSpy &spy)
{
    // Each kept entry becomes a two-string list, key first and value second, so it compares
    // directly with the "parameter" column of replyTable_data.
    QList<QStringList> result;
    for (const QList<QVariant> &arguments : spy) {
        // Only the key decides. A parameter whose key is "sync" is skipped whatever its value is.
        if (arguments.at(0).toString() != QLatin1String("sync"))
            result.append({arguments.at(0).toString(), arguments.at(1).toString()});
    }
    return result;
}

// Gives the first argument of each temperatureChanged emission as a double, in emission order, so
// readings compare as one list.
QList<double> temperatures(const QSignalSpy &spy)
{
    QList<double> result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).toDouble());
    return result;
}

} // namespace

// QTest runs each private slot in turn. A slot ending in _data fills rows that the slot of the
// same name without the suffix then runs once per row.
class TestDeviceLink : public QObject
{
    Q_OBJECT

private slots:
    // Opening and closing, writes around close, and parsing that runs inside the receivers' own
    // slots.
    void openSendsIdentificationRequestAndConfiguresPort();
    void openClearsStaleReceiveBuffer();
    void openFailureSendsNothing();
    void closeDropsLaterCommandsAndPortCanBeReopened();
    void commandSentJustBeforeCloseArrives();
    void receiverMayClosePortWhileLinesAreParsed();
    void linesArrivingDuringNestedEventLoopAreParsedOnce();
    void nestedParseContinuesWhereOuterStopped();

    // How identification replies, version texts and compatibility identifiers change the device's
    // state.
    void identification_data();
    void identification();
    void packVersion_data();
    void packVersion();
    void compatibilityIdentifier_data();
    void compatibilityIdentifier();

    // Where the byte stream is cut into lines.
    void lineEndings_data();
    void lineEndings();
    void lineSplitAcrossReadsAtEveryPosition();
    void bytesWithoutLineEndWaitInBuffer();

    // What each reply line does, and which lines only reach the log.
    void replyTable_data();
    void replyTable();
    void unmatchedAndUnreadableLinesAreOnlyLogged();

    // The reset sequence that leads into the boot loader's management mode.
    void managementReset();
    void managementContinuationWithoutFourFields();

    // The exact bytes of outgoing commands, and the version check on measurement requests.
    void commandTexts_data();
    void commandTexts();
    void measurementVersionGate_data();
    void measurementVersionGate();

    // Resilience against noise and against lines that never end.
    void garbageDoesNotStopLaterLines_data();
    void garbageDoesNotStopLaterLines();
    void overlongLineIsDropped_data();
    void overlongLineIsDropped();
    void readingsBetweenNoiseAreAllTaken();

    // Port loss, harmless port errors, the identification time-out and the line and command
    // signals.
    void lostPortClosesLinkOnce();
    void harmlessPortErrorKeepsLink();
    void silentInstrumentReportsNoAnswer();
    void everyLineAndCommandIsReported();
};

void TestDeviceLink::openSendsIdentificationRequestAndConfiguresPort()
{
    DeviceTestLink link;
    // The pseudo-terminal's instrument side is already open once DeviceTestLink is constructed,
    // before the device opens its own side.
    QVERIFY(link.instrument.isOpen());
    // openPort is called directly rather than through link.open(), so the bytes that opening
    // itself writes are still waiting to be read by sent().
    QVERIFY(link.device.openPort(link.instrument.portName()));
    QVERIFY(link.device.port);
    QVERIFY(link.device.port->isOpen());
    // Input and output speeds are checked separately because QSerialPort reports a baud rate for
    // each direction.
    QCOMPARE(link.device.port->baudRate(QSerialPort::Input), 115200);
    QCOMPARE(link.device.port->baudRate(QSerialPort::Output), 115200);
    QCOMPARE(link.device.port->dataBits(), QSerialPort::Data8);
    QCOMPARE(link.device.port->parity(), QSerialPort::NoParity);
    QCOMPARE(link.device.port->stopBits(), QSerialPort::OneStop);
    QCOMPARE(link.device.port->flowControl(), QSerialPort::NoFlowControl);
    // Opening writes the byte 0x03 and a line end first, then the identification request in lower
    // case.
    QCOMPARE(link.sent(), QByteArrayLiteral("\x03\n*idn?\n"));
}

void TestDeviceLink::openClearsStaleReceiveBuffer()
{
    DeviceTestLink link;
    // An unterminated fragment left over from before the open. If open kept it, the first line
    // after the open would begin with these bytes and 1.5 would not come out as the only reading.
    link.device.rxBuffer = "*T = 9";
    QVERIFY(link.open());
    QVERIFY(link.device.rxBuffer.isEmpty());
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    link.instrument.sendLine("*T = 1.5 K");
    // QTRY_COMPARE keeps running the event loop until the reading arrives, because bytes written
    // to the pseudo-terminal reach the device asynchronously.
    QTRY_COMPARE(temperatures(temperature), QList<double>{1.5});
}

void TestDeviceLink::openFailureSendsNothing()
{
    // The port exists and an instrument listens, but another program holds it.
    PtyInstrument instrument;
    // The holder keeps its own open handle on the port, so the device's later open attempt is
    // refused.
    QSerialPort holder(instrument.portName());
    QVERIFY(holder.open(QIODevice::ReadWrite));

    Device device;
    // A failed open returns false and leaves a reason in errorString. The QSerialPort object still
    // exists but is not open.
    QVERIFY(!device.openPort(instrument.portName()));
    QVERIFY(!device.errorString().isEmpty());
    QVERIFY(device.port);
    QVERIFY(!device.port->isOpen());
    // Neither a command nor a management reset may write anything on a port that failed to open. A
    // reset that cannot be sent must not arm managementPending either.
    device.serialSendCommand(QStringLiteral("*idn?\n"));
    device.reset(Device::ResetManagement);
    QVERIFY(!device.managementPending);
    // close succeeds on a port that never opened, and it deletes the port object.
    QVERIFY(device.close());
    QVERIFY(!device.port);

    // A byte the holder writes afterwards arrives alone: the failed device wrote nothing before it.
    holder.write("!");
    QVERIFY(instrument.waitForReceived("!"));
    QCOMPARE(instrument.received(), QByteArray("!"));
}

// The device lives in its own scope, so its destructor releases the port before the second device
// opens the same pseudo-terminal.
void TestDeviceLink::closeDropsLaterCommandsAndPortCanBeReopened()
{
    PtyInstrument instrument;
    {
        Device device;
        QVERIFY(device.openPort(instrument.portName()));
        // Waiting for the whole opening sequence makes sure the later comparison can tell these
        // bytes apart from anything sent after close.
        QVERIFY(instrument.waitForReceived(QByteArrayLiteral("\x03\n*idn?\n")));
        QVERIFY(device.close());
        QVERIFY(!device.port);
        // A second close on the already deleted port still returns true.
        QVERIFY(device.close());
        device.serialSendCommand(QStringLiteral("dropped\n"));
        device.reset(Device::ResetManagement);
        QVERIFY(!device.managementPending);
        // An upgrade requested on a closed link neither arms management mode nor starts the step
        // counter, so upgradeStep stays at 0.
        device.upgradeFirmware(QByteArray(8, 'x'));
        QVERIFY(!device.managementPending);
        QCOMPARE(device.upgradeStep, 0);
    }

    Device second;
    QVERIFY(second.openPort(instrument.portName()));
    // setDACValue needs no identification first. It writes as soon as the port is open.
    second.setDACValue(42);
    QVERIFY(instrument.waitForReceived(QByteArrayLiteral(":dac:raw 42\n")));
    // Between the two devices' bytes nothing arrived: the closed one dropped its commands.
    QCOMPARE(instrument.received(), QByteArrayLiteral("\x03\n*idn?\n\x03\n*idn?\n:dac:raw 42\n"));
}

void TestDeviceLink::commandSentJustBeforeCloseArrives()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    // As Save followed at once by Close: the command must not be lost with the port.
    link.device.serialSendCommand(QStringLiteral(":save\n"));
    // close comes directly after the write, so closing must first let the queued bytes reach the
    // port.
    QVERIFY(link.device.close());
    QVERIFY(link.instrument.waitForReceived(":save\n"));
}

void TestDeviceLink::receiverMayClosePortWhileLinesAreParsed()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QStringList keys;
    // The receiver closes the link from inside the signal that the parse emits for the first key.
    QObject::connect(&link.device, &Device::parameterReceived, [&](const QString &key, const QString &) {
        keys.append(key);
        link.device.close();
    });
    QSignalSpy restarted(&link.device, &Device::deviceRestarted);
    // Three lines arrive in one chunk. "*APP 1.5" is a restart announcement between two key/value
    // lines.
    link.instrument.send("a = 1\r\n*APP 1.5\r\nb = 2\r\n");
    // "b" still arrives after the close. The lines already in the buffer are all parsed even
    // though the port is gone.
    QTRY_COMPARE(keys, (QStringList{"a", "b"}));
    QVERIFY(!link.device.port);
    // The restart line is still handled once. The identification request it would normally send is
    // not checked here.
    QCOMPARE(restarted.count(), 1);
    // Nothing is left behind after the close, so a later open starts from an empty buffer.
    QVERIFY(link.device.rxBuffer.isEmpty());
}

void TestDeviceLink::linesArrivingDuringNestedEventLoopAreParsedOnce()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QStringList keys;
    QObject::connect(&link.device, &Device::parameterReceived, [&](const QString &key, const QString &) {
        keys.append(key);
        if (key == QLatin1String("first")) {
            // A receiver that shows a modal dialog runs an event loop inside the parse; the port
            // takes in the next line meanwhile but does not announce it again.
            link.instrument.sendLine("second = 2");
            // qWaitFor spins the event loop until the port holds the new bytes. That is the same
            // situation as a modal dialog opened by a receiver.
            QVERIFY(QTest::qWaitFor([&] { return link.device.port->bytesAvailable() > 0; }));
        }
    });
    link.instrument.sendLine("first = 1");
    // "second" must appear exactly once. Its bytes came in while the first line was still being
    // handled, so the device has to read them after the outer parse returns, and it must not
    // handle them twice.
    QTRY_COMPARE(keys, (QStringList{"first", "second"}));
    link.instrument.sendLine("third = 3");
    // A third line sent normally shows that the link still reacts to new data after the nested
    // loop.
    QTRY_COMPARE(keys, (QStringList{"first", "second", "third"}));
    QVERIFY(link.device.rxBuffer.isEmpty());
}

void TestDeviceLink::nestedParseContinuesWhereOuterStopped()
{
    // No port is opened here. serialParse works only on rxBuffer, so the buffer can be filled
    // directly.
    Device device;
    QStringList keys;
    QObject::connect(&device, &Device::parameterReceived, [&](const QString &key, const QString &) {
        keys.append(key);
        if (key == QLatin1String("first")) {
            // Appends one complete line and one unterminated fragment while the outer parse is
            // still inside its first line.
            device.rxBuffer.append("second = 2\nthird");
            device.serialParse();
        }
    });
    device.rxBuffer = "first = 1\nfourth = 4\n";
    device.serialParse();
    // The nested call goes on with the next unconsumed line, "fourth", and then takes "second".
    // The outer call then finds nothing left, so each line is handled exactly once and in buffer
    // order.
    QCOMPARE(keys, (QStringList{"first", "fourth", "second"}));
    // The fragment without a line end stays in the buffer for the next read.
    QCOMPARE(device.rxBuffer, QByteArray("third"));
}

void TestDeviceLink::identification_data()
{
    QTest::addColumn<QByteArray>("line");
    // Preset value of the bootloader flag, used to see whether a reply sets it, clears it or
    // leaves it alone.
    QTest::addColumn<bool>("bootloaderBefore");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<uint>("versionNumber");
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<int>("identifiedCount");
    // Expected compat after the reply. "sent" is what the device answers on the link.
    QTest::addColumn<QByteArray>("compat");
    QTest::addColumn<QByteArray>("sent");

    // Four empty strings: the identity fields of a freshly opened link that no accepted reply has
    // filled.
    const QStringList untouched = {"", "", "", ""};
    // Below 1.4 the device fills compat on its own and reports identified at once. A model without
    // the -BS suffix clears a bootloader flag that was set before.
    QTest::newRow("application 1.3.9") << QByteArray("TALVO,ZQTMV500,1234,1.3.9") << true
                                       << QStringList{"TALVO", "ZQTMV500", "1234", "1.3.9"} << 0x01030900u << false << 1
                                       << revision1() << QByteArray();
    // From 1.4 on, the device sends "@00\n" and leaves compat empty. identified is held back until
    // the compatibility line comes in, as compatibilityIdentifier shows.
    QTest::newRow("application 1.4 asks for compat")
        << QByteArray("TALVO,ZQTMV500,1234,1.4") << false << QStringList{"TALVO", "ZQTMV500", "1234", "1.4"}
        << 0x01040000u << false << 0 << QByteArray() << QByteArray("@00\n");
    QTest::newRow("last version without compat")
        << QByteArray("TALVO,ZQTMV500,5,1.3.255.255") << false << QStringList{"TALVO", "ZQTMV500", "5", "1.3.255.255"}
        << 0x0103ffffu << false << 1 << revision1() << QByteArray();
    // A model ending in -BS sets the bootloader flag.
    QTest::newRow("boot loader 1.3") << QByteArray("TALVO,ZQTMV500-BS,77,1.3") << false
                                     << QStringList{"TALVO", "ZQTMV500-BS", "77", "1.3"} << 0x01030000u << true << 1
                                     << revision1() << QByteArray();
    QTest::newRow("boot loader 1.4.0") << QByteArray("TALVO,ZQTMV500-BS,77,1.4.0") << false
                                       << QStringList{"TALVO", "ZQTMV500-BS", "77", "1.4.0"} << 0x01040000u << true << 0
                                       << QByteArray() << QByteArray("@00\n");
    // An unknown model is still stored and its version packed, 2 giving 0x02000000. The preset
    // flag stays true, nothing is reported and nothing is sent.
    QTest::newRow("unknown model stored, nothing else")
        << QByteArray("TALVO,OTHER,1,2") << true << QStringList{"TALVO", "OTHER", "1", "2"} << 0x02000000u << true << 0
        << QByteArray() << QByteArray();
    // The fourth field is empty, so the packed version is 0.
    QTest::newRow("empty fields are an unknown model")
        << QByteArray("TALVO,,,") << false << QStringList{"TALVO", "", "", ""} << 0u << false << 0 << QByteArray()
        << QByteArray();
    // A reply without exactly four fields is ignored as a whole. In the five-field row the preset
    // true flag is kept.
    QTest::newRow("three fields change nothing")
        << QByteArray("TALVO,ZQTMV500,1234") << false << untouched << 0u << false << 0 << QByteArray() << QByteArray();
    QTest::newRow("five fields change nothing") << QByteArray("TALVO,ZQTMV500,1234,1.3.9,x") << true << untouched << 0u
                                                << true << 0 << QByteArray() << QByteArray();
    // The vendor field is compared case-sensitively, so a lower-case vendor leaves every field
    // untouched.
    QTest::newRow("vendor is case-sensitive") << QByteArray("talvo,ZQTMV500,1234,1.3.9") << false << untouched << 0u
                                              << false << 0 << QByteArray() << QByteArray();
}

void TestDeviceLink::identification()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, bootloaderBefore);
    QFETCH(QStringList, fields);
    QFETCH(uint, versionNumber);
    QFETCH(bool, bootloader);
    QFETCH(int, identifiedCount);
    QFETCH(QByteArray, compat);
    QFETCH(QByteArray, sent);

    DeviceTestLink link;
    QVERIFY(link.open());
    // Set after open, so the row decides the flag's value just before the reply arrives.
    link.device.bootloader = bootloaderBefore;
    QSignalSpy identified(&link.device, &Device::identified);
    QSignalSpy management(&link.device, &Device::deviceManagementMode);

    // answerTo delivers the line from the instrument side and returns whatever the device wrote in
    // reply.
    QCOMPARE(link.answerTo(line), sent);
    QCOMPARE((QStringList{link.device.vendor, link.device.model, link.device.serialNumber, link.device.version}),
             fields);
    QCOMPARE(link.device.versionNumber, quint32(versionNumber));
    QCOMPARE(link.device.bootloader, bootloader);
    QCOMPARE(identified.count(), identifiedCount);
    QCOMPARE(link.device.compat, compat);
    // With no management reset pending, an identification alone never enters management mode.
    QCOMPARE(management.count(), 0);
}

void TestDeviceLink::packVersion_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<uint>("packed");

    // Each dotted part fills one byte, most significant first: 1.4.2 gives 0x01, 0x04, 0x02, and a
    // missing fourth part gives 0x00.
    QTest::newRow("three parts") << "1.4.2" << 0x01040200u;
    QTest::newRow("two parts") << "1.3" << 0x01030000u;
    QTest::newRow("four parts") << "1.2.3.4" << 0x01020304u;
    QTest::newRow("parts after the fourth ignored") << "1.2.3.4.5" << 0x01020304u;
    QTest::newRow("empty") << "" << 0u;
    // A part that does not read as a number counts as 0, but it still takes its byte position, so
    // the 3 stays in the third byte.
    QTest::newRow("non-numeric part counts 0") << "1.x.3" << 0x01000300u;
    QTest::newRow("empty part counts 0") << "2..7" << 0x02000700u;
    // Parts are read as decimal, so the leading zeros change nothing and 01.05 gives 1 and 5.
    QTest::newRow("leading zeros") << "01.05" << 0x01050000u;
    QTest::newRow("negative part counts 0") << "1.-4" << 0x01000000u;
    QTest::newRow("largest fields") << "255.255.255.255" << 0xffffffffu;
    // An oversized part would otherwise overflow into the next field: 1.3.256 must stay below 1.4.
    QTest::newRow("part above 255 is capped") << "1.3.256" << 0x0103ff00u;
}

void TestDeviceLink::packVersion()
{
    QFETCH(QString, version);
    QFETCH(uint, packed);
    // packVersion is static, so it needs no device or port.
    QCOMPARE(Device::packVersion(version), quint32(packed));
}

void TestDeviceLink::compatibilityIdentifier_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("compat");

    // The 32 hex digits in this row must give the same 16 bytes that revision1 returns.
    QTest::newRow("upper case") << QByteArray("*COMPAT = 3CC3A93F426145FF95BF653DF2686CB0") << revision1();
    QTest::newRow("lower case") << QByteArray("*COMPAT = 3cc3a93f426145ff95bf653df2686cb0") << revision1();
    QTest::newRow("separators skipped") << QByteArray("*COMPAT = 3cc3a93f-4261-45ff-95bf-653df2686cb0") << revision1();
    // Only hex digits count. From "0g1 zx02" the digits 0, 1, 0, 2 are kept and paired into the
    // bytes 0x01 and 0x02.
    QTest::newRow("non-hex characters skipped") << QByteArray("*COMPAT = 0g1 zx02") << QByteArray("\x01\x02", 2);
    // The digits are paired from the left: "ab" becomes 0xab, and the lone "c" has no partner and
    // is dropped.
    QTest::newRow("odd digit count drops the last digit") << QByteArray("*COMPAT = abc") << QByteArray("\xab");
    QTest::newRow("short identifier kept") << QByteArray("*COMPAT = 0102") << QByteArray("\x01\x02", 2);
    // No length is enforced, so 20 bytes are kept as they came.
    QTest::newRow("long identifier kept") << QByteArray("*COMPAT = 3cc3a93f426145ff95bf653df2686cb0aabbccdd")
                                          << revision1() + QByteArray("\xaa\xbb\xcc\xdd");
    QTest::newRow("empty identifier") << QByteArray("*COMPAT = ") << QByteArray();
}

void TestDeviceLink::compatibilityIdentifier()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, compat);

    DeviceTestLink link;
    QVERIFY(link.open());
    // The preset value shows that the new identifier replaces the old one rather than adding to
    // it. An empty identifier clears it.
    link.device.compat = "previous";
    QSignalSpy identified(&link.device, &Device::identified);
    // The device writes nothing in answer to the compatibility line.
    QCOMPARE(link.answerTo(line), QByteArray());
    QCOMPARE(link.device.compat, compat);
    // Every compatibility line reports identified exactly once, even an empty one.
    QCOMPARE(identified.count(), 1);
}

void TestDeviceLink::lineEndings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<double>>("values");

    // Each row holds two readings, so each line end must end one line without merging it with the
    // next.
    QTest::newRow("LF") << QByteArray("*T = 293.150 K\n*T = 1 K\n") << QList<double>{293.15, 1};
    QTest::newRow("CR") << QByteArray("*T = 293.150 K\r*T = 1 K\r") << QList<double>{293.15, 1};
    QTest::newRow("CR LF") << QByteArray("*T = 293.150 K\r\n*T = 1 K\r\n") << QList<double>{293.15, 1};
    // LF then CR counts as one line end followed by an empty line, and the empty line yields
    // nothing.
    QTest::newRow("LF CR") << QByteArray("*T = 293.150 K\n\r*T = 1 K\n\r") << QList<double>{293.15, 1};
    // Empty lines from any mix of line ends produce no reading and leave nothing in the buffer.
    QTest::newRow("blank lines between") << QByteArray("\r\n\n\r*T = 4 K\r\n\r\n") << QList<double>{4};
}

void TestDeviceLink::lineEndings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<double>, values);

    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    QVERIFY(link.instrument.send(bytes));
    // Temperature lines get no reply from the device.
    QCOMPARE(link.sent(), QByteArray());
    QCOMPARE(temperatures(temperature), values);
    QVERIFY(link.device.rxBuffer.isEmpty());
}

void TestDeviceLink::lineSplitAcrossReadsAtEveryPosition()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    // The line is 16 bytes long, so the splits run from 1 to 15.
    const QByteArray line = "*T = 293.150 K\r\n";
    for (int split = 1; split < line.size(); ++split) {
        // A new spy in each round, so each round checks exactly one reading.
        QSignalSpy temperature(&link.device, &Device::temperatureChanged);
        const QByteArray head = line.left(split);
        QVERIFY(link.instrument.send(head));
        // Only the split at 15 leaves the head ending in CR. Every other head has no line end and
        // must wait in the buffer.
        if (head.endsWith('\r')) {
            // The carriage return alone ends the line; the line feed after it is an empty line.
            QTRY_COMPARE(temperatures(temperature), QList<double>{293.15});
            QVERIFY(link.device.rxBuffer.isEmpty());
        } else {
            // The buffer holds exactly the head, unchanged, until the rest of the line arrives.
            QTRY_COMPARE(link.device.rxBuffer, head);
            QVERIFY(temperature.isEmpty());
        }
        QVERIFY(link.instrument.send(line.mid(split)));
        QCOMPARE(link.sent(), QByteArray());
        // After the tail there is still exactly one reading. In the CR case the tail is a lone LF,
        // which adds none.
        QCOMPARE(temperatures(temperature), QList<double>{293.15});
    }
}

void TestDeviceLink::bytesWithoutLineEndWaitInBuffer()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    QVERIFY(link.instrument.send("*T = 5 K\r\n*T = 7"));
    // The complete first line is taken. The unterminated "*T = 7" waits in the buffer as it came.
    QTRY_COMPARE(link.device.rxBuffer, QByteArray("*T = 7"));
    QCOMPARE(temperatures(temperature), QList<double>{5});
    // The continuation joins the waiting bytes into "*T = 7.5 K", and the lone CR ends it.
    QVERIFY(link.instrument.send(".5 K\r"));
    QTRY_COMPARE(temperatures(temperature), (QList<double>{5, 7.5}));
    QVERIFY(link.device.rxBuffer.isEmpty());
}

void TestDeviceLink::replyTable_data()
{
    QTest::addColumn<QByteArray>("line");
    // Expected counts of deviceReset and deviceRestarted. "values" holds the expected readings and
    // "sent" the device's reply.
    QTest::addColumn<int>("resets");
    QTest::addColumn<int>("restarts");
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<QStringList>("parameter");
    QTest::addColumn<QByteArray>("sent");

    const QList<double> none;
    // The reset prefix includes the blank after RESET. Any text after the blank is allowed.
    QTest::newRow("reset") << QByteArray("*RESET by watchdog") << 1 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("reset needs the blank") << QByteArray("*RESET") << 0 << 0 << none << QStringList() << QByteArray();
    // BOOTSTRAP is answered only while a management reset is pending. Here none is pending, so
    // nothing is sent.
    QTest::newRow("bootstrap without pending reset")
        << QByteArray("*BOOTSTRAP 1.4") << 0 << 0 << none << QStringList() << QByteArray();
    // Any line starting with *MGMT makes the device ask for identification in upper case, unlike
    // the lower-case request sent on open.
    QTest::newRow("management") << QByteArray("*MGMT") << 0 << 0 << none << QStringList() << QByteArray("*IDN?\n");
    QTest::newRow("management with more text")
        << QByteArray("*MGMTMODE ready") << 0 << 0 << none << QStringList() << QByteArray("*IDN?\n");
    // A restart announcement emits deviceRestarted and makes the device ask for identification
    // again.
    QTest::newRow("application start") << QByteArray("*APP 1.5") << 0 << 1 << none << QStringList()
                                       << QByteArray("*IDN?\n");
    QTest::newRow("application needs the blank")
        << QByteArray("*APP") << 0 << 0 << none << QStringList() << QByteArray();
    // The number is read up to the unit: "293.150 K" gives 293.15.
    QTest::newRow("temperature") << QByteArray("*T = 293.150 K") << 0 << 0 << QList<double>{293.15} << QStringList()
                                 << QByteArray();
    QTest::newRow("negative temperature")
        << QByteArray("*T = -12.5 C") << 0 << 0 << QList<double>{-12.5} << QStringList() << QByteArray();
    QTest::newRow("blank before the number")
        << QByteArray("*T =  300 K") << 0 << 0 << QList<double>{300} << QStringList() << QByteArray();
    // A reading without a unit is still taken.
    QTest::newRow("reading shorter than the unit")
        << QByteArray("*T = 1") << 0 << 0 << QList<double>{1} << QStringList() << QByteArray();
    // A value that does not read as a finite number gives no reading at all, including nan and
    // inf.
    QTest::newRow("unreadable temperature")
        << QByteArray("*T = n/a K") << 0 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("not-a-number temperature")
        << QByteArray("*T = nan K") << 0 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("infinite temperature")
        << QByteArray("*T = inf K") << 0 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("empty temperature") << QByteArray("*T = ") << 0 << 0 << none << QStringList() << QByteArray();
    // A line with exactly one " = " becomes a key and a value, and neither is checked against any
    // list.
    QTest::newRow("key/value") << QByteArray("relay1:temp = 300.000") << 0 << 0 << none
                               << QStringList{"relay1:temp", "300.000"} << QByteArray();
    // More than one " = " makes the line neither a key/value pair nor a reading.
    QTest::newRow("two separators give nothing")
        << QByteArray("a = b = c") << 0 << 0 << none << QStringList() << QByteArray();
    // The temperature prefix counts only at the very start of the line. With a blank in front, the
    // line falls through to key/value.
    QTest::newRow("blank before temperature prefix is a key")
        << QByteArray(" *T = 300 K") << 0 << 0 << none << QStringList{" *T", "300 K"} << QByteArray();
    QTest::newRow("prefixes are case-sensitive")
        << QByteArray("*t = 300 K") << 0 << 0 << none << QStringList{"*t", "300 K"} << QByteArray();
    QTest::newRow("empty value kept") << QByteArray("key = ") << 0 << 0 << none << QStringList{"key", ""}
                                      << QByteArray();
    QTest::newRow("empty key and value") << QByteArray(" = ") << 0 << 0 << none << QStringList{"", ""} << QByteArray();
    // The line is split at " = " with the blanks of the separator only: "  Vcor  =  12 C " gives
    // the key "  Vcor " and the value " 12 C ".
    QTest::newRow("nothing is trimmed") << QByteArray("  Vcor  =  12 C ") << 0 << 0 << none
                                        << QStringList{"  Vcor ", " 12 C "} << QByteArray();
    // The separator needs its blanks, so "a=b" is not split.
    QTest::newRow("equals without blanks") << QByteArray("a=b") << 0 << 0 << none << QStringList() << QByteArray();
    // The completion replies of calibration, erase and write do nothing while no transfer is
    // running, and they report no progress.
    QTest::newRow("calibration done while idle")
        << QByteArray("*cal-write-done") << 0 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("erase done while idle")
        << QByteArray("*ERASE_OK") << 0 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("write done while idle")
        << QByteArray("*WRITE_OK 000070") << 0 << 0 << none << QStringList() << QByteArray();
    // The line ends at the first zero byte: this one reads as "*RESET ", so it counts as a reset.
    QTest::newRow("text after NUL is ignored")
        << QByteArray("*RESET \0ignored", 15) << 1 << 0 << none << QStringList() << QByteArray();
    // A zero byte first leaves an empty line, so the reset after it is never seen.
    QTest::newRow("NUL first hides the line")
        << QByteArray("\0*RESET x", 9) << 0 << 0 << none << QStringList() << QByteArray();
    QTest::newRow("NUL cuts a reading") << QByteArray("*T = 7 K\0 trailing", 18) << 0 << 0 << QList<double>{7}
                                        << QStringList() << QByteArray();
    // Values are decoded as UTF-8, so the two bytes before C become the degree sign.
    QTest::newRow("UTF-8 value") << QByteArray("unit = \xc2\xb0"
                                               "C")
                                 << 0 << 0 << none
                                 << QStringList{"unit", QString::fromUtf8("\xc2\xb0"
                                                                          "C")}
                                 << QByteArray();
}

void TestDeviceLink::replyTable()
{
    QFETCH(QByteArray, line);
    QFETCH(int, resets);
    QFETCH(int, restarts);
    QFETCH(QList<double>, values);
    QFETCH(QStringList, parameter);
    QFETCH(QByteArray, sent);

    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy reset(&link.device, &Device::deviceReset);
    QSignalSpy restarted(&link.device, &Device::deviceRestarted);
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    QSignalSpy parameterSpy(&link.device, &Device::parameterReceived);
    QSignalSpy identified(&link.device, &Device::identified);
    QSignalSpy management(&link.device, &Device::deviceManagementMode);
    QSignalSpy progress(&link.device, &Device::progress);

    QCOMPARE(link.answerTo(line), sent);
    QCOMPARE(reset.count(), resets);
    QCOMPARE(restarted.count(), restarts);
    QCOMPARE(temperatures(temperature), values);
    // An empty "parameter" column means no key/value signal is expected. Otherwise exactly that
    // one pair is expected.
    const QList<QStringList> expectedParameters =
        parameter.isEmpty() ? QList<QStringList>() : QList<QStringList>{parameter};
    QCOMPARE(parameters(parameterSpy), expectedParameters);
    // No row in the table identifies the device, enters management mode or reports progress.
    QCOMPARE(identified.count(), 0);
    QCOMPARE(management.count(), 0);
    QCOMPARE(progress.count(), 0);
}

void TestDeviceLink::unmatchedAndUnreadableLinesAreOnlyLogged()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QStringList log;
    QByteArray sent;
    {
        // LogCapture collects the messages logged while it exists, so only these two lines are
        // captured.
        LogCapture capture;
        link.instrument.sendLine("*T = n/a K");
        link.instrument.sendLine("hello there");
        sent = link.sent();
        log = capture.messages();
    }
    QCOMPARE(sent, QByteArray());
    const QString port = link.instrument.portName();
    // Every line read is logged with the port name. A line that matches no reply form is logged
    // again as a message from the device, while an unreadable reading is not.
    const QStringList expected = {
        "serial read: " + port + " \"*T = n/a K\"",
        "serial read: " + port + " \"hello there\"",
        "message from device: \"hello there\"",
    };
    // Only the first three messages are compared, so later log output does not matter here.
    QCOMPARE(log.mid(0, 3).join('|'), expected.join('|'));
}

void TestDeviceLink::managementReset()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy management(&link.device, &Device::deviceManagementMode);
    QSignalSpy identified(&link.device, &Device::identified);

    // A normal reset sends the same command as a management reset but does not arm management
    // mode.
    link.device.reset(Device::ResetNormal);
    QVERIFY(!link.device.managementPending);
    QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    // Without a pending management reset, BOOTSTRAP gets no answer.
    QCOMPARE(link.answerTo("*BOOTSTRAP 1.3"), QByteArray());

    link.device.reset(Device::ResetManagement);
    QVERIFY(link.device.managementPending);
    QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    QCOMPARE(link.answerTo("*RESET "), QByteArray());
    // While a management reset is pending, BOOTSTRAP is answered with the single byte 0x03. The
    // pending flag stays set until the boot loader identifies itself.
    QCOMPARE(link.answerTo("*BOOTSTRAP 1.3"), QByteArray("\x03"));
    QVERIFY(link.device.managementPending);
    QCOMPARE(link.answerTo("*MGMT"), QByteArray("*IDN?\n"));
    // The boot loader's identification ends the pending state, sets the bootloader flag and emits
    // management mode and identified once each.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500-BS,9,1.3.0"), QByteArray());
    QVERIFY(!link.device.managementPending);
    QVERIFY(link.device.bootloader);
    QCOMPARE(management.count(), 1);
    QCOMPARE(identified.count(), 1);

    // Once the boot loader has answered, a further identification is no management entry.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500-BS,9,1.3.0"), QByteArray());
    QCOMPARE(management.count(), 1);
}

void TestDeviceLink::managementContinuationWithoutFourFields()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy management(&link.device, &Device::deviceManagementMode);
    link.device.reset(Device::ResetManagement);
    QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    // A reply with only three fields still ends a pending management reset and emits management
    // mode once. The fields themselves are ignored, so the model stays empty.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500,1234"), QByteArray());
    QVERIFY(!link.device.managementPending);
    QCOMPARE(management.count(), 1);
    QVERIFY(link.device.model.isEmpty());
}

void TestDeviceLink::commandTexts_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("second");
    QTest::addColumn<QByteArray>("sent");

    const double huge = 1e300;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("adc offset and unit slope")
        << "adc" << 0.001234 << 1.0 << QByteArray(":volt:cal 000004d2 01000000\n");
    QTest::newRow("adc small negative offset")
        << "adc" << -0.00001 << 0.0 << QByteArray(":volt:cal fffffff6 00000000\n");
    // Negative results are written in two's complement: -0.5 gives -500000 = 0xfff85ee0, and 1.5
    // gives 0x01800000.
    QTest::newRow("adc negative offset") << "adc" << -0.5 << 1.5 << QByteArray(":volt:cal fff85ee0 01800000\n");
    QTest::newRow("adc reset values") << "adc" << 0.0 << 0.0 << QByteArray(":volt:cal 00000000 00000000\n");
    // Conversion truncates toward zero: -1.9 becomes -1 = ffffffff, and 0.99999999 times 2^24 is
    // about 16777215.8, which becomes 0x00ffffff.
    QTest::newRow("adc truncates toward zero")
        << "adc" << -0.0000019 << 0.99999999 << QByteArray(":volt:cal ffffffff 00ffffff\n");
    // 5000 times 1e6 and 128 times 2^24 both exceed the signed 32-bit range, so both clamp to
    // 0x7fffffff.
    QTest::newRow("adc products above range clamp")
        << "adc" << 5000.0 << 128.0 << QByteArray(":volt:cal 7fffffff 7fffffff\n");
    QTest::newRow("adc products below range clamp")
        << "adc" << -huge << -200.0 << QByteArray(":volt:cal 80000000 80000000\n");
    // A NaN offset is sent as 0, and the slope is converted as usual.
    QTest::newRow("adc not-a-number sends zero") << "adc" << nan << 1.0 << QByteArray(":volt:cal 00000000 01000000\n");
    QTest::newRow("dac mode raw") << "dacMode" << 0.0 << 0.0 << QByteArray(":dac:mode raw\n");
    QTest::newRow("dac mode temp") << "dacMode" << 1.0 << 0.0 << QByteArray(":dac:mode temp\n");
    // Only mode 0 (raw) and mode 1 (temp) are sent. Any other number writes nothing.
    QTest::newRow("dac mode 2 unsupported") << "dacMode" << 2.0 << 0.0 << QByteArray();
    QTest::newRow("dac mode -1 unsupported") << "dacMode" << -1.0 << 0.0 << QByteArray();
    // A DAC value is written in signed decimal, not hex.
    QTest::newRow("dac value negative") << "dacValue" << -5.0 << 0.0 << QByteArray(":dac:raw -5\n");
    QTest::newRow("dac value largest") << "dacValue" << 2147483647.0 << 0.0 << QByteArray(":dac:raw 2147483647\n");
    // The DAC calibration pair is not scaled: each integer goes out as eight hex digits in two's
    // complement, so 16 becomes 00000010.
    QTest::newRow("dac calibration negative") << "dacCal" << -1.0 << 0.0 << QByteArray(":dac:cal ffffffff 00000000\n");
    QTest::newRow("dac calibration extremes")
        << "dacCal" << -2147483648.0 << 16.0 << QByteArray(":dac:cal 80000000 00000010\n");
    // Raw commands are encoded as UTF-8, so the degree sign goes out as two bytes.
    QTest::newRow("raw command is UTF-8") << "raw" << 0.0 << 0.0 << QByteArray("\xc2\xb0\n");
}

void TestDeviceLink::commandTexts()
{
    QFETCH(QString, operation);
    QFETCH(double, first);
    QFETCH(double, second);
    QFETCH(QByteArray, sent);

    DeviceTestLink link;
    QVERIFY(link.open());
    // The double columns are truncated to int for the integer setters. Both extreme rows fit
    // exactly in the int range.
    if (operation == QLatin1String("adc"))
        link.device.sendADCCalibration(first, second);
    else if (operation == QLatin1String("dacMode"))
        link.device.setDACMode(int(first));
    else if (operation == QLatin1String("dacValue"))
        link.device.setDACValue(int(first));
    else if (operation == QLatin1String("dacCal"))
        link.device.sendDACCalibration(int(first), int(second));
    else
        link.device.serialSendCommand(QString::fromUtf8("\xc2\xb0\n"));
    QCOMPARE(link.sent(), sent);
}

void TestDeviceLink::measurementVersionGate_data()
{
    QTest::addColumn<QByteArray>("identification");
    QTest::addColumn<bool>("measures");

    // Measurement requests are written only from 1.5 on, that is from a packed version of
    // 0x01050000. Without an identification the packed version is 0.
    QTest::newRow("not identified") << QByteArray() << false;
    QTest::newRow("1.3.9") << QByteArray("TALVO,ZQTMV500,1,1.3.9") << false;
    QTest::newRow("1.4.9") << QByteArray("TALVO,ZQTMV500,1,1.4.9") << false;
    QTest::newRow("1.4.255.255") << QByteArray("TALVO,ZQTMV500,1,1.4.255.255") << false;
    QTest::newRow("1.5") << QByteArray("TALVO,ZQTMV500,1,1.5") << true;
    QTest::newRow("2.0.1") << QByteArray("TALVO,ZQTMV500,1,2.0.1") << true;
}

void TestDeviceLink::measurementVersionGate()
{
    QFETCH(QByteArray, identification);
    QFETCH(bool, measures);

    DeviceTestLink link;
    QVERIFY(link.open());
    if (!identification.isEmpty())
        link.answerTo(identification);
    link.device.measureRaw();
    link.device.measureUncalibrated();
    link.device.measureCalibrated();
    // The three calls are either sent together, in call order, or none of them is sent.
    QCOMPARE(link.sent(), measures ? QByteArray(":volt:raw?\n:volt:unc?\n:volt:cor?\n") : QByteArray());
}

void TestDeviceLink::garbageDoesNotStopLaterLines_data()
{
    QTest::addColumn<QByteArray>("garbage");

    // Each garbage row ends with a line end of its own, so the lines sent afterwards are cut
    // cleanly.
    QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe\xc3(\xe2\x82 = \x80\r\n");
    QTest::newRow("NUL bytes") << QByteArray("\0\0*T\0 = \0\r\n", 11);
    QTest::newRow("control characters") << QByteArray("\x01\x02\x1b[2J\t\b\x7f\x03\r\n");
    QTest::newRow("long line") << QByteArray(200000, 'x') + "\r\n";
    QTest::newRow("long key/value") << QByteArray(100000, 'k') + " = " + QByteArray(100000, 'v') + "\n";
    QTest::newRow("unterminated then ended") << QByteArray("\x80\x81\x82 partial") + "\n";
    // A trailing lone CR ends an empty line, so the *MGMT line after it starts fresh.
    QTest::newRow("only line ends") << QByteArray("\r\r\n\n\r\n\r");
}

void TestDeviceLink::garbageDoesNotStopLaterLines()
{
    QFETCH(QByteArray, garbage);

    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    // The larger time limit leaves room for the rows of about 200000 bytes to reach the device.
    QVERIFY(link.instrument.send(garbage, 20000));
    // A reply to *MGMT proves that the parser is still answering lines after the garbage.
    QCOMPARE(link.answerTo("*MGMT"), QByteArray("*IDN?\n"));
    QCOMPARE(link.answerTo("*T = 5 K"), QByteArray());
    QCOMPARE(temperatures(temperature), QList<double>{5});
    QVERIFY(link.device.rxBuffer.isEmpty());
}

void TestDeviceLink::overlongLineIsDropped_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<int>("pieceSize");

    // A line of exactly maxLineLength bytes is still kept, and one byte more is given up.
    QTest::newRow("longest line kept") << Device::maxLineLength << false << 4096;
    QTest::newRow("one byte more dropped") << Device::maxLineLength + 1 << true << 4096;
    // Eight pieces of 1 MB, far beyond the limit, to show that the buffer does not grow with the
    // input.
    QTest::newRow("8 MB without an end, in large pieces") << 8 * 1024 * 1024 << true << (1 << 20);
    QTest::newRow("1 MB in small pieces") << 1024 * 1024 << true << 64;
}

// Whatever arrives without a line end, the buffer stays bounded, the line is given up with one log
// line of its length (not its content), and the readings after it are taken.
void TestDeviceLink::overlongLineIsDropped()
{
    QFETCH(int, length);
    QFETCH(bool, dropped);
    QFETCH(int, pieceSize);

    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    QSignalSpy lines(&link.device, &Device::lineReceived);
    LogCapture log;

    const QByteArray piece(pieceSize, 'x');
    int largestBuffer = 0;
    // The last piece is shortened to length minus what was already sent, so exactly length bytes
    // go out before the line end.
    for (int sent = 0; sent < length; sent += pieceSize) {
        QVERIFY(link.instrument.send(piece.left(qMin(pieceSize, length - sent)), 20000));
        // The buffer size is sampled after every piece, and its maximum is checked against twice
        // maxLineLength.
        largestBuffer = qMax(largestBuffer, link.device.rxBuffer.size());
    }
    QVERIFY(link.instrument.send("\r\n*T = 4.25 K\r\n"));
    QTRY_COMPARE(temperatures(temperature), QList<double>{4.25});
    QVERIFY2(largestBuffer <= 2 * Device::maxLineLength, qPrintable(QString::number(largestBuffer)));

    const QStringList messages = log.messages();
    const QString droppedLine = QStringLiteral("serial read: dropped a line of %1 bytes").arg(length);
    // The log line reports the full length of the given-up line even when most of its bytes were
    // never kept.
    QCOMPARE(messages.count(droppedLine), dropped ? 1 : 0);
    // A kept long line and the reading give two lineReceived signals. A dropped line gives only
    // the reading's signal.
    QCOMPARE(lines.count(), dropped ? 1 : 2);
    for (const QString &message : messages)
        QVERIFY2(message.size() < (dropped ? 1000 : length + 100), "no log line carries a dropped line");
}

void TestDeviceLink::readingsBetweenNoiseAreAllTaken()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    // A fixed seed makes the noise the same on every run, so a failure can be repeated.
    QRandomGenerator random(20261213);
    QList<double> expected;
    QByteArray stream;
    for (int i = 0; i < 500; ++i) {
        // Noise of any byte value ends with a line end of its own, as between an instrument's lines.
        QByteArray noise(int(random.bounded(200)), '\0');
        for (char &byte : noise)
            byte = char(random.bounded(256));
        stream += noise + "\r\n";
        // Steps of 1/8 are exact in binary and need at most three decimals, so each value reads
        // back exactly and == is enough: for i = 3 the line is "*T = 4.375 K".
        const double value = 4.0 + i / 8.0;
        expected.append(value);
        stream += "*T = " + QByteArray::number(value, 'f', 3) + " K\r\n";
    }
    QVERIFY(link.instrument.send(stream, 20000));
    // The *MGMT round trip returns only after every earlier byte has been parsed.
    QCOMPARE(link.answerTo("*MGMT"), QByteArray("*IDN?\n"));
    // Noise may by chance read as a reading of its own; every real one is there, in order.
    QList<double> taken = temperatures(temperature);
    QList<double> inOrder;
    for (double value : taken) {
        // A greedy subsequence match. Each taken value moves forward only when it equals the next
        // expected one, so extra readings made up by noise are skipped.
        if (inOrder.size() < expected.size() && value == expected.at(inOrder.size()))
            inOrder.append(value);
    }
    QCOMPARE(inOrder, expected);
}

void TestDeviceLink::lostPortClosesLinkOnce()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    // Identifying as a boot loader lets the upgrade below be accepted and start a transfer.
    link.answerTo("TALVO,ZQTMV500-BS,7,1.3.9");
    QVERIFY(link.device.upgradeFirmware(QByteArray(16, 'x')));
    QSignalSpy temperature(&link.device, &Device::temperatureChanged);
    QSignalSpy lost(&link.device, &Device::portLost);
    QSignalSpy failed(&link.device, &Device::transferFailed);
    link.instrument.sendLine("*T = 4.5 K");
    // A reading first confirms that the link works before the hang-up.
    QTRY_COMPARE(temperatures(temperature), QList<double>{4.5});

    // Closing the instrument side of the pseudo-terminal makes the device's port fail.
    link.instrument.hangUp();
    QVERIFY(lost.wait(5000));
    QCOMPARE(lost.at(0).at(0).toString(), QStringLiteral("device disconnected"));
    QCOMPARE(link.device.errorString(), QStringLiteral("device disconnected"));
    // The link is closed, so nothing is left to raise the error again and again.
    QVERIFY(!link.device.port);
    // Losing the port ends the running transfer, and transferFailed is not emitted for it.
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::None);
    // The extra wait gives a repeated error time to be reported. The counts below require exactly
    // one portLost and no transferFailed.
    QTest::qWait(200);
    QCOMPARE(lost.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void TestDeviceLink::harmlessPortErrorKeepsLink()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy lost(&link.device, &Device::portLost);
    // QSignalSpy can record the SerialPortError argument only once its type is registered with the
    // meta-type system.
    qRegisterMetaType<QSerialPort::SerialPortError>();
    QSignalSpy errors(link.device.port, &QSerialPort::errorOccurred);
    // A pseudo-terminal has no modem lines: asking for one raises an error and changes nothing.
    link.device.port->setDataTerminalReady(true);
    QVERIFY(!errors.isEmpty());
    // The link still answers lines after the error, and the port object is kept.
    QCOMPARE(link.answerTo("*MGMT"), QByteArray("*IDN?\n"));
    QVERIFY(link.device.port);
    QCOMPARE(lost.count(), 0);
}

void TestDeviceLink::silentInstrumentReportsNoAnswer()
{
    // Both are opened together; only the silent one reports after the time-out.
    DeviceTestLink answering;
    DeviceTestLink silent;
    // Both spies are created before opening, because opening is what starts the time-out.
    QSignalSpy answeringNoAnswer(&answering.device, &Device::noAnswer);
    QSignalSpy silentNoAnswer(&silent.device, &Device::noAnswer);
    QVERIFY(answering.open());
    QVERIFY(silent.open());
    // Only one of the two links answers its identification request.
    answering.answerTo("TALVO,ZQTMV500,1234,1.3.9");

    // The wait allows the device's own time-out plus two seconds of slack.
    QVERIFY(silentNoAnswer.wait(Device::identificationTimeoutMs + 2000));
    QCOMPARE(answeringNoAnswer.count(), 0);
    // A missing answer leaves the port open.
    QVERIFY(silent.device.port);
    // An instrument switched on later still identifies itself.
    QSignalSpy identified(&silent.device, &Device::identified);
    silent.answerTo("TALVO,ZQTMV500,1234,1.3.9");
    QCOMPARE(identified.count(), 1);
}

void TestDeviceLink::everyLineAndCommandIsReported()
{
    DeviceTestLink link;
    // This spy is created before open, so the opening sequence is the first command it records.
    QSignalSpy commands(&link.device, &Device::commandSent);
    QVERIFY(link.open());
    QSignalSpy lines(&link.device, &Device::lineReceived);
    link.instrument.send("*T = 5 K\r\nrelay1:temp = 3\r\n\x80 noise\n\r\n");
    link.answerTo("*MGMT");
    QCOMPARE(commands.at(0).at(0).toByteArray(), QByteArray("\x03\n*idn?\n"));
    // The last command begins with ":dac:raw ", and only those nine bytes are checked. The command
    // before it is the reply to *MGMT.
    QCOMPARE(commands.last().at(0).toByteArray().left(9), QByteArray(":dac:raw "));
    QCOMPARE(commands.at(commands.size() - 2).at(0).toByteArray(), QByteArray("*IDN?\n"));
    QStringList received;
    for (const QList<QVariant> &arguments : lines)
        received.append(QString::fromLatin1(arguments.at(0).toByteArray().toHex()));
    // Each non-empty line is reported without its line end, invalid UTF-8 included. The fourth
    // report is "*MGMT", so the empty line between the noise and *MGMT is not reported.
    QCOMPARE(received.mid(0, 3), (QStringList{QString::fromLatin1(QByteArray("*T = 5 K").toHex()),
                                              QString::fromLatin1(QByteArray("relay1:temp = 3").toHex()),
                                              QString::fromLatin1(QByteArray("\x80 noise").toHex())}));
    QCOMPARE(lines.at(3).at(0).toByteArray(), QByteArray("*MGMT"));
}

// QTEST_GUILESS_MAIN runs the tests under a core application without a GUI. The moc include is
// needed because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestDeviceLink)
#include "tst_device_link.moc"
