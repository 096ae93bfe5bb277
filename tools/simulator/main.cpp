// thermavik-sim: a simulated temperature monitor on a pseudo-terminal, for tests and demonstrations.
#include "command-line.h"
#include "pseudo-terminal.h"
#include "simulated-adapter.h"
#include "simulated-instrument.h"
#include "stop-signals.h"
#include "trace.h"
#include "wire-faults.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Messages go to standard error, so standard output carries only port paths.
void complain(const QString &message)
{
    std::fprintf(stderr, "thermavik-sim: %s\n", qPrintable(message));
}

int fail(const QString &message)
{
    complain(message);
    // Exit status 2 for every failure before the event loop starts.
    return 2;
}

void printPort(const QString &portPath)
{
    std::printf("%s\n", qPrintable(portPath));
    // Flushed at once, since standard output may be a buffered pipe that would otherwise hold the
    // path back from a reader waiting for it.
    std::fflush(stdout);
}

// The trace holds what crossed the line, both ways, and what happened beside it.
void connectTrace(Trace *trace, PseudoTerminal *terminal, SimulatedInstrument *instrument, WireFaults *wire,
                  SimulatedAdapter *adapter)
{
    QObject::connect(instrument, &SimulatedInstrument::lineReceived, instrument,
                     [trace](const QByteArray &line) { trace->received(line); });
    QObject::connect(instrument, &SimulatedInstrument::breakReceived, instrument, [trace] { trace->breakReceived(); });
    // From the moment the adapter is pulled nothing more reaches the peer.
    QObject::connect(instrument, &SimulatedInstrument::lineSent, wire, [=](const QByteArray &line) {
        // A line is traced only when sendLine reports it sent, so a lost line stays out of the
        // trace.
        if (adapter->reachesPeer() && wire->sendLine(line))
            trace->sent(line);
    });
    const auto note = [trace](const QString &text) { trace->note(text); };
    QObject::connect(instrument, &SimulatedInstrument::noted, instrument, note);
    QObject::connect(wire, &WireFaults::noted, wire, note);
    QObject::connect(adapter, &SimulatedAdapter::noted, adapter, note);
    QObject::connect(terminal, &PseudoTerminal::peerChanged, instrument, [trace, instrument](bool connected) {
        trace->note(connected ? QStringLiteral("peer opened the port") : QStringLiteral("peer closed the port"));
        // Only a close reaches the instrument; an open is just noted.
        if (!connected)
            instrument->peerClosed();
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("thermavik-sim"));

    SimulatorRun run;
    QString error;
    // Arguments are checked before anything is opened, so an unusable command line leaves neither
    // a trace file nor a terminal behind.
    if (!readCommandLine(QCoreApplication::arguments(), &run, &error))
        return fail(error);
    Trace trace;
    if (!run.tracePath.isEmpty() && !trace.open(run.tracePath))
        return fail(QStringLiteral("cannot write the trace file %1").arg(run.tracePath));
    StopSignals stopSignals;
    if (!stopSignals.install())
        return fail(QStringLiteral("cannot install the signal handlers"));

    PseudoTerminal terminal;
    // Ten bit times a byte: start, eight data bits, stop.
    terminal.setLineRate(run.baud / 10);
    SimulatedInstrument instrument(run.instrument);
    SimulatedAdapter adapter(run.adapter, &terminal, &instrument);
    QObject::connect(&adapter, &SimulatedAdapter::warning, &adapter, complain);
    if (!adapter.plugIn(&error))
        return fail(error);

    WireFaults wire(&terminal, run.wire);
    QObject::connect(&terminal, &PseudoTerminal::received, &instrument, &SimulatedInstrument::receive);
    connectTrace(&trace, &terminal, &instrument, &wire, &adapter);
    // Each return on a new terminal prints that terminal's path as a further line after the first.
    QObject::connect(&adapter, &SimulatedAdapter::pluggedInAgain, &adapter, printPort);
    QObject::connect(&adapter, &SimulatedAdapter::vanished, &app, &QCoreApplication::quit);
    QObject::connect(&adapter, &SimulatedAdapter::failed, &app, [](const QString &reason) {
        complain(reason);
        QCoreApplication::exit(2);
    });
    QObject::connect(&stopSignals, &StopSignals::stopped, &app, [&trace](int signalNumber) {
        trace.note(QStringLiteral("stopped by signal %1").arg(signalNumber));
        QCoreApplication::quit();
    });

    // Faults and the instrument start before the path is printed, so a peer that opens the port on
    // seeing the path finds it running.
    adapter.startFaults();
    instrument.start();
    printPort(adapter.portPath());

    const int status = app.exec();
    // Runs whichever way the loop ended (quit, exit(2) or a stop signal), and the status exec
    // returned is kept.
    adapter.withdraw();
    return status;
}
