// Port information and PortReconnector: USB adapters told apart by made-up sysfs records, and waiting for a real
// simulator that is unplugged and comes back behind a symbolic link, under a new terminal that only its
// announcement or its USB identity connects with it, while a terminal of the test's own takes the lost number
// and must see nothing of it.
#include "device-serial.h"
#include "fakesysfs.h"
#include "foreignterminal.h"
#include "port-info.h"
#include "port-reconnector.h"
#include "simulatorprocess.h"
#include "testfiles.h"
#include "usb-identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds a USB port record: portName is the location's file name, so "/dev/ttyUSB1" gives
// "ttyUSB1", with fixed vendor and product IDs and an optional by-id link.
PortInfo usbPort(const QString &location, const QString &usbSerial, const QString &byId = QString())
{
    PortInfo port;
    port.systemLocation = location;
    port.portName = QFileInfo(location).fileName();
    port.usbSerialNumber = usbSerial;
    port.byIdPath = byId;
    // Both has-flags are set with the IDs, so usbIdText has values to format; a default PortInfo
    // gives empty text.
    port.hasVendorId = port.hasProductId = true;
    port.vendorId = 0x0403;
    port.productId = 0x6001;
    return port;
}

// Upper bound, in milliseconds, for each wait on an unplug, a return, a refusal or a timeout.
constexpr int comeBackTimeoutMs = 15000;

} // namespace

// Runs without a GUI; each test starts real simulator processes or fake sysfs folders inside a
// fresh temporary folder.
class TestPortReconnect : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void tellsUsbAdaptersApart_data();
    void tellsUsbAdaptersApart();
    void findsThePortByAnyOfItsNames();
    void readsByIdLinksFromTheirFolder();
    void oneAdapterIsNotOpenedTwiceUnderTwoNames();
    void reconnectsThroughTheLinkAfterAnUnplug();
    void followsTheUsbAdapterToAnotherName();
    void leavesTheTerminalThatTookTheNumberAlone_data();
    void leavesTheTerminalThatTookTheNumberAlone();
    void refusesAnotherInstrumentOnce();
    void givesUpAfterItsTimeout();

private:
    // The environment defaults to the system's; the unannounced rows pass one with the
    // announcement folder moved.
    SimulatorProcess *startSimulator(const QStringList &options,
                                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    QString linkPath() const { return folder->filePath(QStringLiteral("usb-FTDI_FT232R_A1B2C3-if00-port0")); }

    // Replaced by init for each test; the simulators' trace files live in it.
    std::unique_ptr<QTemporaryDir> folder;
    // Owns the simulators of the running test; init clears it, and the index in this vector names
    // each trace file.
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestPortReconnect::init()
{
    // The previous test's simulators are released before the folder their traces are in is
    // replaced.
    simulators.clear();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
}

SimulatorProcess *TestPortReconnect::startSimulator(const QStringList &options, const QProcessEnvironment &environment)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    simulator->process().setProcessEnvironment(environment);
    QString error;
    // The trace is named by the simulator's index, so the first of a test writes trace-0.txt.
    const QString trace = folder->filePath(QStringLiteral("trace-%1.txt").arg(simulators.size()));
    // A failed start is only warned about and the simulator is still returned, so callers check
    // that portPath is not empty.
    if (!simulator->start(trace, options, &error))
        qWarning("simulator did not start: %s", qPrintable(error));
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

void TestPortReconnect::tellsUsbAdaptersApart_data()
{
    // Each record is a tty name followed, as the rows use it, by its place on the bus with the
    // interface, two hex IDs and a serial number, "-" meaning none; "platform" marks a tty on no
    // USB bus.
    QTest::addColumn<QString>("lost");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("expected");
    const QString ftdi = QStringLiteral("ttyUSB0 1-1.2:1.0 0403 6001 A1B2C3");
    // The lost name ttyUSB0 now belongs to another adapter; the serial number, IDs and interface
    // lead to ttyUSB1 instead.
    QTest::newRow("back under another name, its name taken by another adapter")
        << ftdi << QStringList{"ttyUSB0 1-1.3:1.0 0403 6001 ZZ9", "ttyUSB1 1-1.2:1.0 0403 6001 A1B2C3"}
        << QStringList{"ttyUSB1"};
    // A new socket and a new name do not matter while the IDs, serial number and interface agree.
    QTest::newRow("plugged into another socket")
        << ftdi << QStringList{"ttyUSB2 2-4:1.0 0403 6001 A1B2C3"} << QStringList{"ttyUSB2"};
    // Same name, socket and IDs but another serial number is another adapter, and nothing is
    // taken.
    QTest::newRow("another adapter of its kind on its name")
        << ftdi << QStringList{"ttyUSB0 1-1.2:1.0 0403 6001 ZZ9"} << QStringList{};
    // The serial number alone is not enough: different IDs give no match.
    QTest::newRow("the same serial number from another maker")
        << ftdi << QStringList{"ttyUSB0 1-1.2:1.0 10c4 ea60 A1B2C3"} << QStringList{};
    // Both ports of a two-port adapter share the serial number; only interface 1.0 matches, so
    // ttyUSB4 is taken and ttyUSB1, on 1.1, is not.
    QTest::newRow("the other port of a two-port adapter")
        << "ttyUSB0 1-1.2:1.0 0403 6010 FT2232X"
        << QStringList{"ttyUSB1 1-1.2:1.1 0403 6010 FT2232X", "ttyUSB4 1-1.2:1.0 0403 6010 FT2232X"}
        << QStringList{"ttyUSB4"};
    // Without a serial number only the socket can tell the adapter apart, so the same socket under
    // a new name matches.
    QTest::newRow("no serial number, the same socket")
        << "ttyUSB0 1-1.2:1.0 1a86 7523 -" << QStringList{"ttyUSB3 1-1.2:1.0 1a86 7523 -"} << QStringList{"ttyUSB3"};
    // Without a serial number, another socket gives no match even when the name is the same.
    QTest::newRow("no serial number, another socket")
        << "ttyUSB0 1-1.2:1.0 1a86 7523 -" << QStringList{"ttyUSB0 1-1.4:1.0 1a86 7523 -"} << QStringList{};
    QTest::newRow("a modem's interface") << "ttyACM0 3-2:1.0 2341 0043 75834"
                                         << QStringList{"ttyACM1 3-2:1.0 2341 0043 75834"} << QStringList{"ttyACM1"};
    // An on-board tty has no USB identity, so nothing is ever taken for it.
    QTest::newRow("an on-board port is no adapter")
        << "ttyS0 platform" << QStringList{"ttyS0 platform", "ttyS1 platform"} << QStringList{};
}

// What the wait compares: the lost adapter's identity, read while it was there, with every tty's now. Nothing
// but sysfs is read, and only the same adapter (and interface) is taken.
void TestPortReconnect::tellsUsbAdaptersApart()
{
    QFETCH(QString, lost);
    QFETCH(QStringList, present);
    QFETCH(QStringList, expected);
    FakeSysfs before(folder->filePath(QStringLiteral("before")));
    QVERIFY(before.add(lost));
    // An unrelated adapter sits beside the lost one, so sameAdapter must single it out rather than
    // return every tty.
    QVERIFY(before.add(QStringLiteral("ttyUSB9 1-9:1.0 067b 2303 OTHER")));
    const QString lostName = lost.section(' ', 0, 0);
    const UsbIdentity identity = before.identityOf(lostName);
    // The identity is valid for every USB record and invalid only for the platform row.
    QCOMPARE(identity.isValid(), !lost.contains(QLatin1String(" platform")));
    // Read back against the same records, a valid identity finds exactly the lost tty.
    QCOMPARE(before.sameAdapter(identity), identity.isValid() ? QStringList{lostName} : QStringList{});

    // The present ttys are written to a separate folder, so none of the lost records can match.
    FakeSysfs after(folder->filePath(QStringLiteral("after")));
    for (const QString &record : present)
        QVERIFY(after.add(record));
    QCOMPARE(after.sameAdapter(identity), expected);
}

void TestPortReconnect::findsThePortByAnyOfItsNames()
{
    const QString link = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0");
    const QVector<PortInfo> ports = {usbPort("/dev/ttyUSB0", "ZZ9"), usbPort("/dev/ttyUSB1", "A1B2C3", link)};
    // The bare name, the full path and the by-id link all find the same record, the one with
    // serial number A1B2C3.
    for (const QString &name : {QStringLiteral("ttyUSB1"), QStringLiteral("/dev/ttyUSB1"), link}) {
        const PortInfo *port = findPort(ports, name);
        QVERIFY2(port, qPrintable(name));
        QCOMPARE(port->usbSerialNumber, QStringLiteral("A1B2C3"));
    }
    // A name that no record has gives nullptr rather than some other port.
    QCOMPARE(findPort(ports, QStringLiteral("/dev/ttyUSB7")), nullptr);
    // The IDs are written as four hex digits each, joined by a colon; a record with no IDs gives
    // an empty string.
    QCOMPARE(usbIdText(ports.first()), QStringLiteral("0403:6001"));
    QCOMPARE(usbIdText(PortInfo()), QString());
}

void TestPortReconnect::readsByIdLinksFromTheirFolder()
{
    // Qt lists no pseudo-terminals: the simulator's stands in for a listed port, its link for udev's.
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--link"), linkPath()});
    QVERIFY(!simulator->portPath().isEmpty());
    // A second link to the same terminal, named to sort after the first; the check below expects
    // the usb- link to be the one kept.
    QVERIFY(QFile::link(simulator->portPath(), folder->filePath(QStringLiteral("zz-second-link"))));
    // A link whose target does not exist must be passed over without failing the scan.
    QVERIFY(QFile::link(folder->filePath(QStringLiteral("gone")), folder->filePath(QStringLiteral("dangling"))));
    QVector<PortInfo> ports = {usbPort(simulator->portPath(), QStringLiteral("A1B2C3")),
                               usbPort(QStringLiteral("/dev/ttyUSB9"), QStringLiteral("ZZ9"))};
    addByIdLinks(&ports, folder->path());
    QCOMPARE(ports.at(0).byIdPath, linkPath());
    // A port with no link in the folder keeps an empty byIdPath.
    QCOMPARE(ports.at(1).byIdPath, QString());
    // resolvedPortDevice follows the link to the simulator's terminal.
    QCOMPARE(resolvedPortDevice(linkPath()), simulator->portPath());
    // findPort returns a pointer into the vector itself, so the link finds element 0 and not a
    // copy.
    QCOMPARE(findPort(ports, linkPath()), &ports.at(0));
}

void TestPortReconnect::oneAdapterIsNotOpenedTwiceUnderTwoNames()
{
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--link"), linkPath()});
    QVERIFY(!simulator->portPath().isEmpty());
    Device first;
    // Opened through the link; the lock must belong to the terminal behind it.
    QVERIFY2(first.openPort(linkPath()), qPrintable(first.errorString()));
    Device second;
    // The terminal's own path and the link again are both refused while the first Device holds it.
    QVERIFY(!second.openPort(simulator->portPath()));
    Device third;
    QVERIFY(!third.openPort(linkPath()));
    first.close();
    // Once the first Device closes, the terminal opens by its plain path.
    QVERIFY2(second.openPort(simulator->portPath()), qPrintable(second.errorString()));
}

void TestPortReconnect::reconnectsThroughTheLinkAfterAnUnplug()
{
    SimulatorProcess *simulator =
        startSimulator({QStringLiteral("--link"), linkPath(), QStringLiteral("--period"), QStringLiteral("100"),
                        QStringLiteral("--fault"), QStringLiteral("unplug-after=2:2")});
    const QString firstPort = simulator->portPath();
    QVERIFY(!firstPort.isEmpty());
    Device device;
    QSignalSpy identified(&device, &Device::identified);
    QSignalSpy lost(&device, &Device::portLost);
    QSignalSpy readings(&device, &Device::temperatureChanged);
    // Opened through the link, whose target changes when the simulator comes back.
    QVERIFY(device.openPort(linkPath()));
    PortReconnector reconnector(&device);
    // The identity is taken while the port is there, as it cannot be read after the unplug.
    reconnector.rememberIdentity(linkPath());
    QVERIFY(identified.wait(5000));
    QVERIFY(QTest::qWaitFor([&] { return !lost.isEmpty(); }, comeBackTimeoutMs));
    // While the simulator is unplugged its link is gone, so the reconnector must wait for it to
    // reappear.
    QVERIFY(!QFileInfo::exists(linkPath()));

    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    QSignalSpy other(&reconnector, &PortReconnector::otherInstrument);
    // The reconnector is given the serial number the instrument reported, which it expects the
    // returning port to report too.
    reconnector.start(device.serialNumber);
    QVERIFY(reconnector.isWaiting());
    // For a by-id link no extra reason follows "waiting for it to come back".
    QCOMPARE(reconnector.waitText(), QStringLiteral("waiting for it to come back"));
    QVERIFY(QTest::qWaitFor([&] { return !reconnected.isEmpty(); }, comeBackTimeoutMs));
    // The first argument is the name the port was opened by, the link, not the new terminal; the
    // second is the time away in milliseconds.
    QCOMPARE(reconnected.first().at(0).toString(), linkPath());
    // Away at least as long as the simulator stayed unplugged.
    QVERIFY2(reconnected.first().at(1).toLongLong() >= 1500, qPrintable(reconnected.first().at(1).toString()));
    QVERIFY(!reconnector.isWaiting());
    QVERIFY(other.isEmpty());
    // The trace names the terminal the simulator came back on, which must be where the link now
    // points.
    QVERIFY(simulator->traceHas(QStringLiteral("# plugged in again on ") + resolvedPortDevice(linkPath())));
    // Readings from before the unplug are dropped, so the wait below needs a new one after the
    // reconnect.
    readings.clear();
    QVERIFY(readings.wait(5000));
}

// The adapter was ttyUSB0 and comes back as ttyUSB4, which only its USB identity in sysfs connects with it. The
// ttys of other adapters, and the other interface of the same one, stand for other programs' terminals: made by
// the test, they must see no byte.
void TestPortReconnect::followsTheUsbAdapterToAnotherName()
{
    // The reconnector is pointed at this fake sysfs and dev folder before the port is opened, so
    // it reads USB identities from here.
    FakeSysfs system(folder->filePath(QStringLiteral("system")));
    QVERIFY(QDir().mkpath(system.dev()));
    // The simulator places its link at this name when it comes back, standing for the node the
    // kernel would make.
    const QString newName = system.dev() + QStringLiteral("/ttyUSB4");
    SimulatorProcess *simulator =
        startSimulator({QStringLiteral("--link"), newName, QStringLiteral("--period"), QStringLiteral("100"),
                        QStringLiteral("--fault"), QStringLiteral("unplug-after=1.5:2")});
    QVERIFY(!simulator->portPath().isEmpty());
    // ttyUSB0 is filed as pointing at the simulator's first terminal, so the port opened by that
    // name has this adapter's identity.
    QVERIFY(system.add(QStringLiteral("ttyUSB0 1-1.2:1.0 0403 6010 A1B2C3"), simulator->portPath()));
    // Two terminals the test holds: ttyUSB1 is another adapter and ttyUSB2 the other interface of
    // the same adapter, both to be left untouched.
    ForeignTerminal otherAdapter;
    ForeignTerminal otherInterface;
    QVERIFY(otherAdapter.open());
    QVERIFY(otherInterface.open());
    QVERIFY(system.add(QStringLiteral("ttyUSB1 1-3:1.0 0403 6010 ZZ9"), otherAdapter.path()));
    QVERIFY(system.add(QStringLiteral("ttyUSB2 1-1.2:1.1 0403 6010 A1B2C3"), otherInterface.path()));

    Device device;
    QSignalSpy identified(&device, &Device::identified);
    QSignalSpy lost(&device, &Device::portLost);
    PortReconnector reconnector(&device);
    reconnector.setDeviceFolders(system.sysfs(), system.dev());
    const QString oldName = system.dev() + QStringLiteral("/ttyUSB0");
    // The port is opened by its old name before the identity is remembered, as in the other tests.
    QVERIFY(device.openPort(oldName));
    reconnector.rememberIdentity(oldName);
    QVERIFY(identified.wait(5000));
    QVERIFY(QTest::qWaitFor([&] { return !lost.isEmpty(); }, comeBackTimeoutMs));
    // The lost tty's record is removed, so its name cannot be reused for matching.
    system.remove(QStringLiteral("ttyUSB0"));
    // The kernel files the tty before its node appears, which the simulator makes, pointing at its new terminal.
    QVERIFY(system.add(QStringLiteral("ttyUSB4 1-1.2:1.0 0403 6010 A1B2C3")));

    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    reconnector.start(QStringLiteral("SIM00001"));
    QCOMPARE(reconnector.waitText(),
             QStringLiteral("waiting for it to come back (USB adapter 0403:6010, serial number A1B2C3)"));
    QVERIFY(QTest::qWaitFor([&] { return !reconnected.isEmpty(); }, comeBackTimeoutMs));
    // Found under the new name through its USB identity, and the link there resolves to the
    // terminal the simulator came back on.
    QCOMPARE(reconnected.first().at(0).toString(), newName);
    QCOMPARE(resolvedPortDevice(newName), simulator->replugPort());
    QCOMPARE(device.serialNumber, QStringLiteral("SIM00001"));
    // Neither foreign terminal got a byte or a change of settings, though both share IDs with the
    // lost adapter and one its serial number.
    QCOMPARE(otherAdapter.received(), QByteArray());
    QCOMPARE(otherInterface.received(), QByteArray());
    QVERIFY(otherAdapter.settingsUnchanged());
    QVERIFY(otherInterface.settingsUnchanged());
}

void TestPortReconnect::leavesTheTerminalThatTookTheNumberAlone_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<bool>("announced");
    // The rows differ in how the port was named and whether the simulator announced itself.
    QTest::newRow("by its terminal's name") << false << true;
    QTest::newRow("through a link left behind") << true << true;
    QTest::newRow("a terminal nobody announced") << false << false;
}

// The simulator is unplugged, a terminal of the test's own takes the lost number, and the simulator comes back
// on another one. Neither the number nor a link the user made to it (which nobody points anew) shows the same
// device: the terminal there gets no byte and keeps its settings. The instrument is found again by its
// simulator's announcement, or, unannounced, not at all, and the wait says why.
void TestPortReconnect::leavesTheTerminalThatTookTheNumberAlone()
{
    QFETCH(bool, throughLink);
    QFETCH(bool, announced);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without an announcement the simulator writes to a subfolder the reconnector does not look
    // in.
    if (!announced)
        environment.insert(QStringLiteral("THERMAVIK_SIMULATOR_DIR"), folder->filePath(QStringLiteral("elsewhere")));
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--period"), QStringLiteral("100"),
                                                  QStringLiteral("--fault"), QStringLiteral("unplug-after=1.5:2")},
                                                 environment);
    const QString lostNumber = simulator->portPath();
    QVERIFY(!lostNumber.isEmpty());
    const QString name = throughLink ? folder->filePath(QStringLiteral("instrument")) : lostNumber;
    // The link is made only when throughLink is set; the expression short-circuits otherwise.
    QVERIFY(!throughLink || QFile::link(lostNumber, name));
    Device device;
    QSignalSpy identified(&device, &Device::identified);
    QSignalSpy lost(&device, &Device::portLost);
    QVERIFY(device.openPort(name));
    PortReconnector reconnector(&device);
    reconnector.rememberIdentity(name);
    QVERIFY(identified.wait(5000));
    QVERIFY(QTest::qWaitFor([&] { return !lost.isEmpty(); }, comeBackTimeoutMs));
    ForeignTerminal foreign;
    // The test's own terminal must get the number the simulator lost; if another program got it
    // first, the test cannot show anything and is skipped.
    if (!foreign.takeName(lostNumber))
        QSKIP("another program took the lost terminal's number first");

    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    QSignalSpy timedOut(&reconnector, &PortReconnector::timedOut);
    // Time enough for the simulator to come back and be looked for twice.
    reconnector.setTimeout(5000);
    reconnector.start(device.serialNumber);
    if (announced) {
        // Only a bare terminal name gets the reason about the announcing simulator; through a link
        // the plain text is shown.
        QCOMPARE(reconnector.waitText(),
                 throughLink ? QStringLiteral("waiting for it to come back")
                             : QStringLiteral("waiting for it to come back (a simulator announcing instrument "
                                              "SIM00001)"));
        QVERIFY(QTest::qWaitFor([&] { return !reconnected.isEmpty(); }, comeBackTimeoutMs));
        // Reconnected at the simulator's new terminal, found by its announcement, not at the old
        // number or the link.
        QCOMPARE(reconnected.first().at(0).toString(), simulator->replugPort());
        QCOMPARE(device.serialNumber, QStringLiteral("SIM00001"));
    } else {
        // Unannounced, the wait text names the port and says a by-id link is needed, and the
        // reconnector only waits out its timeout.
        QCOMPARE(reconnector.waitText(), QStringLiteral("%1 is not reopened, as another device may be given that "
                                                        "name; name a /dev/serial/by-id link to have it reopened")
                                             .arg(name));
        QVERIFY(QTest::qWaitFor([&] { return !timedOut.isEmpty(); }, comeBackTimeoutMs));
        // The simulator did come back, so the timeout is not for want of a return; its only
        // "*idn?" is the one from the first open.
        QVERIFY(!simulator->replugPort().isEmpty());
        QVERIFY(reconnected.isEmpty());
        QCOMPARE(simulator->received().count(QStringLiteral("*idn?")), 1);
    }
    // In every row the terminal on the lost number got no byte and kept its settings.
    QCOMPARE(foreign.received(), QByteArray());
    QVERIFY(foreign.settingsUnchanged());
}

void TestPortReconnect::refusesAnotherInstrumentOnce()
{
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--link"), linkPath(), QStringLiteral("--fault"),
                                                  QStringLiteral("unplug-after=1.5:1:OTHER99")});
    QVERIFY(!simulator->portPath().isEmpty());
    Device device;
    // The device is never opened here; the reconnector only remembers the link and waits for what
    // comes back behind it.
    PortReconnector reconnector(&device);
    reconnector.rememberIdentity(linkPath());
    QVERIFY(QTest::qWaitFor([&] { return simulator->traceHas(QStringLiteral("# unplugged")); }, comeBackTimeoutMs));
    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    QSignalSpy other(&reconnector, &PortReconnector::otherInstrument);
    reconnector.start(QStringLiteral("SIM00001"));
    // The instrument behind the link reports OTHER99 instead of SIM00001, and otherInstrument
    // carries the link and that serial number.
    QVERIFY(QTest::qWaitFor([&] { return !other.isEmpty(); }, comeBackTimeoutMs));
    QCOMPARE(other.first().at(0).toString(), linkPath());
    QCOMPARE(other.first().at(1).toString(), QStringLiteral("OTHER99"));
    // A refusal does not end the wait; the reconnector goes on looking.
    QVERIFY(reconnector.isWaiting());
    // No port is left open on the device after the refused instrument was asked.
    QVERIFY(QTest::qWaitFor([&] { return device.port == nullptr; }, 2000));
    // Each appearance of the port is asked once, however many checks it stays for; the second appearance is
    // asked again but not told again.
    const auto appearances = [&] { return readFile(simulator->tracePath()).count("# plugged in again on "); };
    const auto asked = [&] { return simulator->received().count(QStringLiteral("*idn?")); };
    bool askedTwice = false;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // askedTwice latches as soon as questions ever outnumber appearances, which would mean
            // one appearance was asked twice.
            askedTwice = askedTwice || asked() > appearances();
            return asked() >= 2;
        },
        comeBackTimeoutMs));
    QVERIFY(!askedTwice);
    // Two appearances, two questions, and still one otherInstrument signal: the second refusal is
    // not signalled.
    QCOMPARE(asked(), 2);
    QCOMPARE(other.size(), 1);
    QVERIFY(reconnected.isEmpty());
    // stop ends the wait without a reconnect or a timeout.
    reconnector.stop();
    QVERIFY(!reconnector.isWaiting());
}

void TestPortReconnect::givesUpAfterItsTimeout()
{
    Device device;
    PortReconnector reconnector(&device);
    reconnector.setTimeout(1500);
    QSignalSpy timedOut(&reconnector, &PortReconnector::timedOut);
    // The path is never created, so only the 1500-millisecond timeout can end the wait.
    reconnector.awaitAppearance(folder->filePath(QStringLiteral("never-there")));
    QVERIFY(timedOut.wait(5000));
    // timedOut comes exactly once, and the reconnector is no longer waiting afterwards.
    QCOMPARE(timedOut.size(), 1);
    QVERIFY(!reconnector.isWaiting());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, as no widget is used here.
QTEST_GUILESS_MAIN(TestPortReconnect)
#include "tst_port_reconnect.moc"
