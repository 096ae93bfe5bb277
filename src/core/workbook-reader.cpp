#include "workbook-reader.h"

#include "sheet-rows.h"
#include "sheet-scanner.h"

#include <QFile>
#include <QStringList>
#include <QVector>
#include <QXmlStreamReader>

#include <unzip.h>

#include <memory>

namespace {

// Inflated at a time for QXmlStreamReader: large enough for few calls into the archive, small beside a workbook.
constexpr int chunkSize = 256 * 1024;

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

    // Inflates at most size bytes into into: the count, 0 at the member's end, negative when it is damaged.
    int read(char *into, int size)
    {
        const int count = unzReadCurrentFile(zip, into, unsigned(size));
        if (count < 0)
            readError = true;
        return count;
    }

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
        const int count = read(buffer.data(), buffer.size());
        if (count <= 0) {
            atEnd = true;
            return false;
        }
        buffer.resize(count);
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
SharedStrings sharedStrings(unzFile zip, const QString &part)
{
    SharedStrings strings;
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

// A sheet through the scanner, and what it does not take through QXmlStreamReader from where it stopped.
bool readSheet(unzFile zip, const QString &sheet, SheetRows &rows, SheetScanner &scanner, QString *error)
{
    rows.startSheet(0);
    {
        MemberStream stream(zip, sheet);
        if (!stream.isOpen()) {
            *error = QStringLiteral("no worksheet %1").arg(sheet);
            return false;
        }
        if (scanner.scan([&stream](char *into, int size) { return stream.read(into, size); }))
            return true;
    }
    rows.startSheet(rows.rowsTaken());
    MemberStream stream(zip, sheet);
    if (stream.isOpen() &&
        readSheetXml([&stream](char *into, int size) { return stream.read(into, size); }, rows, error))
        return true;
    *error = stream.failed() || !stream.isOpen() ? QStringLiteral("%1 is damaged").arg(sheet)
                                                 : QStringLiteral("%1: %2").arg(sheet, *error);
    return false;
}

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
    const SharedStrings strings =
        sharedStrings(zip.get(), targetOfType(relationships, QStringLiteral("sharedStrings")));
    if (reserveRows) {
        qint64 rows = 0;
        for (const QString &sheet : sheets)
            rows += dimensionRows(zip.get(), sheet);
        reserveRows(rows);
    }
    SheetRows rows(strings, takeRow);
    SheetScanner scanner(rows);
    for (const QString &sheet : sheets) {
        QString error;
        if (!readSheet(zip.get(), sheet, rows, scanner, &error)) {
            *errorString = QStringLiteral("Cannot read %1: %2").arg(path, error);
            return false;
        }
    }
    return true;
}
