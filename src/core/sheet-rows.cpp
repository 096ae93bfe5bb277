#include "sheet-rows.h"

namespace {

// Reserved, so that emptying them for the next row or cell keeps their memory.
constexpr int lineCapacity = 256;
constexpr int indexCapacity = 16;

} // namespace

void SharedStrings::append(const QString &string)
{
    m_text += string.toUtf8();
    m_ends.append(m_text.size());
}

bool SharedStrings::appendTo(QByteArray &out, int index) const
{
    if (index < 0 || index >= m_ends.size())
        return false;
    const int start = index == 0 ? 0 : m_ends.at(index - 1);
    out.append(m_text.constData() + start, m_ends.at(index) - start);
    return true;
}

int sheetColumnOf(const char *reference, int size)
{
    int column = 0;
    int letters = 0;
    for (int i = 0; i < size; ++i) {
        const char c = reference[i];
        if (c < 'A' || c > 'Z')
            break;
        column = column * 26 + (c - 'A' + 1);
        if (++letters > 3)
            return maxSheetColumns;
    }
    return letters ? column - 1 : -1;
}

SheetRows::SheetRows(const SharedStrings &strings, const WorkbookRowHandler &takeRow)
    : m_strings(strings), m_takeRow(takeRow)
{
    m_line.reserve(lineCapacity);
    m_index.reserve(indexCapacity);
}

void SheetRows::startSheet(qint64 rowsToSkip)
{
    m_rowsToSkip = rowsToSkip;
    m_rowsTaken = 0;
    m_inCell = false;
    m_inValue = false;
    startRow();
}

void SheetRows::startRow()
{
    m_line.resize(0);
    m_nextColumn = 0;
    m_tabs = 0;
    m_anyCell = false;
}

void SheetRows::startCell(int column, bool sharedString)
{
    m_sharedString = sharedString;
    if (column < 0)
        column = m_nextColumn;
    // A cell's column is the number of TABs before its text; cells out of order are damage.
    m_inCell = column >= m_tabs && !(column == m_tabs && m_anyCell) && column < maxSheetColumns;
    if (!m_inCell)
        return;
    m_line.append(column - m_tabs, '\t');
    m_tabs = column;
    m_anyCell = true;
    m_nextColumn = column + 1;
    m_index.resize(0);
}

void SheetRows::endCell()
{
    if (m_inCell && m_sharedString) {
        bool ok = false;
        const int at = m_index.toInt(&ok);
        if (ok)
            m_strings.appendTo(m_line, at);
    }
    m_inCell = false;
}

void SheetRows::endRow()
{
    if (m_rowsToSkip > 0) {
        --m_rowsToSkip;
        return;
    }
    ++m_rowsTaken;
    m_takeRow(m_line);
}
