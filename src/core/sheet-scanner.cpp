#include "sheet-scanner.h"

#include "sheet-xml-text.h"

#include <cstring>

namespace {

// Inflated at a time: few calls into the archive, and small beside the rows read, which are all the memory
// a workbook is to take.
constexpr int chunkSize = 64 * 1024;
// A buffer grown beyond this for a long element is let go before the next sheet.
constexpr int bufferKept = 4 * chunkSize;
// Enough of the sheet's start to tell an XML declaration, after a byte order mark.
constexpr int declarationProbe = 6;
// A longer declaration is no sheet writer's; QXmlStreamReader reads it.
constexpr int maxDeclaration = 1024;
// A tag with more attributes is no sheet's; QXmlStreamReader reads it.
constexpr int maxAttributes = 16;

const char byteOrderMark[] = "\xEF\xBB\xBF";
const char commentStart[] = "<!--";
const char cdataStart[] = "<![CDATA[";

bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Names beyond ASCII are no sheet's; the XML rules for them are QXmlStreamReader's to apply.
bool isNameStart(unsigned char c)
{
    const unsigned char lower = c | 0x20;
    return (lower >= 'a' && lower <= 'z') || c == '_' || c == ':';
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

const char *skipSpace(const char *p, const char *end)
{
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

using XmlText::Content;
using XmlText::decode;
using XmlText::equals;
using XmlText::find;

} // namespace

SheetScanner::SheetScanner(SheetRows &rows) : m_rows(rows) {}

SheetEnd SheetScanner::scan(const SheetSource &source)
{
    // What a long element of the last sheet left is not kept for the next.
    if (m_buffer.size() > bufferKept)
        m_buffer = QByteArray();
    m_size = 0;
    m_position = 0;
    m_atEnd = false;
    m_started = false;
    m_rootSeen = false;
    m_unfinished.clear();
    m_openNames.resize(0);
    m_nameStarts.resize(0);
    m_prefixCounts.resize(0);
    m_prefixes.clear();
    for (;;) {
        if (!fill(source))
            return SheetEnd::SourceFailed;
        if (!m_started) {
            const Step step = startDocument();
            if (step == Step::More)
                continue;
            if (step == Step::Fails)
                return SheetEnd::NotTaken;
        }
        const char *const data = m_buffer.constData();
        const char *p = data + m_position;
        const char *const end = data + m_size;
        Step step = Step::More;
        while (p < end) {
            const char *const token = p;
            step = nextToken(p, end);
            // Tags are measured before they take effect; the rest takes none a row would show.
            if (step == Step::Done && p - token > m_rows.maxElementBytes())
                step = Step::TooLarge;
            if (step != Step::Done) {
                p = token;
                break;
            }
        }
        m_position = int(p - data);
        if (step == Step::TooLarge || m_rows.overflowed() || (step == Step::More && end - p > m_rows.maxElementBytes()))
            return SheetEnd::ElementTooLarge;
        if (step == Step::Fails)
            return SheetEnd::NotTaken;
        if (m_atEnd)
            return m_rootSeen && m_nameStarts.isEmpty() && skipSpace(p, end) == end ? SheetEnd::Read
                                                                                    : SheetEnd::NotTaken;
    }
}

// A token cut at the buffer's end is parsed again only once it is whole, so that a long one costs its length
// and not its length times the pieces it came in.
SheetScanner::Step SheetScanner::nextToken(const char *&p, const char *end)
{
    if (m_unfinished.isOpen()) {
        const char *const tokenEnd = m_unfinished.findEnd(p, end);
        if (!tokenEnd)
            return Step::More;
        m_unfinished.clear();
        // A text's end is past the "<" that ends it.
        if (tokenEnd - p - (*p == '<' ? 0 : 1) > m_rows.maxElementBytes())
            return Step::TooLarge;
        const Step step = *p == '<' ? markup(p, tokenEnd) : text(p, tokenEnd);
        // Whole, it must parse.
        return step == Step::More ? Step::Fails : step;
    }
    const char *const token = p;
    const Step step = *p == '<' ? markup(p, end) : text(p, end);
    if (step == Step::More)
        m_unfinished.begin(token, end);
    return step;
}

SheetScanner::Step SheetScanner::scanName(const char *&p, const char *end, const char **colon)
{
    *colon = nullptr;
    if (p == end)
        return Step::More;
    if (!isNameStart(*p) || *p == ':')
        return Step::Fails;
    for (++p; p < end && isNameChar(*p); ++p) {
        if (*p == ':') {
            if (*colon)
                return Step::Fails;
            *colon = p;
        }
    }
    if (p == end)
        return Step::More;
    return *colon && *colon + 1 == p ? Step::Fails : Step::Done;
}

// What is left of the buffer, a token cut at its end, moves to its front and a chunk is read behind it. The token
// stays at the front until it is whole, so none of it moves twice however many chunks it spans.
bool SheetScanner::fill(const SheetSource &source)
{
    if (m_atEnd)
        return true;
    m_size -= m_position;
    if (m_position > 0 && m_size > 0)
        std::memmove(m_buffer.data(), m_buffer.constData() + m_position, size_t(m_size));
    m_position = 0;
    if (m_buffer.size() < m_size + chunkSize)
        m_buffer.resize(m_size + chunkSize);
    const int read = source(m_buffer.data() + m_size, m_buffer.size() - m_size);
    if (read < 0)
        return false;
    if (read == 0)
        m_atEnd = true;
    m_size += read;
    return true;
}

// A byte order mark and the XML declaration, once they are whole. Only the declaration every sheet writer puts
// there is the scanner's: version 1.0 and UTF-8; anything else, damage included, is QXmlStreamReader's to read
// or report.
SheetScanner::Step SheetScanner::startDocument()
{
    const char *p = m_buffer.constData() + m_position;
    const char *const end = m_buffer.constData() + m_size;
    if (end - p < 3 + declarationProbe && !m_atEnd)
        return Step::More;
    if (end - p >= 3 && std::memcmp(p, byteOrderMark, 3) == 0)
        p += 3;
    if (end - p >= declarationProbe && std::memcmp(p, "<?xml", 5) == 0 && isSpace(p[5])) {
        const char *close = p + 5;
        while ((close = find(close, end, '?')) && (close + 1 == end || close[1] != '>'))
            ++close;
        if (!close)
            return m_atEnd || end - p > maxDeclaration ? Step::Fails : Step::More;
        const char *const names[] = {"version", "encoding", "standalone"};
        int next = 0;
        for (const char *q = p + 5;;) {
            const char *const before = q;
            q = skipSpace(q, close);
            if (q == close)
                break;
            if (q == before)
                return Step::Fails;
            const char *const name = q;
            while (q < close && isNameChar(*q))
                ++q;
            int which = next;
            while (which < 3 && !equals(name, q, names[which]))
                ++which;
            if (which == 3 || (next == 0 && which != 0))
                return Step::Fails;
            next = which + 1;
            q = skipSpace(q, close);
            if (q == close || *q != '=')
                return Step::Fails;
            q = skipSpace(q + 1, close);
            if (q == close || (*q != '"' && *q != '\''))
                return Step::Fails;
            const char *const valueEnd = find(q + 1, close, *q);
            if (!valueEnd)
                return Step::Fails;
            const QByteArray value(q + 1, int(valueEnd - q - 1));
            if ((which == 0 && value != "1.0") || (which == 1 && value.toLower() != "utf-8") ||
                (which == 2 && value != "yes" && value != "no"))
                return Step::Fails;
            q = valueEnd + 1;
        }
        if (next == 0)
            return Step::Fails;
        p = close + 2;
    }
    m_started = true;
    m_position = int(p - m_buffer.constData());
    return Step::Done;
}

SheetScanner::Step SheetScanner::markup(const char *&p, const char *end)
{
    if (end - p < 2)
        return Step::More;
    switch (p[1]) {
    case '/':
        return endTag(p, end);
    case '?':
        return instruction(p, end);
    case '!':
        return declaration(p, end);
    default:
        return startTag(p, end);
    }
}

// The tag being scanned: its attributes so far, each of which may stand once, and what a cell's say.
struct SheetScanner::Tag
{
    bool cell = false;
    int column = -1;
    bool sharedString = false;
    const char *attributeNames[maxAttributes];
    int attributeSizes[maxAttributes];
    int attributes = 0;
};

SheetScanner::Step SheetScanner::startTag(const char *&p, const char *end)
{
    if (m_rootSeen && m_nameStarts.isEmpty())
        return Step::Fails;
    const char *q = p + 1;
    const char *colon = nullptr;
    Step step = scanName(q, end, &colon);
    if (step != Step::Done)
        return step;
    const char *const name = p + 1;
    const int nameSize = int(q - name);
    const char *const local = colon ? colon + 1 : name;
    const int localSize = int(q - local);
    Tag tag;
    tag.cell = localSize == 1 && *local == 'c';
    const int prefixCount = m_prefixes.size();
    m_usedPrefixes.resize(0);
    m_declaredPrefixes.resize(0);
    if (colon)
        m_usedPrefixes.append(QByteArray(name, int(colon - name)));
    bool empty = false;
    for (;;) {
        const char *const before = q;
        q = skipSpace(q, end);
        if (q == end)
            return Step::More;
        if (*q == '>') {
            ++q;
            break;
        }
        if (*q == '/') {
            if (q + 1 == end)
                return Step::More;
            if (q[1] != '>')
                return Step::Fails;
            q += 2;
            empty = true;
            break;
        }
        // Attributes stand apart by white space.
        if (q == before)
            return Step::Fails;
        step = attribute(q, end, tag);
        if (step != Step::Done)
            return step;
    }
    if (!m_usedPrefixes.isEmpty() && !prefixesDeclared())
        return Step::Fails;
    if (q - p > m_rows.maxElementBytes())
        return Step::TooLarge;
    p = q;
    m_rootSeen = true;
    if (!empty) {
        m_nameStarts.append(m_openNames.size());
        m_openNames.append(name, nameSize);
        m_prefixCounts.append(prefixCount);
        m_prefixes += m_declaredPrefixes;
    }
    if (tag.cell) {
        m_rows.startCell(tag.column, tag.sharedString);
        if (empty)
            m_rows.endCell();
    } else {
        startElement(local, localSize, empty);
    }
    return Step::Done;
}

// One attribute at q, its value decoded; a namespace prefix it declares or uses is noted, and a cell's reference
// and type are taken.
SheetScanner::Step SheetScanner::attribute(const char *&q, const char *end, Tag &tag)
{
    const char *const attribute = q;
    const char *colon = nullptr;
    const Step step = scanName(q, end, &colon);
    if (step != Step::Done)
        return step;
    const int attributeSize = int(q - attribute);
    for (int i = 0; i < tag.attributes; ++i) {
        if (tag.attributeSizes[i] == attributeSize &&
            std::memcmp(tag.attributeNames[i], attribute, size_t(attributeSize)) == 0)
            return Step::Fails;
    }
    if (tag.attributes == maxAttributes)
        return Step::Fails;
    tag.attributeNames[tag.attributes] = attribute;
    tag.attributeSizes[tag.attributes++] = attributeSize;
    q = skipSpace(q, end);
    if (q == end)
        return Step::More;
    if (*q != '=')
        return Step::Fails;
    q = skipSpace(q + 1, end);
    if (q == end)
        return Step::More;
    const char quote = *q;
    if (quote != '"' && quote != '\'')
        return Step::Fails;
    const char *const value = q + 1;
    const char *const close = find(value, end, quote);
    if (!close)
        return Step::More;
    q = close + 1;
    m_scratch.resize(0);
    if (!decode(value, close, Content::Attribute, [this](const char *data, int size) { m_scratch.append(data, size); }))
        return Step::Fails;
    if (colon) {
        const QByteArray prefix(attribute, int(colon - attribute));
        if (prefix == "xmlns")
            m_declaredPrefixes.append(QByteArray(colon + 1, int(attribute + attributeSize - colon - 1)));
        else
            m_usedPrefixes.append(prefix);
    } else if (tag.cell && attributeSize == 1) {
        if (*attribute == 'r')
            tag.column = sheetColumnOf(m_scratch.constData(), m_scratch.size());
        else if (*attribute == 't')
            tag.sharedString = m_scratch == "s";
    }
    return Step::Done;
}

// Every prefix a tag uses is declared on the tag or on an element around it; "xml" is declared for every document.
bool SheetScanner::prefixesDeclared()
{
    for (const QByteArray &prefix : qAsConst(m_usedPrefixes)) {
        if (prefix != "xml" && !m_prefixes.contains(prefix) && !m_declaredPrefixes.contains(prefix))
            return false;
    }
    return true;
}

void SheetScanner::startElement(const char *name, int size, bool empty)
{
    if (size == 1 && (*name == 'v' || *name == 't')) {
        m_rows.startValue();
        if (empty)
            m_rows.endValue();
    } else if (size == 3 && std::memcmp(name, "row", 3) == 0) {
        m_rows.startRow();
        if (empty)
            m_rows.endRow();
    }
}

SheetScanner::Step SheetScanner::endTag(const char *&p, const char *end)
{
    const char *q = p + 2;
    const char *colon = nullptr;
    const Step step = scanName(q, end, &colon);
    if (step != Step::Done)
        return step;
    const char *const name = p + 2;
    const int nameSize = int(q - name);
    q = skipSpace(q, end);
    if (q == end)
        return Step::More;
    if (*q != '>' || m_nameStarts.isEmpty())
        return Step::Fails;
    const int openStart = m_nameStarts.last();
    if (m_openNames.size() - openStart != nameSize ||
        std::memcmp(m_openNames.constData() + openStart, name, size_t(nameSize)) != 0)
        return Step::Fails;
    if (q + 1 - p > m_rows.maxElementBytes())
        return Step::TooLarge;
    m_openNames.resize(openStart);
    m_nameStarts.removeLast();
    m_prefixes.resize(m_prefixCounts.takeLast());
    p = q + 1;
    endElement(colon ? colon + 1 : name, colon ? int(name + nameSize - colon - 1) : nameSize);
    return Step::Done;
}

void SheetScanner::endElement(const char *name, int size)
{
    if (size == 1) {
        if (*name == 'c')
            m_rows.endCell();
        else if (*name == 'v' || *name == 't')
            m_rows.endValue();
    } else if (size == 3 && std::memcmp(name, "row", 3) == 0) {
        m_rows.endRow();
    }
}

// A processing instruction, skipped; one named "xml" may only be the declaration at the start.
SheetScanner::Step SheetScanner::instruction(const char *&p, const char *end)
{
    const char *q = p + 2;
    const char *colon = nullptr;
    const Step step = scanName(q, end, &colon);
    if (step != Step::Done)
        return step;
    if (q - p == 5 && QByteArray::fromRawData(p + 2, 3).toLower() == "xml")
        return Step::Fails;
    if (!isSpace(*q) && *q != '?')
        return Step::Fails;
    const char *const content = q;
    for (;;) {
        const char *const close = find(q, end, '>');
        if (!close)
            return Step::More;
        if (close[-1] == '?' && close - 1 >= content) {
            if (!decode(content, close - 1, Content::Cdata, [](const char *, int) {}))
                return Step::Fails;
            p = close + 1;
            return Step::Done;
        }
        q = close + 1;
    }
}

// Comments are skipped and CDATA taken as text; a document type declaration is not the scanner's.
SheetScanner::Step SheetScanner::declaration(const char *&p, const char *end)
{
    const auto startsWith = [&](const char *start) {
        const int size = int(std::strlen(start));
        const int have = int(qMin<qint64>(end - p, size));
        if (std::memcmp(p, start, size_t(have)) != 0)
            return Step::Fails;
        return have < size ? Step::More : Step::Done;
    };
    Step step = startsWith(commentStart);
    if (step == Step::Done) {
        // "--" may only end a comment.
        for (const char *q = p + 4;;) {
            const char *const dash = find(q, end, '-');
            if (!dash || dash + 2 >= end)
                return Step::More;
            if (dash[1] == '-') {
                if (dash[2] != '>' || !decode(p + 4, dash, Content::Cdata, [](const char *, int) {}))
                    return Step::Fails;
                p = dash + 3;
                return Step::Done;
            }
            q = dash + 1;
        }
    }
    if (step == Step::More)
        return step;
    step = startsWith(cdataStart);
    if (step != Step::Done || m_nameStarts.isEmpty())
        return step == Step::More ? step : Step::Fails;
    const char *const content = p + std::strlen(cdataStart);
    for (const char *q = content;;) {
        const char *const bracket = find(q, end, ']');
        if (!bracket || bracket + 2 >= end)
            return Step::More;
        if (bracket[1] == ']' && bracket[2] == '>') {
            const bool decoded = m_rows.takesText()
                                     ? decode(content, bracket, Content::Cdata,
                                              [this](const char *data, int size) { m_rows.text(data, size); })
                                     : decode(content, bracket, Content::Cdata, [](const char *, int) {});
            if (!decoded)
                return Step::Fails;
            p = bracket + 3;
            return Step::Done;
        }
        q = bracket + 1;
    }
}

// Text runs to the next tag; outside the root element only white space may stand.
SheetScanner::Step SheetScanner::text(const char *&p, const char *end)
{
    const char *const close = find(p, end, '<');
    if (!close)
        return Step::More;
    bool taken = true;
    if (m_nameStarts.isEmpty())
        taken = skipSpace(p, close) == close;
    else if (m_rows.takesText())
        taken = decode(p, close, Content::Text, [this](const char *data, int size) { m_rows.text(data, size); });
    else
        taken = decode(p, close, Content::Text, [](const char *, int) {});
    if (!taken)
        return Step::Fails;
    p = close;
    return Step::Done;
}
