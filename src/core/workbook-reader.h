// Reads the rows of an XLSX workbook, every worksheet in the workbook's order, each sheet's XML streamed out
// of the zip archive in pieces, so that a workbook of a million rows never sits in memory whole.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Called per row with its cells joined by TAB, in column order from column A, an empty field for an empty
// cell: the line a ".tmp" holds for the same reading. Text cells (inline, shared or formula strings) give
// their text, number cells the number as the workbook stores it.
using WorkbookRowHandler = std::function<void(const QByteArray &line)>;

// Reads path and calls takeRow for every row of every sheet. Before the first row, reserveRows is told how
// many rows the sheets hold, as far as the workbook says (0 when it does not), so the caller can make room
// once. False, with the reason in errorString, when the file is no workbook or cannot be read; the rows
// handed over until then stand.
bool readWorkbookRows(const QString &path, const std::function<void(qint64 rows)> &reserveRows,
                      const WorkbookRowHandler &takeRow, QString *errorString);
