// A worksheet's rows put together into the lines a ".tmp" holds, from the elements of the sheet's XML as
// whichever parser reads it reports them: the workbook reader's own scanner, or QXmlStreamReader where the
// scanner gives up.
#pragma once

#include "workbook-reader.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// Fills into with at most size bytes of a sheet's XML: the count, 0 at its end, negative when it cannot be read.
using SheetSource = std::function<int(char *into, int size)>;

// The workbook's shared strings, kept as UTF-8 in one buffer: a workbook saved by a spreadsheet program may
// hold a distinct string for every time stamp, and a QString apiece would cost several times the text.
class SharedStrings
{
public:
    void append(const QString &string);
    int size() const { return m_ends.size(); }
    // The string at index, or nothing when there is none.
    bool appendTo(QByteArray &out, int index) const;

private:
    QByteArray m_text;
    QVector<int> m_ends;
};

// "B12" -> 1; -1 without letters; columns past the last a recording uses come out as maxSheetColumns.
int sheetColumnOf(const char *reference, int size);

// Columns from this one on are no recording's; their cells are ignored.
constexpr int maxSheetColumns = 64;

class SheetRows
{
public:
    SheetRows(const SharedStrings &strings, const WorkbookRowHandler &takeRow);

    // A sheet read again after the scanner gave up on it: its first rowsToSkip rows were handed over already.
    void startSheet(qint64 rowsToSkip);
    // Rows of this sheet handed over so far.
    qint64 rowsTaken() const { return m_rowsTaken; }

    void startRow();
    // column -1 when the cell gives no reference.
    void startCell(int column, bool sharedString);
    // A v or t element: the text of a cell.
    void startValue() { m_inValue = true; }
    void endValue() { m_inValue = false; }
    bool takesText() const { return m_inValue && m_inCell; }
    // UTF-8 text of the current cell, as it comes.
    void text(const char *data, int size) { (m_sharedString ? m_index : m_line).append(data, size); }
    void endCell();
    void endRow();

private:
    const SharedStrings &m_strings;
    const WorkbookRowHandler &m_takeRow;
    QByteArray m_line;
    // The text of a shared-string cell: its index into the shared strings.
    QByteArray m_index;
    qint64 m_rowsToSkip = 0;
    qint64 m_rowsTaken = 0;
    // Where a cell without a reference goes.
    int m_nextColumn = 0;
    int m_tabs = 0;
    bool m_anyCell = false;
    // Within a cell whose text belongs in the line.
    bool m_inCell = false;
    bool m_sharedString = false;
    bool m_inValue = false;
};

// Reads a sheet's XML from source with QXmlStreamReader into rows. False when it is not well-formed, with
// QXmlStreamReader's reason in error, or when source fails.
bool readSheetXml(const SheetSource &source, SheetRows &rows, QString *error);
