// The XLSX workbook of a recording, built from the tab-separated lines of its "<name>.tmp" once the recording
// ends (or later, from a ".tmp" left behind).
#pragma once

#include "status.h"

#include <QString>

#include <atomic>
#include <functional>

// What a build that did not fail did: the workbook is written, or there was no ".tmp" to build it from.
enum class WorkbookResult { Written, NoData };

// The rows of one worksheet, header included.
constexpr qint64 worksheetRowLimit = 1048576;

// Told the share of the build done so far, in percent: each value once, rising, 100 once the workbook is
// saved. It runs on the thread that builds.
using WorkbookProgress = std::function<void(int percent)>;

// Whether a build locks the ".tmp" it reads (RecordingLock), or its caller holds that lock already: the recording
// that just ended there.
enum class WorkbookTmpLock { Take, HeldByCaller };

// Builds the workbook fileName from "<fileName>.tmp", which is kept. NoData when the temporary file cannot
// be opened; fails InUse, naming the holder, when another recording holds it. Rows beyond maxRowsPerSheet (header
// included) continue on further worksheets. A failed save leaves any earlier workbook of that name as it was,
// and says why in the program's words: the workbook library prints nothing meanwhile (LibraryMessageCapture).
// Once *cancel is set (from any thread) the build stops soon after, failing Cancelled, and leaves everything as a
// failed save does.
StatusOr<WorkbookResult> buildRecordingWorkbook(const QString &fileName, qint64 maxRowsPerSheet = worksheetRowLimit,
                                                const WorkbookProgress &progress = WorkbookProgress(),
                                                WorkbookTmpLock tmpLock = WorkbookTmpLock::Take,
                                                const std::atomic<bool> *cancel = nullptr);
