// QXmlStreamReader fed in pieces from a source, for the parts of a workbook, which may be damaged or crafted:
// its cost stays linear in a token's length and a token longer than a limit ends the read.
#pragma once

#include "sheet-rows.h"

#include <QByteArray>
#include <QXmlStreamReader>

class BoundedXmlStream
{
public:
    explicit BoundedXmlStream(SheetSource source, int maxTokenBytes = maxSheetElementBytes);

    QXmlStreamReader &xml() { return m_xml; }
    // The next token. Invalid at the read's end: xml()'s error, or sourceFailed() or tooLarge().
    QXmlStreamReader::TokenType next();
    bool sourceFailed() const { return m_sourceFailed; }
    bool tooLarge() const { return m_tooLarge; }

private:
    QXmlStreamReader::TokenType endTooLarge();

    SheetSource m_source;
    int m_maxTokenBytes;
    QXmlStreamReader m_xml;
    QByteArray m_piece;
    int m_pieceSize;
    // Fed since the last token: what the unfinished token may hold at most, beside the piece it began in.
    qint64 m_sinceToken = 0;
    // Where the last token ended, in characters.
    qint64 m_tokenStart = 0;
    bool m_atEnd = false;
    bool m_sourceFailed = false;
    bool m_tooLarge = false;
};
