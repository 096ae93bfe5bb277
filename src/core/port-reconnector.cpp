#include "port-reconnector.h"

#include "device-serial.h"
#include "logging.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <sys/stat.h>

PortReconnector::PortReconnector(Device *device, QObject *parent)
    : QObject(parent), device(device), portInfos(watchedSystemPortInfos()), checkTimer(new QTimer(this)),
      deadline(new QTimer(this))
{
    checkTimer->setInterval(checkIntervalMs);
    connect(checkTimer, &QTimer::timeout, this, &PortReconnector::check);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this] {
        qCDebug(lcDevice) << "gave up waiting for" << lostName << "after" << away.elapsed() << "ms";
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

void PortReconnector::setPortInfoSource(PortInfoSource source)
{
    portInfos = std::move(source);
}

QString PortReconnector::usbSerialNumberOf(const QString &portName) const
{
    const QVector<PortInfo> ports = portInfos();
    const PortInfo *port = findPort(ports, portName);
    return port ? port->usbSerialNumber : QString();
}

void PortReconnector::start(const QString &portName, const QString &usbSerialNumber, const QString &instrumentSerial)
{
    stop();
    if (!device)
        return;
    lostName = portName;
    lostUsbSerial = usbSerialNumber;
    expectedSerial = instrumentSerial;
    refusedDevice.clear();
    toldSerials.clear();
    held.clear();
    waiting = true;
    away.start();
    checkTimer->start();
    if (timeoutMs > 0)
        deadline->start(timeoutMs);
    qCDebug(lcDevice) << "waiting for" << portName << "USB serial number" << usbSerialNumber << "instrument"
                      << instrumentSerial;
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

QString PortReconnector::deviceIdentity(const QString &portName)
{
    const QString device = resolvedPortDevice(portName);
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(device).constData(), &status) != 0)
        return QString();
    return QStringLiteral("%1 %2 %3.%4")
        .arg(device)
        .arg(quint64(status.st_rdev))
        .arg(qint64(status.st_ctim.tv_sec))
        .arg(qint64(status.st_ctim.tv_nsec));
}

QString PortReconnector::candidate() const
{
    if (QFileInfo::exists(portSystemPath(lostName)))
        return lostName;
    if (lostUsbSerial.isEmpty())
        return QString();
    // Only the system's list is read for the adapter's new name; nothing is sent to any port.
    const QString moved = portWithUsbSerial(portInfos(), lostUsbSerial);
    if (!moved.isEmpty() && QFileInfo::exists(portSystemPath(moved)))
        return moved;
    return QString();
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
        if (deviceIdentity(name) == refusedDevice)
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
        emit reconnected(tryingName, elapsed);
        return;
    }
    refusedDevice = deviceIdentity(tryingName);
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
