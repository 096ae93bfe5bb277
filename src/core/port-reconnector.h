// PortReconnector: waits for a lost port to come back, for the window and the tool alike. Once a second, never
// more often (the program stays idle in between), it looks whether the lost device is present again: only where
// its identity, taken while it was open, shows the same device (port-identity.h), never by its name alone. It
// opens that one with the front end's Device and lets the instrument identify itself; no other device is ever
// opened or sent a byte. Then it tells the outcome: the same instrument is back, or another one answered.
#pragma once

#include "port-identity.h"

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

    // Where the USB adapters are looked for: the system's sysfs and /dev unless set (tests lay out made-up ones).
    void setDeviceFolders(const QString &sysfsFolder, const QString &deviceFolder);
    // Gives up that long after a wait starts (timedOut()); 0, the default, waits for ever.
    void setTimeout(int milliseconds) { timeoutMs = milliseconds; }

    // Takes what identifies the device behind portName, to find it again once it is lost: called while the port
    // is open (or at least present).
    void rememberIdentity(const QString &portName);
    const PortIdentity &identity() const { return lost; }
    // Starts waiting for the remembered device, lost now; the first look comes a second later. instrumentSerial
    // is the serial number the instrument must identify itself with; empty takes any instrument (one that never
    // named itself).
    void start(const QString &instrumentSerial);
    // Starts waiting for a port the user named that is not there yet (an adapter not enumerated at boot): it is
    // opened when its name appears, whichever instrument answers. Opening it is the user's choice.
    void awaitAppearance(const QString &portName);
    // What the running wait waits for (lostPortWaitText()), for the front end's message.
    QString waitText() const;
    // Ends the wait at any time; a port opened for an identification still under way is closed.
    void stop();
    // The wait's states. Only enter() changes the state.
    enum class State {
        Idle,
        // Looking once a second for the device.
        Looking,
        // A port has been opened and its instrument's identification is awaited.
        Identifying,
    };
    State state() const { return current; }
    // Between start() and the end of the wait (reconnected(), timedOut() or stop()).
    bool isWaiting() const { return current != State::Idle; }
    bool isIdentifying() const { return current == State::Identifying; }
    QString portName() const { return lost.portName; }
    // The readings the instrument sent on a port opened again before its identification reply, which tells
    // whose they are: for the front end to take after reconnected(), or after otherInstrument() when it keeps
    // that instrument. They are void once an attempt fails or another instrument is refused.
    QVector<double> takeHeldReadings() { return std::exchange(held, {}); }

signals:
    // The instrument identified itself on portName (the lost name, or the one the device came back as): the
    // Device is open, its identity remembered, and the wait has ended. awayMs counts from the wait's start.
    void reconnected(const QString &portName, qint64 awayMs);
    // Another instrument answered on portName; told once per serial number in a wait. The port is closed and the
    // wait goes on, not trying that port again until it has gone; a receiver that calls stop() keeps the Device
    // open with that instrument instead.
    void otherInstrument(const QString &portName, const QString &serialNumber);
    // The time-out passed without the instrument; the wait has ended.
    void timedOut();

private:
    // The one place where the state changes: logs the move, and leaving the wait stops its timers.
    void enter(State next);
    void startWaiting();
    void check();
    QString candidate() const;
    void identified();
    void attemptFailed();

    Device *device;
    UsbTtySource usbTtySource;
    QTimer *checkTimer;
    QTimer *deadline;
    QElapsedTimer away;
    int timeoutMs = 0;
    State current = State::Idle;
    // Waiting for the first appearance of a port never opened, rather than for a lost device.
    bool appearance = false;
    PortIdentity lost;
    QString expectedSerial;
    QString tryingName;
    // The device another instrument answered on, left alone while it stays.
    QString refusedDevice;
    QSet<QString> toldSerials;
    QVector<double> held;
};
