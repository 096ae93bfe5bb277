// PortReconnector: waits for a lost port to come back, for the window and the tool alike. Once a second, never
// more often (the program stays idle in between), it looks whether the port's name names a device again, or
// whether a port has appeared whose USB adapter has the lost adapter's serial number (the adapter came back as
// another ttyUSBn). It opens that one with the front end's Device and lets the instrument identify itself; no
// other port is ever sent a command. Then it tells the outcome: the same instrument is back, or another one
// answered.
#pragma once

#include "port-info.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <utility>

class Device;
class QTimer;

class PortReconnector : public QObject
{
    Q_OBJECT

public:
    static constexpr int checkIntervalMs = 1000;

    // device is the front end's own: once reconnected it carries on with its connections as before.
    explicit PortReconnector(Device *device, QObject *parent = nullptr);

    // Where the ports' USB serial numbers come from: watchedSystemPortInfos() unless set (tests feed made-up
    // records).
    void setPortInfoSource(PortInfoSource source);
    // Gives up that long after start() (timedOut()); 0, the default, waits for ever.
    void setTimeout(int milliseconds) { timeoutMs = milliseconds; }

    // The USB serial number of the adapter behind portName while it is present (empty for none), to hand to
    // start() once it is lost.
    QString usbSerialNumberOf(const QString &portName) const;

    // Starts waiting for portName, lost or missing now; the first look comes a second later. usbSerialNumber
    // is the lost adapter's (empty: the name alone is watched). instrumentSerial is the serial number the
    // instrument must identify itself with; empty takes any instrument (a port never seen yet).
    void start(const QString &portName, const QString &usbSerialNumber, const QString &instrumentSerial);
    // Ends the wait at any time; a port opened for an identification still under way is closed.
    void stop();
    // Between start() and the end of the wait (reconnected(), timedOut() or stop()).
    bool isWaiting() const { return waiting; }
    // Whether a port has been opened and its instrument's identification is awaited.
    bool isIdentifying() const { return trying; }
    QString portName() const { return lostName; }
    // The readings the instrument sent on a port opened again before its identification reply, which tells
    // whose they are: for the front end to take after reconnected(), or after otherInstrument() when it keeps
    // that instrument. They are void once an attempt fails or another instrument is refused.
    QVector<double> takeHeldReadings() { return std::exchange(held, {}); }

signals:
    // The instrument identified itself on portName (the lost name, or the one the adapter came back as): the
    // Device is open and the wait has ended. awayMs counts from start().
    void reconnected(const QString &portName, qint64 awayMs);
    // Another instrument answered on portName; told once per serial number in a wait. The port is closed and the
    // wait goes on, not trying that port again until it has gone; a receiver that calls stop() keeps the Device
    // open with that instrument instead.
    void otherInstrument(const QString &portName, const QString &serialNumber);
    // The time-out passed without the instrument; the wait has ended.
    void timedOut();

private:
    void check();
    QString candidate() const;
    void identified();
    void attemptFailed();
    // What tells one appearance of a device node from the next: its resolved path, device number and change time.
    static QString deviceIdentity(const QString &portName);

    Device *device;
    PortInfoSource portInfos;
    QTimer *checkTimer;
    QTimer *deadline;
    QElapsedTimer away;
    int timeoutMs = 0;
    bool waiting = false;
    bool trying = false;
    QString lostName;
    QString lostUsbSerial;
    QString expectedSerial;
    QString tryingName;
    // The device another instrument answered on, left alone while it stays.
    QString refusedDevice;
    QSet<QString> toldSerials;
    QVector<double> held;
};
