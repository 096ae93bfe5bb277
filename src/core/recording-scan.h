// Reads a recording once from start to end without keeping it, handing over each reading as it comes: for
// figures over files far larger than memory. The file is the one the recording reader would read (a workbook's
// ".tmp" while there is one, the workbook's sheets otherwise).
#pragma once

#include "recording.h"
#include "status.h"

#include <QString>

#include <functional>

struct RecordingScan
{
    // The file read.
    QString path;
    qint64 readings = 0;
    // Lines that are neither readings, a header nor blank; a last line without its end (being written, or cut
    // off) among them.
    qint64 skippedLines = 0;
};

// Calls takeReading for every reading of the recording fileName, in file order, counting them in *scan. Fails
// when the file cannot be opened or read; the readings handed over until then stand.
Status scanRecording(const QString &fileName, const std::function<void(const RecordedReading &)> &takeReading,
                     RecordingScan *scan);
