// The simulated instrument's memory across runs, kept in a file of "key = value" lines: the saved settings and
// the calibration table. Also how the instrument writes any file: whole or not at all.
#pragma once

#include "instrument-settings.h"

#include <QByteArray>
#include <QString>

// Reads the state file at path over *settings and *calibrationTable. A line whose value the instrument would
// refuse as a command is skipped. False, and nothing changed, when there is no file to read.
bool loadInstrumentState(const QString &path, InstrumentSettings *settings, QByteArray *calibrationTable);
bool saveInstrumentState(const QString &path, const InstrumentSettings &settings, const QByteArray &calibrationTable);

// Replaces the file at path in one step: a reader finds the old content or the new, never a part.
bool writeWholeFile(const QString &path, const QByteArray &data);
