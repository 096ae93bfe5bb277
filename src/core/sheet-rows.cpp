#include "sheet-rows.h"

#include "bounded-xml-stream.h"

namespace {

// Reserved, so that emptying them for the next row or cell keeps their memory.
constexpr int lineCapacity = 256;
constexpr int indexCapacity = 16;

// UTF-16 text as the UTF-8 of a row's line, with a shortcut for the ASCII that recordings hold.
void appendText(SheetRows &rows, const QStringRef &text)
{
    char ascii[256];
    if (text.size() <= int(sizeof ascii)) {
        int size = 0;
        for (const QChar c : text) {
            if (c.unicode() >= 0x80)
                break;
            ascii[size++] = char(c.unicode());
        }
        if (size == text.size()) {
            rows.text(ascii, size);
            return;
        }
    }
    const QByteArray utf8 = text.toUtf8();
    rows.text(utf8.constData(), utf8.size());
}

// Element names of a sheet, told apart by their length and first letter: a million-row sheet has some twenty
// million tags, and comparing each whole against every name would cost more than anything else done here.
bool isName(const QStringRef &name, char first)
{
    return name.size() == 1 && name.at(0) == QLatin1Char(first);
}

bool isRow(const QStringRef &name)
{
    return name.size() == 3 && name == QLatin1String("row");
}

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

SheetRows::SheetRows(const SharedStrings &strings, const WorkbookRowHandler &takeRow, int maxElementBytes)
    : m_strings(strings), m_takeRow(takeRow), m_maxElementBytes(maxElementBytes)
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
        m_overflowed = m_overflowed || m_line.size() > m_maxElementBytes;
    }
    m_inCell = false;
}

void SheetRows::endRow()
{
    if (m_overflowed)
        return;
    if (m_rowsToSkip > 0) {
        --m_rowsToSkip;
        return;
    }
    ++m_rowsTaken;
    m_takeRow(m_line);
}

// A sheet through QXmlStreamReader: for what the scanner does not take, and for the error a damaged sheet
// ends in.
SheetEnd readSheetXml(const SheetSource &source, SheetRows &rows, QString *error)
{
    BoundedXmlStream stream(source, rows.maxElementBytes());
    QXmlStreamReader &xml = stream.xml();
    while (!xml.atEnd() && !rows.overflowed()) {
        switch (stream.next()) {
        case QXmlStreamReader::StartElement: {
            const QStringRef name = xml.name();
            if (isName(name, 'c')) {
                int column = -1;
                bool sharedString = false;
                for (const QXmlStreamAttribute &attribute : xml.attributes()) {
                    const QStringRef attributeName = attribute.qualifiedName();
                    if (isName(attributeName, 'r')) {
                        const QByteArray reference = attribute.value().toLatin1();
                        column = sheetColumnOf(reference.constData(), reference.size());
                    } else if (isName(attributeName, 't')) {
                        sharedString = attribute.value() == QLatin1String("s");
                    }
                }
                rows.startCell(column, sharedString);
            } else if (isName(name, 'v') || isName(name, 't')) {
                rows.startValue();
            } else if (isRow(name)) {
                rows.startRow();
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (rows.takesText())
                appendText(rows, xml.text());
            break;
        case QXmlStreamReader::EndElement: {
            const QStringRef name = xml.name();
            if (isName(name, 'v') || isName(name, 't'))
                rows.endValue();
            else if (isName(name, 'c'))
                rows.endCell();
            else if (isRow(name))
                rows.endRow();
            break;
        }
        default:
            break;
        }
    }
    if (stream.sourceFailed())
        return SheetEnd::SourceFailed;
    if (stream.tooLarge() || rows.overflowed())
        return SheetEnd::ElementTooLarge;
    if (xml.hasError()) {
        *error = xml.errorString();
        return SheetEnd::Malformed;
    }
    return SheetEnd::Read;
}
