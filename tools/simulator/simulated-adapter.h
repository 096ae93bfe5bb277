// The USB serial adapter the simulated instrument hangs on: its pseudo-terminal, the link that names it, the
// announcement that tells the program which instrument it serves, and the faults that pull it out.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class PseudoTerminal;
class SimulatedInstrument;

class SimulatedAdapter : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        // Empty: no link.
        QString linkPath;
        // Seconds after the start; below 0 never. A vanished adapter ends the simulator.
        double vanishAfterSeconds = -1;
        // Pulled out this long after the start and after each return; 0 or less never.
        double unplugAfterSeconds = -1;
        double unplugDownSeconds = 3;
        // Empty: the same instrument comes back, otherwise one with this serial number.
        QString unplugSerial;
    };

    // Plugged: the terminal serves the peer. Draining: pulled out, nothing more reaches the peer, but the
    // terminal stays until the peer has read what did. Unplugged: no terminal, link or announcement until it
    // comes back. Gone: vanished for good.
    enum class State { Plugged, Draining, Unplugged, Gone };

    SimulatedAdapter(const Options &options, PseudoTerminal *terminal, SimulatedInstrument *instrument,
                     QObject *parent = nullptr);

    // Opens the first terminal, points the link at it and announces it; false when the simulator cannot serve.
    bool plugIn(QString *error);
    // Starts the clocks of the faults.
    void startFaults();
    bool reachesPeer() const { return state == State::Plugged; }
    QString portPath() const { return currentPort; }
    // Takes the announcement and the link away, as the adapter goes.
    void withdraw();

signals:
    void pluggedInAgain(const QString &portPath);
    void vanished();
    void noted(const QString &text);
    // Something to tell the user; the simulator serves on.
    void warning(const QString &text);
    // The simulator cannot serve any more.
    void failed(const QString &text);

private:
    void enter(State next);
    bool comeBack();
    void checkDrained();
    void announce();

    Options options;
    PseudoTerminal *terminal;
    SimulatedInstrument *instrument;
    State state = State::Plugged;
    QString currentPort;
    QString announcement;
    QTimer unplugTimer;
    QTimer drainTimer;
    QTimer replugTimer;
    QTimer vanishTimer;
    QElapsedTimer drainStarted;
};
