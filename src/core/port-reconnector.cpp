#include "port-reconnector.h"

#include "device-serial.h"
#include "logging.h"
#include "port-info.h"

#include <QFileInfo>
#include <QTimer>

PortReconnector::PortReconnector(Device *device, QObject *parent)
    : QObject(parent), device(device), usbTtySource(watchedUsbTtys()), checkTimer(new QTimer(this)),
      deadline(new QTimer(this))
{
    checkTimer->setInterval(checkIntervalMs);
    connect(checkTimer, &QTimer::timeout, this, &PortReconnector::check);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this] {
        qCDebug(lcDevice) << "gave up waiting for" << lost.portName << "after" << away.elapsed() << "ms";
        stop();
        emit timedOut();
    });
    // A front end that ends drops its Device first: the wait ends with it, never reaching for it again.
    connect(device, &QObject::destroyed, this, [this] {
        this->device = nullptr;
        waiting = trying = false;
        checkTimer->stop();
        deadline->stop();
    });
    connect(device, &Device::identified, this, &PortReconnector::identified);
    connect(device, &Device::temperatureChanged, this, [this](double kelvin) {
        if (trying)
            held.append(kelvin);
    });
    connect(device, &Device::noAnswer, this, [this] {
        if (!trying)
            return;
        qCDebug(lcDevice) << "no instrument answered on" << tryingName << "; waiting on";
        this->device->close();
        attemptFailed();
    });
    connect(device, &Device::portLost, this, [this] {
        if (trying)
            attemptFailed();
    });
}

void PortReconnector::setDeviceFolders(const QString &sysfsFolder, const QString &deviceFolder)
{
    usbTtySource = watchedUsbTtys(sysfsFolder, deviceFolder);
}

void PortReconnector::rememberIdentity(const QString &portName)
{
    lost = portIdentity(portName, usbTtySource());
    qCDebug(lcDevice) << "identity of" << portName << ": node" << lost.node << "link" << lost.link << "USB"
                      << lost.usb.text() << "simulated" << lost.simulated;
}

void PortReconnector::start(const QString &instrumentSerial)
{
    stop();
    appearance = false;
    expectedSerial = instrumentSerial;
    startWaiting();
    qCDebug(lcDevice) << "waiting for" << lost.portName << "instrument" << instrumentSerial << ":" << waitText();
}

void PortReconnector::awaitAppearance(const QString &portName)
{
    stop();
    appearance = true;
    lost = PortIdentity();
    lost.portName = portName;
    expectedSerial.clear();
    startWaiting();
    qCDebug(lcDevice) << "waiting for" << portName << "to appear";
}

void PortReconnector::startWaiting()
{
    if (!device)
        return;
    refusedDevice.clear();
    toldSerials.clear();
    held.clear();
    waiting = true;
    away.start();
    checkTimer->start();
    if (timeoutMs > 0)
        deadline->start(timeoutMs);
}

QString PortReconnector::waitText() const
{
    if (appearance)
        return tr("waiting for it to appear");
    return lostPortWaitText(lost, expectedSerial);
}

void PortReconnector::stop()
{
    waiting = false;
    checkTimer->stop();
    deadline->stop();
    if (trying) {
        held.clear();
        if (device)
            device->close();
    }
    trying = false;
}

QString PortReconnector::candidate() const
{
    if (appearance)
        return QFileInfo::exists(portSystemPath(lost.portName)) ? lost.portName : QString();
    // Only sysfs, the links and the simulators' announcements are read to find it; nothing is opened.
    return returnedPort(lost, expectedSerial, usbTtySource());
}

void PortReconnector::check()
{
    if (!waiting || trying)
        return;
    const QString name = candidate();
    if (name.isEmpty()) {
        // The refused instrument's port went away: what appears there next is asked again.
        refusedDevice.clear();
        return;
    }
    if (!refusedDevice.isEmpty()) {
        if (deviceNodeStamp(name) == refusedDevice)
            return;
        refusedDevice.clear();
    }
    tryingName = name;
    if (!device->openPort(name)) {
        qCDebug(lcDevice) << "cannot open" << name << "yet:" << device->errorString();
        return;
    }
    held.clear();
    trying = true;
}

void PortReconnector::attemptFailed()
{
    trying = false;
    held.clear();
}

void PortReconnector::identified()
{
    if (!trying)
        return;
    trying = false;
    const QString serial = device->serialNumber;
    if (expectedSerial.isEmpty() || serial == expectedSerial) {
        const qint64 elapsed = away.elapsed();
        waiting = false;
        checkTimer->stop();
        deadline->stop();
        qCDebug(lcDevice) << "reconnected to" << tryingName << "after" << elapsed << "ms";
        // What the device is known by from now on, for its next loss.
        rememberIdentity(tryingName);
        emit reconnected(tryingName, elapsed);
        return;
    }
    refusedDevice = deviceNodeStamp(tryingName);
    if (!toldSerials.contains(serial)) {
        toldSerials.insert(serial);
        emit otherInstrument(tryingName, serial);
    }
    // A receiver that keeps this instrument has ended the wait and takes its readings; otherwise they go.
    if (waiting)
        held.clear();
    // Closed from the event loop: this runs inside the Device's line parser.
    if (waiting) {
        QTimer::singleShot(0, this, [this] {
            if (waiting && !trying && device)
                device->close();
        });
    }
}
