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
        enter(State::Idle);
    });
    connect(device, &Device::identified, this, &PortReconnector::identified);
    connect(device, &Device::temperatureChanged, this, [this](double kelvin) {
        if (current == State::Identifying)
            held.append(kelvin);
    });
    connect(device, &Device::noAnswer, this, [this] {
        if (current != State::Identifying)
            return;
        qCDebug(lcDevice) << "no instrument answered on" << tryingName << "; waiting on";
        this->device->close();
        attemptFailed();
    });
    connect(device, &Device::portLost, this, [this] {
        if (current == State::Identifying)
            attemptFailed();
    });
}

namespace {

const char *stateName(PortReconnector::State state)
{
    switch (state) {
    case PortReconnector::State::Idle:
        return "idle";
    case PortReconnector::State::Looking:
        return "looking";
    case PortReconnector::State::Identifying:
        return "identifying";
    }
    return "?";
}

} // namespace

void PortReconnector::enter(State next)
{
    if (next == current)
        return;
    qCDebug(lcDevice, "reconnecting %s: %s -> %s", qUtf8Printable(lost.portName), stateName(current), stateName(next));
    current = next;
    if (next == State::Idle) {
        checkTimer->stop();
        deadline->stop();
    }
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
    enter(State::Looking);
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
    // A port opened for an identification still under way is the wait's, not the front end's.
    if (current == State::Identifying) {
        held.clear();
        if (device)
            device->close();
    }
    enter(State::Idle);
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
    if (current != State::Looking)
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
    enter(State::Identifying);
}

void PortReconnector::attemptFailed()
{
    enter(State::Looking);
    held.clear();
}

void PortReconnector::identified()
{
    if (current != State::Identifying)
        return;
    const QString serial = device->serialNumber;
    if (expectedSerial.isEmpty() || serial == expectedSerial) {
        const qint64 elapsed = away.elapsed();
        enter(State::Idle);
        qCDebug(lcDevice) << "reconnected to" << tryingName << "after" << elapsed << "ms";
        // What the device is known by from now on, for its next loss.
        rememberIdentity(tryingName);
        emit reconnected(tryingName, elapsed);
        return;
    }
    // Back to looking before the receivers hear of it: one that calls stop() keeps the port open.
    enter(State::Looking);
    refusedDevice = deviceNodeStamp(tryingName);
    if (!toldSerials.contains(serial)) {
        toldSerials.insert(serial);
        emit otherInstrument(tryingName, serial);
    }
    // A receiver that keeps this instrument has ended the wait and takes its readings; otherwise they go.
    if (current == State::Looking)
        held.clear();
    // Closed from the event loop: this runs inside the Device's line parser.
    if (current == State::Looking) {
        QTimer::singleShot(0, this, [this] {
            if (current == State::Looking && device)
                device->close();
        });
    }
}
