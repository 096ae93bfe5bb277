// Reads the rows of an XLSX workbook, every worksheet in the workbook's order, each sheet's XML streamed out
// of the zip archive in pieces, so that a workbook of a million rows never sits in memory whole.
#pragma once

#include "status.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Called per row with its cells joined by TAB, in column order from column A, an empty field for an empty
// cell: the line a ".tmp" holds for the same reading. Text cells (inline, shared or formula strings) give
// their text, number cells the number as the workbook stores it.
using WorkbookRowHandler = std::function<void(const QByteArray &line)>;

// The most of a sheet held at once: an element (a tag, a text, a comment) or a row's line. Excel's cells hold
// at most 32,767 characters and a recording's row some 50 bytes; a crafted sheet may hold anything.
constexpr int maxSheetElementBytes = 16 * 1024 * 1024;

// Told now and then during a read how far it has come: bytes done of a total (0 when unknown). Returning false
// stops the read.
using ReadProgress = std::function<bool(qint64 done, qint64 total)>;

// Reads path and calls takeRow for every row of every sheet. Before the first row, reserveRows is told how
// many rows the sheets hold, as far as the workbook says (0 when it does not), so the caller can make room
// once. progress, if given, counts the sheets' XML. Fails when the file is no workbook, cannot be read, holds an
// element larger than maxSheetElementBytes, or progress stopped the read (Cancelled); the rows handed over until
// then stand.
Status readWorkbookRows(const QString &path, const std::function<void(qint64 rows)> &reserveRows,
                        const WorkbookRowHandler &takeRow, const ReadProgress &progress = {});
