// thermavik-sim's command line: the run it asks for, or why it cannot be run.
#pragma once

#include "simulated-adapter.h"
#include "simulated-instrument.h"
#include "wire-faults.h"

#include <QString>
#include <QStringList>

struct SimulatorRun
{
    SimulatedInstrument::Options instrument;
    WireFaults::Options wire;
    SimulatedAdapter::Options adapter;
    // Bits a second on the line, 0 for as fast as the machine allows.
    int baud = 0;
    // Empty: no trace.
    QString tracePath;
};

// Reads the arguments (the program's name first). --help prints the help and ends the process, as do unknown
// options, with their message. Returns false with the reason for any other unusable argument.
bool readCommandLine(const QStringList &arguments, SimulatorRun *run, QString *error);
