// The rows of workbooks read without their ".tmp", compared with what was written: sheets as openpyxl writes
// them and as other writers would (shared and inline strings, references, CDATA, formulas, namespace
// prefixes, another encoding, a document type), sheets the program built that span several of the reader's
// chunks and sheets, and damaged sheets, which end in the reader's error with only the rows before the damage.
// Every kind of markup cut at every byte by the pieces the sheet comes in, and elements beyond the limit of
// what one element may hold, in the scanner, in QXmlStreamReader's reading and in whole workbooks.
#include "recording-workbook.h"
#include "recording.h"
#include "sheet-rows.h"
#include "sheet-scanner.h"
#include "statuscompare.h"
#include "testfiles.h"
#include "workbook-reader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

constexpr int pythonTimeoutMs = 60000;
const char firstSheet[] = "xl/worksheets/sheet1.xml";

// Texts with what XML must escape, characters beyond ASCII and beyond the BMP; numbers in exponent form;
// empty cells amid and after a row's cells; booleans.
const char givenRows[] = R"([
    ["Timestamp", "Seconds since start", "Temperature, K"],
    ["2025-01-15 10:00:00.000", 0.0, 293.15],
    ["a < b & c > d \"q\" 'a'", 1e-05, -2.5e+20],
    ["Ünïcödé ° 温度 😀", null, 4.2],
    [null, 12345678901234.5, null, "column D"],
    [" padded ", 7.25e-08, 1.5e+300, null],
    [true, false, "two\nlines"]
])";

// Writes the rows with openpyxl, then rewrites the sheet as the variant's words say: "shared" puts the texts in
// a shared-strings table, "refs" writes every character beyond ASCII as a character reference (decimal and
// hexadecimal in turn) and the five escapable ones as entities under a declaration, "cdata" the texts as CDATA,
// "formula" a formula before every number's cached value, "prefix" every element under the prefix "x",
// "latin1" the sheet in ISO-8859-1, "doctype" a document type that declares the entity used for the degree sign.
const char writeVariantScript[] = R"py(
import json, re, sys, zipfile, openpyxl
path, variant, rows = sys.argv[1], sys.argv[2].split(), json.loads(sys.argv[3])
wb = openpyxl.Workbook()
for row in rows:
    wb.active.append(row)
wb.save(path)
with zipfile.ZipFile(path) as z:
    members = {info.filename: z.read(info.filename) for info in z.infolist()}
sheet = members['xl/worksheets/sheet1.xml'].decode('utf-8')
def column(letters):
    return sum((ord(c) - 64) * 26 ** i for i, c in enumerate(reversed(letters))) - 1
def escaped(text):
    out = []
    for i, ch in enumerate(text):
        if ch in '&<>"\'':
            out.append({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;'}[ch])
        elif ord(ch) > 127 or ch == '\n':
            out.append('&#%d;' % ord(ch) if i % 2 else '&#x%X;' % ord(ch))
        else:
            out.append(ch)
    return ''.join(out)
shared = []
def text_cell(match):
    ref, letters, number = match.group(1), match.group(2), int(match.group(3))
    text = rows[number - 1][column(letters)]
    if 'shared' in variant:
        shared.append(text)
        return '<c r="%s" t="s"><v>%d</v></c>' % (ref, len(shared) - 1)
    if 'cdata' in variant:
        return '<c r="%s" t="inlineStr"><is><t><![CDATA[%s]]></t></is></c>' % (ref, text)
    if 'refs' in variant:
        return '<c r="%s" t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>' % (ref, escaped(text))
    return match.group(0)
sheet = re.sub(r'<c r="(([A-Z]+)([0-9]+))" t="inlineStr"><is><t[^>]*>.*?</t></is></c>', text_cell, sheet,
               flags=re.S)
if 'formula' in variant:
    sheet = re.sub(r'(<c r="[A-Z]+[0-9]+" t="n">)(<v>)', r'\1<f>SUM(1,2)&amp;"&lt;"</f>\2', sheet)
if shared:
    main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
    items = ''.join('<si><t xml:space="preserve">%s</t></si>' % escaped(text) for text in shared)
    members['xl/sharedStrings.xml'] = ('<sst xmlns="%s" count="%d" uniqueCount="%d">%s</sst>'
                                       % (main, len(shared), len(shared), items)).encode('utf-8')
    rels = members['xl/_rels/workbook.xml.rels'].decode('utf-8')
    members['xl/_rels/workbook.xml.rels'] = rels.replace('</Relationships>',
        '<Relationship Id="rIdShared" Target="sharedStrings.xml" Type="http://schemas.openxmlformats.org/'
        'officeDocument/2006/relationships/sharedStrings"/></Relationships>').encode('utf-8')
if 'prefix' in variant:
    sheet = re.sub(r'<(/?)([A-Za-z])', r'<\1x:\2', sheet).replace('<x:worksheet xmlns=', '<x:worksheet xmlns:x=', 1)
if 'refs' in variant:
    sheet = '\ufeff<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n' + sheet + '\n'
if 'doctype' in variant:
    sheet = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE worksheet [<!ENTITY deg "&#176;">]>'
             + sheet.replace('&#176;', '&deg;'))
if 'latin1' in variant:
    data = ('<?xml version="1.0" encoding="ISO-8859-1"?>' + sheet).encode('latin-1', 'xmlcharrefreplace')
else:
    data = sheet.encode('utf-8')
members['xl/worksheets/sheet1.xml'] = data
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, content in members.items():
        z.writestr(name, content)
print(json.dumps({'xml': (data + members.get('xl/sharedStrings.xml', b'')).decode('latin-1')}))
)py";

// A workbook's first sheet truncated and, apart from that, one byte replaced by "<" or "&", at `count` points
// spread over it, each in a workbook of its own in the folder; and where in the sheet each row and the root
// element end.
const char damageScript[] = R"py(
import json, re, sys, zipfile
source, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(source) as z:
    members = [(info.filename, z.read(info.filename)) for info in z.infolist()]
name = 'xl/worksheets/sheet1.xml'
sheet = dict(members)[name]
cases = []
for i in range(count):
    at = i * (len(sheet) - 1) // (count - 1)
    damaged = {'truncated': sheet[:at]}
    for byte in (b'<', b'&'):
        if sheet[at:at + 1] != byte:
            damaged['%s replaced' % byte.decode()] = sheet[:at] + byte + sheet[at + 1:]
    for kind, data in damaged.items():
        path = '%s/%d-%d.xlsx' % (folder, at, len(cases))
        with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as out:
            for member, content in members:
                out.writestr(member, data if member == name else content)
        cases.append({'path': path, 'kind': kind, 'at': at})
print(json.dumps({'rowEnds': [m.end() for m in re.finditer(rb'</row>', sheet)],
                  'rootEnd': sheet.rindex(b'>') + 1, 'cases': cases}))
)py";

struct ReadRows
{
    bool read = false;
    QString error;
    QList<QByteArray> lines;
};

ReadRows readRows(const QString &path)
{
    ReadRows result;
    const Status read =
        readWorkbookRows(path, nullptr, [&result](const QByteArray &line) { result.lines.append(line); });
    result.read = read.isOk();
    result.error = read.text();
    return result;
}

// A line read against the fields written: numbers by value (a workbook stores "0.500" as 0.5), the rest as
// text. An empty message when they agree.
QString lineDiffers(const QByteArray &line, const QStringList &expected)
{
    const QList<QByteArray> fields = line.split('\t');
    bool same = fields.size() == expected.size();
    for (int i = 0; same && i < fields.size(); ++i) {
        bool readNumber = false;
        bool writtenNumber = false;
        const double read = fields.at(i).toDouble(&readNumber);
        const double written = expected.at(i).toDouble(&writtenNumber);
        same = readNumber && writtenNumber ? read == written : QString::fromUtf8(fields.at(i)) == expected.at(i);
    }
    return same ? QString()
                : QStringLiteral("read \"%1\", written \"%2\"")
                      .arg(QString::fromUtf8(line), expected.join(QLatin1Char('\t')));
}

// The rows given to openpyxl as the fields a line holds: no trailing empty cells, booleans as 1 and 0.
QList<QStringList> givenFields()
{
    QList<QStringList> rows;
    for (const QJsonValue row : QJsonDocument::fromJson(givenRows).array()) {
        QStringList fields;
        for (const QJsonValue cell : row.toArray()) {
            if (cell.isBool())
                fields << QString::number(int(cell.toBool()));
            else if (cell.isDouble())
                fields << QString::number(cell.toDouble(), 'g', 17);
            else
                fields << cell.toString();
        }
        while (!fields.isEmpty() && fields.last().isEmpty())
            fields.removeLast();
        rows << fields;
    }
    return rows;
}

// Lines of a ".tmp" with time stamps that differ from line to line, and now and then a first field with what a
// workbook must escape or encode.
QList<QStringList> writeTmpLines(const QString &tmpName, int count)
{
    QList<QStringList> lines;
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        const QString stamp = i % 500 == 7 ? QStringLiteral("<&> \"ü\" 'line' %1").arg(i)
                                           : QStringLiteral("2025-03-01 %1:%2:%3.%4")
                                                 .arg(i / 3600 % 24, 2, 10, QLatin1Char('0'))
                                                 .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                                                 .arg(i % 60, 2, 10, QLatin1Char('0'))
                                                 .arg(i % 1000, 3, 10, QLatin1Char('0'));
        lines << QStringList{stamp, QString::number(0.25 * i, 'f', 3), QString::number(300.0 - 0.001 * i, 'f', 3)};
        bytes += lines.last().join(QLatin1Char('\t')).toUtf8() + "\r\n";
    }
    return writeFile(tmpName, bytes) ? lines : QList<QStringList>();
}

QStringList headerFields()
{
    return QString::fromUtf8(recordingHeaderLine(RecordingFormat::TabSeparated).trimmed()).split(QLatin1Char('\t'));
}

// A sheet with every kind of markup the scanner takes, each with what may confuse a search for its end: a
// comment with dashes, an instruction and attribute values with ">", both quotes, references, CDATA with "]",
// line ends in text, an empty row and a shared string.
const char everyKindSheet[] = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                              "<!-- a comment - with -dashes- -->\n"
                              "<?pi some > data?\?>\n"
                              "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                              "a='1>2' b=\"q'>\"><x:sheetData>\n"
                              "<x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>a &lt; b &amp; "
                              "&#x00FC;&#252; ]] &gt;</x:t></x:is></x:c><x:c r=\"C1\"><x:v>1.5</x:v></x:c></x:row>\n"
                              "<!---->\n"
                              "<x:row r=\"2\"><x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t><![CDATA[<cdata> ] ]] "
                              "&amp;]]></x:t></x:is></x:c><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t "
                              "xml:space=\"preserve\">line&#13;\r\ntwo\r</x:t></x:is></x:c></x:row>\n"
                              "<x:row r=\"3\"/>\n"
                              "<x:row r=\"4\"><x:c r=\"A4\" t=\"s\"><x:v>1</x:v></x:c></x:row>\n"
                              "</x:sheetData></x:worksheet>\n";

QList<QByteArray> everyKindRows()
{
    return {"a < b & \xC3\xBC\xC3\xBC ]] >\t\t1.5", "<cdata> ] ]] &amp;\tline\r\ntwo\n", "",
            "\xC2\xB0"
            "C"};
}

SharedStrings testStrings()
{
    SharedStrings strings;
    strings.append(QStringLiteral("shared"));
    strings.append(QStringLiteral("\u00b0C"));
    return strings;
}

// Hands xml over as an archive would: first `first` bytes, then pieces of at most `piece` bytes.
SheetSource piecesOf(const QByteArray &xml, int first, int piece)
{
    auto at = std::make_shared<int>(0);
    return [xml, first, piece, at](char *into, int room) {
        const int want = *at == 0 ? first : piece;
        const int count = qMin(qMin(room, want), xml.size() - *at);
        std::memcpy(into, xml.constData() + *at, size_t(count));
        *at += count;
        return count;
    };
}

// Sheet XML with a header row, then `kind` of `bytes` bytes (a cell's text, a comment, an attribute's value,
// CDATA, an instruction, or a row of many cells whose line has that many bytes), then one more row; with a
// document type in front, which leaves the sheet to QXmlStreamReader.
QByteArray sheetWithElement(const QString &kind, int bytes, bool doctype)
{
    const QByteArray body(bytes, 'y');
    QByteArray element;
    if (kind == QLatin1String("text"))
        element = "<row><c t=\"inlineStr\"><is><t>" + body + "</t></is></c></row>";
    else if (kind == QLatin1String("comment"))
        element = "<!--" + body + "-->";
    else if (kind == QLatin1String("attribute"))
        element = "<row r=\"2\" x=\"" + body + "\"/>";
    else if (kind == QLatin1String("cdata"))
        element = "<row><c t=\"inlineStr\"><is><t><![CDATA[" + body + "]]></t></is></c></row>";
    else if (kind == QLatin1String("instruction"))
        element = "<?pi " + body + "?>";
    else
        for (int column = 0; column < 20; ++column)
            element += "<c t=\"inlineStr\"><is><t>" + QByteArray(bytes / 20, 'y') + "</t></is></c>";
    if (kind == QLatin1String("cells"))
        element = "<row>" + element + "</row>";
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + (doctype ? "<!DOCTYPE worksheet>" : "") +
           "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>first</t></is></c></row>" + element +
           "<row><c t=\"inlineStr\"><is><t>last</t></is></c></row></sheetData></worksheet>";
}

// The workbook at the path, given a shared string of `size` bytes in a row after its second ("shared"), or a
// comment of as many bytes after its second row and a document type in front ("comment").
const char hugeElementScript[] = R"py(
import sys, zipfile, json
path, kind, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(path) as z:
    members = {info.filename: z.read(info.filename) for info in z.infolist()}
sheet = members['xl/worksheets/sheet1.xml'].decode('utf-8')
cut = sheet.index('</row>', sheet.index('</row>') + 1) + len('</row>')
main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
types = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
if kind == 'shared':
    members['xl/sharedStrings.xml'] = ('<sst xmlns="%s"><si><t>%s</t></si></sst>' % (main, 'z' * size)).encode()
    relationship = '<Relationship Id="rIdShared" Target="sharedStrings.xml" Type="%s/sharedStrings"/>' % types
    rels = members['xl/_rels/workbook.xml.rels'].decode('utf-8')
    members['xl/_rels/workbook.xml.rels'] = rels.replace('</Relationships>', relationship + '</Relationships>').encode()
    sheet = sheet[:cut] + '<row><c t="s"><v>0</v></c></row>' + sheet[cut:]
else:
    sheet = sheet[:cut] + '<!--' + 'z' * size + '-->' + sheet[cut:]
    sheet = sheet.replace('?>', '?><!DOCTYPE worksheet>', 1)
members['xl/worksheets/sheet1.xml'] = sheet.encode('utf-8')
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, content in members.items():
        z.writestr(name, content)
print(json.dumps({'sheet': sheet[:200]}))
)py";

} // namespace

class TestWorkbookSheets : public QObject
{
    Q_OBJECT

private slots:
    void sheetsOfOtherWriters_data();
    void sheetsOfOtherWriters();
    void sheetsLargerThanAChunk();
    void damagedSheetEndsInError();
    void markupCutAtEveryByte_data();
    void markupCutAtEveryByte();
    void elementBeyondTheLimit_data();
    void elementBeyondTheLimit();
    void workbookElementBeyondTheLimit_data();
    void workbookElementBeyondTheLimit();
};

void TestWorkbookSheets::sheetsOfOtherWriters_data()
{
    QTest::addColumn<QString>("variant");
    QTest::newRow("inline strings, as openpyxl writes them") << "";
    QTest::newRow("shared strings") << "shared";
    QTest::newRow("entities and character references, declared UTF-8") << "refs";
    QTest::newRow("CDATA, formulas with cached values") << "cdata formula";
    QTest::newRow("namespace prefix") << "prefix";
    QTest::newRow("namespace prefix, shared strings, references") << "shared refs prefix";
    QTest::newRow("another encoding") << "latin1";
    QTest::newRow("document type declaring an entity") << "doctype";
}

void TestWorkbookSheets::sheetsOfOtherWriters()
{
    QFETCH(QString, variant);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("other.xlsx"));
    const QJsonObject written =
        runPythonJson(writeVariantScript, {path, variant, QString::fromUtf8(givenRows)}, pythonTimeoutMs).object();
    QVERIFY(written.contains(QStringLiteral("xml")));
    const QString xml = written.value(QStringLiteral("xml")).toString();
    // The rewrite took: what the variant names is in the sheet or its shared strings.
    for (const auto &mark : {qMakePair(QStringLiteral("shared"), QStringLiteral("t=\"s\"")),
                             qMakePair(QStringLiteral("refs"), QStringLiteral("&#x")),
                             qMakePair(QStringLiteral("cdata"), QStringLiteral("<![CDATA[")),
                             qMakePair(QStringLiteral("formula"), QStringLiteral("<f>")),
                             qMakePair(QStringLiteral("prefix"), QStringLiteral("<x:row ")),
                             qMakePair(QStringLiteral("latin1"), QStringLiteral("ISO-8859-1")),
                             qMakePair(QStringLiteral("doctype"), QStringLiteral("&deg;"))}) {
        if (variant.contains(mark.first))
            QVERIFY2(xml.contains(mark.second), qPrintable(mark.first));
    }

    const ReadRows rows = readRows(path);
    QVERIFY2(rows.read, qPrintable(rows.error));
    const QList<QStringList> given = givenFields();
    QCOMPARE(rows.lines.size(), given.size());
    for (int i = 0; i < given.size(); ++i) {
        const QString difference = lineDiffers(rows.lines.at(i), given.at(i));
        QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("row %1: %2").arg(i + 1).arg(difference)));
    }
}

void TestWorkbookSheets::sheetsLargerThanAChunk()
{
    // Three sheets of some 600 KB of XML each: the reader takes them in pieces of a fraction of that, so elements are
    // cut at the pieces' ends.
    constexpr int readings = 9000;
    constexpr qint64 rowsPerSheet = 4000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.xlsx"));
    const QList<QStringList> lines = writeTmpLines(recordingFilePath(path), readings);
    QCOMPARE(lines.size(), readings);
    QCOMPARE(buildRecordingWorkbook(path, rowsPerSheet), WorkbookResult::Written);
    QVERIFY(QFile::remove(recordingFilePath(path)));

    qint64 reserved = -1;
    QList<QByteArray> read;
    const Status rowsRead = readWorkbookRows(
        path, [&reserved](qint64 rows) { reserved = rows; }, [&read](const QByteArray &line) { read.append(line); });
    QVERIFY2(rowsRead, qPrintable(rowsRead.text()));
    QCOMPARE(reserved, qint64(readings + 3));
    QCOMPARE(read.size(), readings + 3);
    int at = 0;
    for (int i = 0; i < read.size(); ++i) {
        const bool header = i % rowsPerSheet == 0;
        const QString difference = lineDiffers(read.at(i), header ? headerFields() : lines.at(at++));
        QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("row %1: %2").arg(i + 1).arg(difference)));
    }
}

void TestWorkbookSheets::damagedSheetEndsInError()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("whole.xlsx"));
    const QList<QStringList> lines = writeTmpLines(recordingFilePath(path), 40);
    QCOMPARE(lines.size(), 40);
    QCOMPARE(buildRecordingWorkbook(path), WorkbookResult::Written);
    const QList<QStringList> rows = QList<QStringList>{headerFields()} + lines;
    const QJsonObject damage =
        runPythonJson(damageScript, {path, dir.path(), QStringLiteral("60")}, pythonTimeoutMs).object();
    QVector<int> rowEnds;
    for (const QJsonValue end : damage.value(QStringLiteral("rowEnds")).toArray())
        rowEnds << end.toInt();
    QCOMPARE(rowEnds.size(), rows.size());
    const int rootEnd = damage.value(QStringLiteral("rootEnd")).toInt();
    const QJsonArray cases = damage.value(QStringLiteral("cases")).toArray();
    QVERIFY(cases.size() > 150);

    for (const QJsonValue value : cases) {
        const QJsonObject damaged = value.toObject();
        const QString file = damaged.value(QStringLiteral("path")).toString();
        const int at = damaged.value(QStringLiteral("at")).toInt();
        const QString where =
            QStringLiteral("%1 at byte %2: ").arg(damaged.value(QStringLiteral("kind")).toString()).arg(at);
        const ReadRows read = readRows(file);
        // Cut after the root element's end, the sheet is whole and only white space is missing.
        const bool whole =
            damaged.value(QStringLiteral("kind")).toString() == QLatin1String("truncated") && at >= rootEnd;
        QVERIFY2(read.read == whole, qPrintable(where + read.error));
        if (!whole)
            QVERIFY2(read.error.startsWith(QStringLiteral("Cannot read %1: %2").arg(file, QLatin1String(firstSheet))),
                     qPrintable(where + read.error));
        const int before = int(std::upper_bound(rowEnds.begin(), rowEnds.end(), at) - rowEnds.begin());
        QVERIFY2(read.lines.size() == before,
                 qPrintable(where + QStringLiteral("%1 rows, %2 end before").arg(read.lines.size()).arg(before)));
        for (int i = 0; i < before; ++i) {
            const QString difference = lineDiffers(read.lines.at(i), rows.at(i));
            QVERIFY2(difference.isEmpty(), qPrintable(where + difference));
        }
    }
}

void TestWorkbookSheets::markupCutAtEveryByte_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("the rest at once") << int(sizeof everyKindSheet);
    QTest::newRow("the rest in pieces of 7 bytes") << 7;
    QTest::newRow("the rest byte by byte") << 1;
}

// The sheet comes in a first piece of every length, so that every token is cut at every byte, and then in
// pieces of the row's size: the scanner takes all of it, with the rows the sheet holds.
void TestWorkbookSheets::markupCutAtEveryByte()
{
    QFETCH(int, piece);
    const QByteArray xml(everyKindSheet);
    const SharedStrings strings = testStrings();
    QList<QByteArray> lines;
    const WorkbookRowHandler take = [&lines](const QByteArray &line) { lines.append(line); };
    // QXmlStreamReader agrees with the rows expected.
    SheetRows wholeRows(strings, take);
    wholeRows.startSheet(0);
    QString error;
    QCOMPARE(readSheetXml(piecesOf(xml, xml.size(), xml.size()), wholeRows, &error), SheetEnd::Read);
    QCOMPARE(lines, everyKindRows());
    for (int first = 1; first < xml.size(); ++first) {
        lines.clear();
        SheetRows rows(strings, take);
        SheetScanner scanner(rows);
        rows.startSheet(0);
        const SheetEnd end = scanner.scan(piecesOf(xml, first, piece));
        QVERIFY2(end == SheetEnd::Read && lines == everyKindRows(),
                 qPrintable(QStringLiteral("cut after byte %1: %2 rows").arg(first).arg(lines.size())));
    }
}

void TestWorkbookSheets::elementBeyondTheLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("doctype");
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("beyond");
    for (const char *kind : {"text", "comment", "attribute", "cdata", "instruction", "cells"}) {
        for (const bool doctype : {false, true}) {
            for (const int piece : {1 << 20, 100}) {
                const QString reader = doctype ? QStringLiteral("QXmlStreamReader") : QStringLiteral("scanner");
                QTest::addRow("%s of 500 bytes, %s, pieces of %d", kind, qPrintable(reader), piece)
                    << kind << 500 << doctype << piece << false;
                QTest::addRow("%s of 3000 bytes, %s, pieces of %d", kind, qPrintable(reader), piece)
                    << kind << 3000 << doctype << piece << true;
            }
        }
    }
    // The scanner's limit holds to the byte.
    QTest::newRow("text of exactly the limit") << "text" << 1000 << false << 100 << false;
    QTest::newRow("text a byte beyond the limit") << "text" << 1001 << false << 100 << true;
    QTest::newRow("comment of exactly the limit") << "comment" << 1000 - 7 << false << 100 << false;
    QTest::newRow("comment a byte beyond the limit") << "comment" << 1001 - 7 << false << 100 << true;
}

// With a limit of 1000 bytes, an element of more ends the read with the row before it handed over and none
// after; one within it is read, in the scanner and in QXmlStreamReader, whole or cut into pieces.
void TestWorkbookSheets::elementBeyondTheLimit()
{
    QFETCH(QString, kind);
    QFETCH(int, bytes);
    QFETCH(bool, doctype);
    QFETCH(int, piece);
    QFETCH(bool, beyond);
    const QByteArray xml = sheetWithElement(kind, bytes, doctype);
    const SharedStrings strings;
    QList<QByteArray> lines;
    const WorkbookRowHandler take = [&lines](const QByteArray &line) { lines.append(line); };
    SheetRows rows(strings, take, 1000);
    rows.startSheet(0);
    SheetScanner scanner(rows);
    SheetEnd end = scanner.scan(piecesOf(xml, piece, piece));
    QCOMPARE(end == SheetEnd::NotTaken, doctype);
    if (doctype) {
        QString error;
        end = readSheetXml(piecesOf(xml, piece, piece), rows, &error);
    }
    QCOMPARE(end, beyond ? SheetEnd::ElementTooLarge : SheetEnd::Read);
    QCOMPARE(lines.value(0), QByteArray("first"));
    QCOMPARE(lines.last() == "last", !beyond);
    QCOMPARE(lines.size(), beyond                                                                     ? 1
                           : kind == QLatin1String("comment") || kind == QLatin1String("instruction") ? 2
                                                                                                      : 3);
}

void TestWorkbookSheets::workbookElementBeyondTheLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("shared string") << "shared"
                                   << "xl/sharedStrings.xml: an element is larger than 16 MiB";
    QTest::newRow("comment in a sheet with a document type")
        << "comment"
        << "xl/worksheets/sheet1.xml: an element after row 2 is larger than 16 MiB";
}

// Beyond 16 MiB, the workbook's read ends with the limit named and the rows before the element handed over.
void TestWorkbookSheets::workbookElementBeyondTheLimit()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.xlsx"));
    const QList<QStringList> lines = writeTmpLines(recordingFilePath(path), 5);
    QCOMPARE(buildRecordingWorkbook(path), WorkbookResult::Written);
    QVERIFY(QFile::remove(recordingFilePath(path)));
    const QJsonObject written =
        runPythonJson(hugeElementScript, {path, kind, QString::number(17 << 20)}, pythonTimeoutMs).object();
    QVERIFY(written.contains(QStringLiteral("sheet")));
    const ReadRows read = readRows(path);
    QVERIFY(!read.read);
    QCOMPARE(read.error, QStringLiteral("Cannot read %1: %2").arg(path, error));
    const QList<QStringList> rows = QList<QStringList>{headerFields()} + lines;
    QCOMPARE(read.lines.size(), kind == QLatin1String("shared") ? 0 : 2);
    for (int i = 0; i < read.lines.size(); ++i) {
        const QString difference = lineDiffers(read.lines.at(i), rows.at(i));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

QTEST_MAIN(TestWorkbookSheets)
#include "tst_workbook_sheets.moc"
