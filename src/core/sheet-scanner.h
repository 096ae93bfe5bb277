// The workbook reader's own scanner for worksheet XML: it works on the inflated bytes as they come, knows the
// few elements a sheet's rows are made of and skips the rest. A million-row sheet is some twenty million
// tags, and a general XML reader spends many times longer on them than inflating them takes.
#pragma once

#include "sheet-rows.h"
#include "sheet-scanner-resume.h"

#include <QByteArray>
#include <QVector>

class SheetScanner
{
public:
    explicit SheetScanner(SheetRows &rows);

    // Scans a whole sheet into rows. NotTaken at the first thing the scanner does not take: damage (malformed
    // or truncated XML) as well as what it was not made for (another encoding, a document type declaration);
    // the rows handed over until then stand, and the sheet is for a full XML reader to read again from there.
    // An element or row longer than the rows' limit ends the scan (ElementTooLarge), as a failing source does.
    SheetEnd scan(const SheetSource &source);

private:
    enum class Step { Done, More, Fails, TooLarge };

    Step nextToken(const char *&p, const char *end);

    // Scans a name at p to its end; More when the buffer ends within it. colon is the prefix's colon, if any.
    static Step scanName(const char *&p, const char *end, const char **colon);
    bool fill(const SheetSource &source);
    Step startDocument();
    Step markup(const char *&p, const char *end);
    struct Tag;
    Step startTag(const char *&p, const char *end);
    Step attribute(const char *&q, const char *end, Tag &tag);
    Step endTag(const char *&p, const char *end);
    Step instruction(const char *&p, const char *end);
    Step declaration(const char *&p, const char *end);
    Step text(const char *&p, const char *end);
    bool prefixesDeclared();
    void startElement(const char *name, int size, bool empty);
    void endElement(const char *name, int size);

    SheetRows &m_rows;
    QByteArray m_buffer;
    // Bytes of the buffer in use, and the first not yet scanned.
    int m_size = 0;
    int m_position = 0;
    bool m_atEnd = false;
    bool m_started = false;
    bool m_rootSeen = false;
    // The token the buffer ended in, sought on from where it was left.
    UnfinishedToken m_unfinished;
    // Names of the open elements, one after another, with where each starts and how many namespace
    // prefixes were declared before it.
    QByteArray m_openNames;
    QVector<int> m_nameStarts;
    QVector<int> m_prefixCounts;
    QVector<QByteArray> m_prefixes;
    // Prefixes the tag being scanned uses and declares.
    QVector<QByteArray> m_usedPrefixes;
    QVector<QByteArray> m_declaredPrefixes;
    // Attribute values with references, decoded.
    QByteArray m_scratch;
};
