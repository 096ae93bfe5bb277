/*
 * Streams the rows of an XLSX archive through minizip. The root relationships name the workbook
 * part, the workbook's relationships and sheet list give the worksheets in order, the shared
 * strings are read into one table, and each sheet is inflated in pieces into SheetScanner, falling
 * back to readSheetXml from where the scanner gave up. One SheetProgress is shared by every
 * MemberStream of a read; it sums inflated sheet bytes against their sizes and latches a stop from
 * the caller's callback. Each MemberStream opens its member as the archive's current file, so the
 * code keeps only one open at a time.
 */
#include "workbook-reader.h"

#include "bounded-xml-stream.h"
#include "sheet-rows.h"
#include "sheet-scanner.h"

#include <QFile>
#include <QStringList>
#include <QVector>

#include <unzip.h>

#include <memory>

namespace {

const QLatin1String relationshipsNamespace("http://schemas.openxmlformats.org/officeDocument/2006/relationships");

struct ZipCloser
{
    // Lets the unique_ptr close the archive on every return of readWorkbookRows.
    void operator()(void *zip) const { unzClose(zip); }
};
using Zip = std::unique_ptr<void, ZipCloser>;

// A read's progress over the sheets' inflated bytes, told to the caller's ReadProgress, and whether it stopped
// the read. A sheet read again after the scanner gave up counts once.
class SheetProgress
{
public:
    explicit SheetProgress(const ReadProgress &report) : report(report) {}

    void setTotal(qint64 bytes) { total = bytes; }
    void startSheet()
    {
        // A finished sheet counts into done only when the next one starts, and by its largest
        // pass. Example: a scanner pass of 300 bytes followed by a full pass of 1000 adds 1000,
        // not 1300.
        done += sheetMost;
        sheetMost = 0;
        sheetRead = 0;
    }
    // Resets only sheetRead, so a second pass adds nothing until it passes what the first pass
    // reached.
    void startPass() { sheetRead = 0; }
    // False when the read is to stop; counted bytes are the sheets'.
    bool advance(qint64 bytes, bool counted)
    {
        if (counted) {
            sheetRead += bytes;
            sheetMost = qMax(sheetMost, sheetRead);
        }
        // Reads of the small parts pass counted as false but still call report, with done
        // unchanged, so a stop is seen there too. Once stopped, report is not called again and
        // every later read fails.
        stopped = stopped || (report && !report(done + sheetMost, total));
        return !stopped;
    }
    bool wasStopped() const { return stopped; }

private:
    // A reference: the ReadProgress given to readWorkbookRows must outlive this object, as it does
    // there, where both live in one call.
    const ReadProgress &report;
    qint64 total = 0;
    qint64 done = 0;
    qint64 sheetMost = 0;
    qint64 sheetRead = 0;
    bool stopped = false;
};

// One member of the archive, inflated in pieces as a reader asks for more.
class MemberStream
{
public:
    MemberStream(unzFile zip, const QString &name, SheetProgress *progress, bool isSheet = false)
        : zip(zip), progress(progress), isSheet(isSheet)
    {
        // With 1, member names are compared case-sensitively; a missing member leaves the stream
        // closed, and callers take that as absent.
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

    // Inflates at most size bytes into into: the count, 0 at the member's end, negative when it is damaged or
    // the read was stopped.
    int read(char *into, int size)
    {
        // A negative count marks the member damaged; a stop from progress returns -1 without
        // setting readError, which readSheet relies on to tell a cancel from damage.
        const int count = unzReadCurrentFile(zip, into, unsigned(size));
        if (count < 0)
            readError = true;
        else if (progress && !progress->advance(count, isSheet))
            return -1;
        return count;
    }
    SheetSource source()
    {
        // The lambda captures this, so the stream must outlive every reader that is handed this
        // source; copying is deleted for the same reason.
        return [this](char *into, int size) { return read(into, size); };
    }

    // The member as XML, for the workbook's small parts.
    QXmlStreamReader &xml() { return xmlStream().xml(); }
    QXmlStreamReader::TokenType next() { return xmlStream().next(); }
    bool tooLarge() { return xmlStream().tooLarge(); }

private:
    BoundedXmlStream &xmlStream()
    {
        // Made on first use, so a member read through source() alone never builds an XML reader.
        if (!stream)
            stream = std::make_unique<BoundedXmlStream>(source());
        return *stream;
    }

    unzFile zip;
    SheetProgress *progress;
    bool isSheet;
    bool opened = false;
    bool readError = false;
    std::unique_ptr<BoundedXmlStream> stream;
};

// Member names inside the archive are relative to the part that names them, or absolute with a "/".
QString resolvedTarget(const QString &base, const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return target.mid(1);
    // The base's last part is its file name, dropped so the target resolves against its folder.
    // For the root's empty base nothing remains, and "xl/workbook.xml" stays as it is; from base
    // "xl/workbook.xml", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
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

QVector<Relationship> readRelationships(unzFile zip, const QString &part, SheetProgress *progress)
{
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    // Example: part "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty part of
    // the package root gives "_rels/.rels".
    const QString relsName =
        part.left(slash + 1) + QLatin1String("_rels/") + part.mid(slash + 1) + QLatin1String(".rels");
    QVector<Relationship> relationships;
    MemberStream stream(zip, relsName, progress);
    if (!stream.isOpen())
        return relationships;
    QXmlStreamReader &xml = stream.xml();
    while (!xml.atEnd()) {
        if (stream.next() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("Relationship")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString type = attributes.value(QLatin1String("Type")).toString();
            // Only the last segment of the type URI is kept, so lookups compare short names such
            // as "worksheet", "sharedStrings" or "officeDocument".
            relationships.append({attributes.value(QLatin1String("Id")).toString(),
                                  type.mid(type.lastIndexOf(QLatin1Char('/')) + 1),
                                  resolvedTarget(part, attributes.value(QLatin1String("Target")).toString())});
        }
    }
    return relationships;
}

QString targetOfType(const QVector<Relationship> &relationships, const QString &type)
{
    // The first relationship of the type wins; empty when there is none.
    for (const Relationship &relationship : relationships) {
        if (relationship.type == type)
            return relationship.target;
    }
    return QString();
}

// The worksheets in the order the workbook lists them.
QStringList sheetParts(unzFile zip, const QString &workbookPart, const QVector<Relationship> &relationships,
                       SheetProgress *progress)
{
    QStringList sheets;
    MemberStream stream(zip, workbookPart, progress);
    if (!stream.isOpen())
        return sheets;
    QXmlStreamReader &xml = stream.xml();
    while (!xml.atEnd()) {
        if (stream.next() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("sheet"))
            continue;
        // A sheet is linked by its id attribute in the relationships namespace; an id that matches
        // no worksheet relationship adds nothing, so other sheet kinds and dangling ids are left
        // out.
        const QStringRef id = xml.attributes().value(relationshipsNamespace, QLatin1String("id"));
        for (const Relationship &relationship : relationships) {
            if (relationship.id == id && relationship.type == QLatin1String("worksheet"))
                sheets.append(relationship.target);
        }
    }
    return sheets;
}

QString tooLargeText(const QString &part)
{
    // Shifting by 20 turns the byte limit into MiB for the message.
    return QStringLiteral("%1: an element is larger than %2 MiB").arg(part).arg(maxSheetElementBytes >> 20);
}

// Workbooks saved by spreadsheet programs keep their texts in one table that cells refer to by index. Fails
// when a string is larger than a sheet's element may be.
Status readSharedStrings(unzFile zip, const QString &part, SheetProgress *progress, SharedStrings *strings)
{
    if (part.isEmpty())
        return Status();
    MemberStream stream(zip, part, progress);
    if (!stream.isOpen())
        return Status();
    QXmlStreamReader &xml = stream.xml();
    QString text;
    bool inText = false;
    while (!xml.atEnd()) {
        switch (stream.next()) {
        case QXmlStreamReader::StartElement:
            // A new si starts a fresh string, and every t inside it is appended, so the runs of
            // rich text join into one string.
            if (xml.name() == QLatin1String("si"))
                text.clear();
            // Any start element other than t clears inText, and so does every end element.
            inText = xml.name() == QLatin1String("t");
            break;
        case QXmlStreamReader::Characters:
            if (inText)
                text += xml.text();
            // Checked on each text piece, so an oversized string fails as soon as it grows past
            // the limit rather than at its end.
            if (text.size() > maxSheetElementBytes)
                return Status::invalid(tooLargeText(part));
            break;
        case QXmlStreamReader::EndElement:
            // Strings are appended in document order, so a string's position in the table is the
            // index cells use.
            if (xml.name() == QLatin1String("si"))
                strings->append(text);
            inText = false;
            break;
        default:
            break;
        }
    }
    if (stream.tooLarge())
        return Status::invalid(tooLargeText(part));
    return Status();
}

// The rows a sheet says it spans, from its dimension ("A1:C1048576"); 0 when it does not say.
qint64 dimensionRows(unzFile zip, const QString &sheet, SheetProgress *progress)
{
    MemberStream stream(zip, sheet, progress);
    if (!stream.isOpen())
        return 0;
    QXmlStreamReader &xml = stream.xml();
    while (!xml.atEnd()) {
        if (stream.next() != QXmlStreamReader::StartElement)
            continue;
        // A dimension comes before sheetData; reaching sheetData first means the sheet gives none,
        // and the rows are never inflated.
        if (xml.name() == QLatin1String("sheetData"))
            return 0;
        if (xml.name() == QLatin1String("dimension")) {
            const QStringRef reference = xml.attributes().value(QLatin1String("ref"));
            const int colon = reference.indexOf(QLatin1Char(':'));
            const QStringRef first = colon < 0 ? reference : reference.left(colon);
            const QStringRef last = colon < 0 ? reference : reference.mid(colon + 1);
            // Skips the column letters and reads the digits that follow.
            const auto rowOf = [](const QStringRef &cell) {
                int digits = 0;
                while (digits < cell.size() && !cell.at(digits).isDigit())
                    ++digits;
                return cell.mid(digits).toLongLong();
            };
            // Example: "A1:C1048576" gives 1048576 - 1 + 1 = 1048576 rows, and a single cell "B7"
            // gives 1. qMax turns a reversed range such as "A5:A1" into 0 rather than -3.
            return qMax<qint64>(0, rowOf(last) - rowOf(first) + 1);
        }
    }
    return 0;
}

qint64 memberSize(unzFile zip, const QString &name)
{
    unz_file_info64 info;
    if (unzLocateFile(zip, name.toUtf8().constData(), 1) != UNZ_OK ||
        unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return 0;
    // The uncompressed size from the archive's directory; 0 for a missing member.
    return qint64(info.uncompressed_size);
}

// A sheet through the scanner, and what it does not take through QXmlStreamReader from where it stopped. A read
// that progress stopped fails Cancelled, without a text: the caller words it.
Status readSheet(unzFile zip, const QString &sheet, SheetRows &rows, SheetScanner &scanner, SheetProgress &progress)
{
    rows.startSheet(0);
    progress.startSheet();
    SheetEnd end = SheetEnd::SourceFailed;
    bool damaged = false;
    // QXmlStreamReader's reason for a sheet it found malformed.
    QString xmlError;
    {
        // Scoped so that this stream closes before the second pass reopens the same member.
        MemberStream stream(zip, sheet, &progress, true);
        if (!stream.isOpen())
            return Status::invalid(QStringLiteral("no worksheet %1").arg(sheet));
        end = scanner.scan(stream.source());
        damaged = stream.failed();
    }
    // Rows of the sheet handed over before the scanner gave up, which QXmlStreamReader skips.
    const qint64 scanned = rows.rowsTaken();
    const bool readAgain = end == SheetEnd::NotTaken;
    if (readAgain) {
        // The member is read again from its start; progress keeps the first pass's bytes as the
        // sheet's most, so they are not counted twice.
        rows.startSheet(scanned);
        progress.startPass();
        MemberStream stream(zip, sheet, &progress, true);
        end = stream.isOpen() ? readSheetXml(stream.source(), rows, &xmlError) : SheetEnd::SourceFailed;
        // A member that cannot be reopened counts as damaged, so the failure below says so rather
        // than cancelled.
        damaged = stream.failed() || !stream.isOpen();
    }
    // Example: if the scanner handed over 120 rows and rowsTaken gives 30 after the second pass,
    // the too-large message names row 150.
    const qint64 rowsRead = readAgain ? scanned + rows.rowsTaken() : scanned;
    switch (end) {
    case SheetEnd::Read:
        break;
    case SheetEnd::ElementTooLarge:
        return Status::invalid(rowsRead == 0
                                   ? QStringLiteral("%1: an element before the first row is larger than %2 MiB")
                                         .arg(sheet)
                                         .arg(maxSheetElementBytes >> 20)
                                   : QStringLiteral("%1: an element after row %2 is larger than %3 MiB")
                                         .arg(sheet)
                                         .arg(rowsRead)
                                         .arg(maxSheetElementBytes >> 20));
    case SheetEnd::SourceFailed:
        // A source failure is a cancel only when progress stopped the read and the member itself
        // read cleanly; otherwise the sheet is reported damaged.
        if (damaged || !progress.wasStopped())
            return Status::invalid(QStringLiteral("%1 is damaged").arg(sheet));
        // No text: readWorkbookRows replaces this failure with its own stopped message.
        return Status::cancelled(QString());
    case SheetEnd::Malformed:
        return Status::invalid(QStringLiteral("%1: %2").arg(sheet, xmlError));
    case SheetEnd::NotTaken:
        return Status::invalid(QString());
    }
    return Status();
}

} // namespace

Status readWorkbookRows(const QString &path, const std::function<void(qint64 rows)> &reserveRows,
                        const WorkbookRowHandler &takeRow, const ReadProgress &report)
{
    // The probe only gives a system failure with the system's reason; any open failure of the
    // archive after it reads as not a workbook.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return Status::system(QStringLiteral("Cannot open %1: %2").arg(path, probe.errorString()));
    probe.close();
    const auto notAWorkbook = [&path] {
        return Status::invalid(QStringLiteral("Cannot read %1: not a workbook").arg(path));
    };
    const Zip zip(unzOpen64(QFile::encodeName(path).constData()));
    if (!zip)
        return notAWorkbook();
    SheetProgress progress(report);
    const auto stopped = [&path] { return Status::cancelled(QStringLiteral("Reading %1 was stopped").arg(path)); };
    // The root relationships name the workbook part; a package without them falls back to the
    // usual xl/workbook.xml.
    QString workbookPart =
        targetOfType(readRelationships(zip.get(), QString(), &progress), QStringLiteral("officeDocument"));
    if (workbookPart.isEmpty())
        workbookPart = QStringLiteral("xl/workbook.xml");
    const QVector<Relationship> relationships = readRelationships(zip.get(), workbookPart, &progress);
    const QStringList sheets = sheetParts(zip.get(), workbookPart, relationships, &progress);
    // Checked before the empty sheet list, so a read stopped during these small parts is not
    // reported as a bad file.
    if (progress.wasStopped())
        return stopped();
    if (sheets.isEmpty())
        return notAWorkbook();
    // The total is the sheets' uncompressed bytes, the same bytes advance counts, so done reaches
    // the total at the end of the last sheet when the directory's sizes are right.
    qint64 total = 0;
    for (const QString &sheet : sheets)
        total += memberSize(zip.get(), sheet);
    progress.setTotal(total);
    SharedStrings strings;
    // Read before any row, as cells refer to the strings by index; with no sharedStrings
    // relationship the part name is empty and the table stays empty.
    const Status stringsRead =
        readSharedStrings(zip.get(), targetOfType(relationships, QStringLiteral("sharedStrings")), &progress, &strings);
    if (!stringsRead)
        return Status::invalid(QStringLiteral("Cannot read %1: %2").arg(path, stringsRead.text()));
    if (progress.wasStopped())
        return stopped();
    // Each sheet's head is inflated here a second time to find its dimension, so this is done only
    // when the caller asked to reserve.
    if (reserveRows) {
        qint64 rows = 0;
        for (const QString &sheet : sheets)
            rows += dimensionRows(zip.get(), sheet, &progress);
        if (progress.wasStopped())
            return stopped();
        reserveRows(rows);
    }
    // One SheetRows and one SheetScanner serve every sheet in turn.
    SheetRows rows(strings, takeRow);
    SheetScanner scanner(rows);
    for (const QString &sheet : sheets) {
        const Status sheetRead = readSheet(zip.get(), sheet, rows, scanner, progress);
        // A failure that came from a stop gets the stopped message with the path; any other keeps
        // the sheet's text after the path.
        if (!sheetRead)
            return progress.wasStopped()
                       ? stopped()
                       : Status::invalid(QStringLiteral("Cannot read %1: %2").arg(path, sheetRead.text()));
    }
    return Status();
}
