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

// How the read of a sheet ended.
enum class SheetEnd {
    Read,
    // The scanner does not take what follows (another encoding, a document type, damage): for QXmlStreamReader.
    NotTaken,
    // Not well-formed XML, as QXmlStreamReader found.
    Malformed,
    // The source failed (damage in the archive) or was stopped.
    SourceFailed,
    // An element or a row longer than the limit.
    ElementTooLarge,
};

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
    SheetRows(const SharedStrings &strings, const WorkbookRowHandler &takeRow,
              int maxElementBytes = maxSheetElementBytes);

    int maxElementBytes() const { return m_maxElementBytes; }
    // A row's line grew beyond the limit; no row is handed over from then on.
    bool overflowed() const { return m_overflowed; }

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
    void text(const char *data, int size)
    {
        QByteArray &into = m_sharedString ? m_index : m_line;
        if (size > m_maxElementBytes - into.size())
            m_overflowed = true;
        else
            into.append(data, size);
    }
    void endCell();
    void endRow();

private:
    const SharedStrings &m_strings;
    const WorkbookRowHandler &m_takeRow;
    QByteArray m_line;
    // The text of a shared-string cell: its index into the shared strings.
    QByteArray m_index;
    int m_maxElementBytes;
    bool m_overflowed = false;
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

// Reads a sheet's XML from source with QXmlStreamReader into rows: Read, or how it ended (Malformed with
// QXmlStreamReader's reason in error).
SheetEnd readSheetXml(const SheetSource &source, SheetRows &rows, QString *error);
