#include "workbook-reader.h"

#include <QFile>
#include <QStringList>
#include <QVector>
#include <QXmlStreamReader>

#include <unzip.h>

#include <memory>

namespace {

// Inflated at a time: large enough for few calls into the archive, small beside a workbook.
constexpr int chunkSize = 256 * 1024;
// Columns beyond this are no recording's; their cells are ignored.
constexpr int maxColumns = 64;

const QLatin1String relationshipsNamespace("http://schemas.openxmlformats.org/officeDocument/2006/relationships");

struct ZipCloser
{
    void operator()(void *zip) const { unzClose(zip); }
};
using Zip = std::unique_ptr<void, ZipCloser>;

// One member of the archive, handed to a QXmlStreamReader in pieces as the reader asks for more.
class MemberStream
{
public:
    MemberStream(unzFile zip, const QString &name) : zip(zip)
    {
        opened = unzLocateFile(zip, name.toUtf8().constData(), 1) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK;
    }
    ~MemberStream()
    {
        if (opened)
            unzCloseCurrentFile(zip);
    }
    MemberStream(const MemberStream &) = delete;
    MemberStream &operator=(const MemberStream &) = delete;

    bool isOpen() const { return opened; }
    bool failed() const { return readError; }

    // The next token; with the whole member fed and still no token the reader stays at its end or error.
    QXmlStreamReader::TokenType next(QXmlStreamReader &xml)
    {
        for (;;) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token != QXmlStreamReader::Invalid || xml.error() != QXmlStreamReader::PrematureEndOfDocumentError ||
                atEnd)
                return token;
            if (!feed(xml))
                return token;
        }
    }

private:
    bool feed(QXmlStreamReader &xml)
    {
        buffer.resize(chunkSize);
        const int read = unzReadCurrentFile(zip, buffer.data(), unsigned(buffer.size()));
        if (read < 0)
            readError = true;
        if (read <= 0) {
            atEnd = true;
            return false;
        }
        buffer.resize(read);
        xml.addData(buffer);
        return true;
    }

    unzFile zip;
    bool opened = false;
    bool atEnd = false;
    bool readError = false;
    QByteArray buffer;
};

// Member names inside the archive are relative to the part that names them, or absolute with a "/".
QString resolvedTarget(const QString &base, const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return target.mid(1);
    QStringList parts = base.split(QLatin1Char('/'));
    parts.removeLast();
    for (const QString &part : target.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            parts.removeLast();
        else if (part != QLatin1String("."))
            parts.append(part);
    }
    return parts.join(QLatin1Char('/'));
}

// The relationships of a part: id and type to target.
struct Relationship
{
    QString id;
    QString type;
    QString target;
};

QVector<Relationship> readRelationships(unzFile zip, const QString &part)
{
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    const QString relsName =
        part.left(slash + 1) + QLatin1String("_rels/") + part.mid(slash + 1) + QLatin1String(".rels");
    QVector<Relationship> relationships;
    MemberStream stream(zip, relsName);
    if (!stream.isOpen())
        return relationships;
    QXmlStreamReader xml;
    while (!xml.atEnd()) {
        if (stream.next(xml) == QXmlStreamReader::StartElement && xml.name() == QLatin1String("Relationship")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString type = attributes.value(QLatin1String("Type")).toString();
            relationships.append({attributes.value(QLatin1String("Id")).toString(),
                                  type.mid(type.lastIndexOf(QLatin1Char('/')) + 1),
                                  resolvedTarget(part, attributes.value(QLatin1String("Target")).toString())});
        }
    }
    return relationships;
}

QString targetOfType(const QVector<Relationship> &relationships, const QString &type)
{
    for (const Relationship &relationship : relationships) {
        if (relationship.type == type)
            return relationship.target;
    }
    return QString();
}

// The worksheets in the order the workbook lists them.
QStringList sheetParts(unzFile zip, const QString &workbookPart, const QVector<Relationship> &relationships)
{
    QStringList sheets;
    MemberStream stream(zip, workbookPart);
    if (!stream.isOpen())
        return sheets;
    QXmlStreamReader xml;
    while (!xml.atEnd()) {
        if (stream.next(xml) != QXmlStreamReader::StartElement || xml.name() != QLatin1String("sheet"))
            continue;
        const QStringRef id = xml.attributes().value(relationshipsNamespace, QLatin1String("id"));
        for (const Relationship &relationship : relationships) {
            if (relationship.id == id && relationship.type == QLatin1String("worksheet"))
                sheets.append(relationship.target);
        }
    }
    return sheets;
}

// Workbooks saved by spreadsheet programs keep their texts in one table that cells refer to by index.
QStringList sharedStrings(unzFile zip, const QString &part)
{
    QStringList strings;
    if (part.isEmpty())
        return strings;
    MemberStream stream(zip, part);
    if (!stream.isOpen())
        return strings;
    QXmlStreamReader xml;
    QString text;
    bool inText = false;
    while (!xml.atEnd()) {
        switch (stream.next(xml)) {
        case QXmlStreamReader::StartElement:
            if (xml.name() == QLatin1String("si"))
                text.clear();
            inText = xml.name() == QLatin1String("t");
            break;
        case QXmlStreamReader::Characters:
            if (inText)
                text += xml.text();
            break;
        case QXmlStreamReader::EndElement:
            if (xml.name() == QLatin1String("si"))
                strings.append(text);
            inText = false;
            break;
        default:
            break;
        }
    }
    return strings;
}

// "B12" -> 1; -1 without letters.
int columnOf(const QStringRef &reference)
{
    int column = 0;
    int letters = 0;
    for (const QChar c : reference) {
        if (c < QLatin1Char('A') || c > QLatin1Char('Z'))
            break;
        column = column * 26 + (c.unicode() - 'A' + 1);
        if (++letters > 3)
            return maxColumns;
    }
    return letters ? column - 1 : -1;
}

void appendText(QByteArray &line, const QStringRef &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            line += text.toUtf8();
            return;
        }
    }
    const int start = line.size();
    line.resize(start + text.size());
    char *out = line.data() + start;
    for (const QChar c : text)
        *out++ = char(c.unicode());
}

// The rows a sheet says it spans, from its dimension ("A1:C1048576"); 0 when it does not say.
qint64 dimensionRows(unzFile zip, const QString &sheet)
{
    MemberStream stream(zip, sheet);
    if (!stream.isOpen())
        return 0;
    QXmlStreamReader xml;
    while (!xml.atEnd()) {
        if (stream.next(xml) != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("sheetData"))
            return 0;
        if (xml.name() == QLatin1String("dimension")) {
            const QStringRef reference = xml.attributes().value(QLatin1String("ref"));
            const int colon = reference.indexOf(QLatin1Char(':'));
            const QStringRef first = colon < 0 ? reference : reference.left(colon);
            const QStringRef last = colon < 0 ? reference : reference.mid(colon + 1);
            const auto rowOf = [](const QStringRef &cell) {
                int digits = 0;
                while (digits < cell.size() && !cell.at(digits).isDigit())
                    ++digits;
                return cell.mid(digits).toLongLong();
            };
            return qMax<qint64>(0, rowOf(last) - rowOf(first) + 1);
        }
    }
    return 0;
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

class SheetReader
{
public:
    SheetReader(const QStringList &strings, const WorkbookRowHandler &takeRow) : strings(strings), takeRow(takeRow)
    {
        // Reserved, so that emptying them for the next row or cell keeps their memory.
        line.reserve(lineCapacity);
        index.reserve(indexCapacity);
    }

    bool read(unzFile zip, const QString &sheet, QString *error)
    {
        MemberStream stream(zip, sheet);
        if (!stream.isOpen()) {
            *error = QStringLiteral("no worksheet %1").arg(sheet);
            return false;
        }
        QXmlStreamReader xml;
        while (!xml.atEnd()) {
            switch (stream.next(xml)) {
            case QXmlStreamReader::StartElement:
                startElement(xml);
                break;
            case QXmlStreamReader::Characters:
                if (inValue && inCell)
                    characters(xml.text());
                break;
            case QXmlStreamReader::EndElement:
                endElement(xml.name());
                break;
            default:
                break;
            }
        }
        if (stream.failed() || xml.hasError()) {
            *error = stream.failed() ? QStringLiteral("%1 is damaged").arg(sheet)
                                     : QStringLiteral("%1: %2").arg(sheet, xml.errorString());
            return false;
        }
        return true;
    }

private:
    static constexpr int lineCapacity = 256;
    static constexpr int indexCapacity = 16;

    void startElement(const QXmlStreamReader &xml)
    {
        const QStringRef name = xml.name();
        if (isName(name, 'c')) {
            startCell(xml.attributes());
        } else if (isName(name, 'v') || isName(name, 't')) {
            inValue = true;
        } else if (isRow(name)) {
            line.resize(0);
            nextColumn = 0;
            tabs = 0;
            anyCell = false;
        }
    }

    void startCell(const QXmlStreamAttributes &attributes)
    {
        int column = -1;
        sharedString = false;
        for (const QXmlStreamAttribute &attribute : attributes) {
            const QStringRef name = attribute.qualifiedName();
            if (isName(name, 'r'))
                column = columnOf(attribute.value());
            else if (isName(name, 't'))
                sharedString = attribute.value() == QLatin1String("s");
        }
        if (column < 0)
            column = nextColumn;
        // A cell's column is the number of TABs before its text; cells out of order are damage.
        inCell = column >= tabs && !(column == tabs && anyCell) && column < maxColumns;
        if (!inCell)
            return;
        line.append(column - tabs, '\t');
        tabs = column;
        anyCell = true;
        nextColumn = column + 1;
        index.resize(0);
    }

    // A cell's text goes into the line as it comes; a shared string's index is looked up at the cell's end.
    void characters(const QStringRef &text)
    {
        if (sharedString)
            index += text;
        else
            appendText(line, text);
    }

    void endElement(const QStringRef &name)
    {
        if (isName(name, 'v') || isName(name, 't')) {
            inValue = false;
        } else if (isName(name, 'c')) {
            if (inCell && sharedString) {
                bool ok = false;
                const int at = index.toInt(&ok);
                if (ok && at >= 0 && at < strings.size())
                    appendText(line, QStringRef(&strings.at(at)));
            }
            inCell = false;
        } else if (isRow(name)) {
            takeRow(line);
        }
    }

    const QStringList &strings;
    const WorkbookRowHandler &takeRow;
    QByteArray line;
    // The text of a shared-string cell: its index into strings.
    QString index;
    // Where a cell without a reference goes.
    int nextColumn = 0;
    int tabs = 0;
    bool anyCell = false;
    // Within a cell whose text belongs in the line.
    bool inCell = false;
    bool sharedString = false;
    bool inValue = false;
};

} // namespace

bool readWorkbookRows(const QString &path, const std::function<void(qint64 rows)> &reserveRows,
                      const WorkbookRowHandler &takeRow, QString *errorString)
{
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        *errorString = QStringLiteral("Cannot open %1: %2").arg(path, probe.errorString());
        return false;
    }
    probe.close();
    const Zip zip(unzOpen64(QFile::encodeName(path).constData()));
    if (!zip) {
        *errorString = QStringLiteral("Cannot read %1: not a workbook").arg(path);
        return false;
    }
    QString workbookPart = targetOfType(readRelationships(zip.get(), QString()), QStringLiteral("officeDocument"));
    if (workbookPart.isEmpty())
        workbookPart = QStringLiteral("xl/workbook.xml");
    const QVector<Relationship> relationships = readRelationships(zip.get(), workbookPart);
    const QStringList sheets = sheetParts(zip.get(), workbookPart, relationships);
    if (sheets.isEmpty()) {
        *errorString = QStringLiteral("Cannot read %1: not a workbook").arg(path);
        return false;
    }
    const QStringList strings = sharedStrings(zip.get(), targetOfType(relationships, QStringLiteral("sharedStrings")));
    if (reserveRows) {
        qint64 rows = 0;
        for (const QString &sheet : sheets)
            rows += dimensionRows(zip.get(), sheet);
        reserveRows(rows);
    }
    SheetReader reader(strings, takeRow);
    for (const QString &sheet : sheets) {
        QString error;
        if (!reader.read(zip.get(), sheet, &error)) {
            *errorString = QStringLiteral("Cannot read %1: %2").arg(path, error);
            return false;
        }
    }
    return true;
}
