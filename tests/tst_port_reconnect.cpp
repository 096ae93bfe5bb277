// Port information and PortReconnector: USB matching on made-up port records, and waiting for a real simulator
// that is unplugged and comes back behind a symbolic link.
#include "device-serial.h"
#include "port-info.h"
#include "port-reconnector.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

PortInfo usbPort(const QString &location, const QString &usbSerial, const QString &byId = QString())
{
    PortInfo port;
    port.systemLocation = location;
    port.portName = QFileInfo(location).fileName();
    port.usbSerialNumber = usbSerial;
    port.byIdPath = byId;
    port.hasVendorId = port.hasProductId = true;
    port.vendorId = 0x0403;
    port.productId = 0x6001;
    return port;
}

constexpr int comeBackTimeoutMs = 15000;

} // namespace

Q_DECLARE_METATYPE(PortInfo)

namespace {

} // namespace

class TestPortReconnect : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void findsTheAdapterByItsUsbSerialNumber_data();
    void findsTheAdapterByItsUsbSerialNumber();
    void findsThePortByAnyOfItsNames();
    void readsByIdLinksFromTheirFolder();
    void oneAdapterIsNotOpenedTwiceUnderTwoNames();
    void reconnectsThroughTheLinkAfterAnUnplug();
    void followsTheUsbSerialNumberToAnotherName();
    void refusesAnotherInstrumentOnce();
    void givesUpAfterItsTimeout();

private:
    SimulatorProcess *startSimulator(const QStringList &options);
    QString linkPath() const { return folder->filePath(QStringLiteral("usb-FTDI_FT232R_A1B2C3-if00-port0")); }

    std::unique_ptr<QTemporaryDir> folder;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestPortReconnect::init()
{
    simulators.clear();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
}

SimulatorProcess *TestPortReconnect::startSimulator(const QStringList &options)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    QString error;
    const QString trace = folder->filePath(QStringLiteral("trace-%1.txt").arg(simulators.size()));
    if (!simulator->start(trace, options, &error))
        qWarning("simulator did not start: %s", qPrintable(error));
    simulators.push_back(std::move(simulator));
    return simulators.back().get();
}

void TestPortReconnect::findsTheAdapterByItsUsbSerialNumber_data()
{
    QTest::addColumn<QVector<PortInfo>>("ports");
    QTest::addColumn<QString>("usbSerial");
    QTest::addColumn<QString>("expected");
    const QString link = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0");
    QTest::newRow("by its link") << QVector<PortInfo>{usbPort("/dev/ttyUSB0", "ZZ9"),
                                                      usbPort("/dev/ttyUSB1", "A1B2C3", link)}
                                 << "A1B2C3" << link;
    QTest::newRow("without a link") << QVector<PortInfo>{usbPort("/dev/ttyUSB0", "ZZ9"),
                                                         usbPort("/dev/ttyUSB3", "A1B2C3")}
                                    << "A1B2C3"
                                    << "/dev/ttyUSB3";
    QTest::newRow("not there") << QVector<PortInfo>{usbPort("/dev/ttyUSB0", "ZZ9")} << "A1B2C3" << QString();
    // An adapter without a serial number of its own cannot be told from another of its kind.
    QTest::newRow("no serial number") << QVector<PortInfo>{usbPort("/dev/ttyS0", QString())} << QString() << QString();
}

void TestPortReconnect::findsTheAdapterByItsUsbSerialNumber()
{
    QFETCH(QVector<PortInfo>, ports);
    QFETCH(QString, usbSerial);
    QFETCH(QString, expected);
    QCOMPARE(portWithUsbSerial(ports, usbSerial), expected);
}

void TestPortReconnect::findsThePortByAnyOfItsNames()
{
    const QString link = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0");
    const QVector<PortInfo> ports = {usbPort("/dev/ttyUSB0", "ZZ9"), usbPort("/dev/ttyUSB1", "A1B2C3", link)};
    for (const QString &name : {QStringLiteral("ttyUSB1"), QStringLiteral("/dev/ttyUSB1"), link}) {
        const PortInfo *port = findPort(ports, name);
        QVERIFY2(port, qPrintable(name));
        QCOMPARE(port->usbSerialNumber, QStringLiteral("A1B2C3"));
    }
    QCOMPARE(findPort(ports, QStringLiteral("/dev/ttyUSB7")), nullptr);
    QCOMPARE(usbIdText(ports.first()), QStringLiteral("0403:6001"));
    QCOMPARE(usbIdText(PortInfo()), QString());

    PortReconnector reconnector(new Device(this), this);
    reconnector.setPortInfoSource([ports] { return ports; });
    QCOMPARE(reconnector.usbSerialNumberOf(link), QStringLiteral("A1B2C3"));
    QCOMPARE(reconnector.usbSerialNumberOf(QStringLiteral("/dev/ttyUSB7")), QString());
}

void TestPortReconnect::readsByIdLinksFromTheirFolder()
{
    // Qt lists no pseudo-terminals: the simulator's stands in for a listed port, its link for udev's.
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--link"), linkPath()});
    QVERIFY(!simulator->portPath().isEmpty());
    QVERIFY(QFile::link(simulator->portPath(), folder->filePath(QStringLiteral("zz-second-link"))));
    QVERIFY(QFile::link(folder->filePath(QStringLiteral("gone")), folder->filePath(QStringLiteral("dangling"))));
    QVector<PortInfo> ports = {usbPort(simulator->portPath(), QStringLiteral("A1B2C3")),
                               usbPort(QStringLiteral("/dev/ttyUSB9"), QStringLiteral("ZZ9"))};
    addByIdLinks(&ports, folder->path());
    QCOMPARE(ports.at(0).byIdPath, linkPath());
    QCOMPARE(ports.at(1).byIdPath, QString());
    QCOMPARE(resolvedPortDevice(linkPath()), simulator->portPath());
    QCOMPARE(findPort(ports, linkPath()), &ports.at(0));
}

void TestPortReconnect::oneAdapterIsNotOpenedTwiceUnderTwoNames()
{
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--link"), linkPath()});
    QVERIFY(!simulator->portPath().isEmpty());
    Device first;
    QVERIFY2(first.openPort(linkPath()), qPrintable(first.errorString()));
    Device second;
    QVERIFY(!second.openPort(simulator->portPath()));
    Device third;
    QVERIFY(!third.openPort(linkPath()));
    first.close();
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
    QVERIFY(device.openPort(linkPath()));
    QVERIFY(identified.wait(5000));
    QVERIFY(QTest::qWaitFor([&] { return !lost.isEmpty(); }, comeBackTimeoutMs));
    QVERIFY(!QFileInfo::exists(linkPath()));

    PortReconnector reconnector(&device);
    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    QSignalSpy other(&reconnector, &PortReconnector::otherInstrument);
    reconnector.start(linkPath(), QString(), device.serialNumber);
    QVERIFY(reconnector.isWaiting());
    QVERIFY(QTest::qWaitFor([&] { return !reconnected.isEmpty(); }, comeBackTimeoutMs));
    QCOMPARE(reconnected.first().at(0).toString(), linkPath());
    // Away at least as long as the simulator stayed unplugged.
    QVERIFY2(reconnected.first().at(1).toLongLong() >= 1500, qPrintable(reconnected.first().at(1).toString()));
    QVERIFY(!reconnector.isWaiting());
    QVERIFY(other.isEmpty());
    QVERIFY(simulator->traceHas(QStringLiteral("# plugged in again on ") + resolvedPortDevice(linkPath())));
    readings.clear();
    QVERIFY(readings.wait(5000));
}

void TestPortReconnect::followsTheUsbSerialNumberToAnotherName()
{
    // The adapter was /dev/ttyUSB0 and comes back under another name that only the port list connects with it.
    SimulatorProcess *simulator = startSimulator(
        {QStringLiteral("--link"), linkPath(), QStringLiteral("--fault"), QStringLiteral("unplug-after=1:1")});
    QVERIFY(!simulator->portPath().isEmpty());
    const QString lostName = folder->filePath(QStringLiteral("ttyUSB0"));
    Device device;
    PortReconnector reconnector(&device);
    reconnector.setPortInfoSource([this] {
        if (!QFileInfo::exists(linkPath()))
            return QVector<PortInfo>{};
        return QVector<PortInfo>{usbPort(QStringLiteral("/dev/ttyUSB4"), QStringLiteral("OTHER1")),
                                 usbPort(resolvedPortDevice(linkPath()), QStringLiteral("A1B2C3"), linkPath())};
    });
    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    reconnector.start(lostName, QStringLiteral("A1B2C3"), QStringLiteral("SIM00001"));
    QVERIFY(QTest::qWaitFor([&] { return !reconnected.isEmpty(); }, comeBackTimeoutMs));
    QCOMPARE(reconnected.first().at(0).toString(), linkPath());
    QCOMPARE(device.serialNumber, QStringLiteral("SIM00001"));
}

void TestPortReconnect::refusesAnotherInstrumentOnce()
{
    SimulatorProcess *simulator = startSimulator({QStringLiteral("--link"), linkPath(), QStringLiteral("--fault"),
                                                  QStringLiteral("unplug-after=1.5:1:OTHER99")});
    QVERIFY(!simulator->portPath().isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return simulator->traceHas(QStringLiteral("# unplugged")); }, comeBackTimeoutMs));
    Device device;
    PortReconnector reconnector(&device);
    QSignalSpy reconnected(&reconnector, &PortReconnector::reconnected);
    QSignalSpy other(&reconnector, &PortReconnector::otherInstrument);
    reconnector.start(linkPath(), QString(), QStringLiteral("SIM00001"));
    QVERIFY(QTest::qWaitFor([&] { return !other.isEmpty(); }, comeBackTimeoutMs));
    QCOMPARE(other.first().at(0).toString(), linkPath());
    QCOMPARE(other.first().at(1).toString(), QStringLiteral("OTHER99"));
    QVERIFY(reconnector.isWaiting());
    QVERIFY(QTest::qWaitFor([&] { return device.port == nullptr; }, 2000));
    // Each appearance of the port is asked once, however many checks it stays for; the second appearance is
    // asked again but not told again.
    const auto appearances = [&] { return readFile(simulator->tracePath()).count("# plugged in again on "); };
    const auto asked = [&] { return simulator->received().count(QStringLiteral("*idn?")); };
    bool askedTwice = false;
    QVERIFY(QTest::qWaitFor(
        [&] {
            askedTwice = askedTwice || asked() > appearances();
            return asked() >= 2;
        },
        comeBackTimeoutMs));
    QVERIFY(!askedTwice);
    QCOMPARE(asked(), 2);
    QCOMPARE(other.size(), 1);
    QVERIFY(reconnected.isEmpty());
    reconnector.stop();
    QVERIFY(!reconnector.isWaiting());
}

void TestPortReconnect::givesUpAfterItsTimeout()
{
    Device device;
    PortReconnector reconnector(&device);
    reconnector.setTimeout(1500);
    QSignalSpy timedOut(&reconnector, &PortReconnector::timedOut);
    reconnector.start(folder->filePath(QStringLiteral("never-there")), QString(), QStringLiteral("SIM00001"));
    QVERIFY(timedOut.wait(5000));
    QCOMPARE(timedOut.size(), 1);
    QVERIFY(!reconnector.isWaiting());
}

QTEST_GUILESS_MAIN(TestPortReconnect)
#include "tst_port_reconnect.moc"
