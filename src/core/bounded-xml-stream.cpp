#include "bounded-xml-stream.h"

#include <utility>

namespace {

// Few calls into the archive, and small beside what a workbook holds.
constexpr int firstPieceSize = 64 * 1024;

} // namespace

BoundedXmlStream::BoundedXmlStream(SheetSource source, int maxTokenBytes)
    : m_source(std::move(source)), m_maxTokenBytes(maxTokenBytes), m_pieceSize(firstPieceSize)
{
}

// The reader is at its end with an error, so that loops over its tokens end.
QXmlStreamReader::TokenType BoundedXmlStream::endTooLarge()
{
    m_tooLarge = true;
    m_xml.raiseError(QStringLiteral("a token longer than %1 bytes").arg(m_maxTokenBytes));
    return QXmlStreamReader::Invalid;
}

QXmlStreamReader::TokenType BoundedXmlStream::next()
{
    for (;;) {
        const QXmlStreamReader::TokenType token = m_xml.readNext();
        if (token != QXmlStreamReader::Invalid || m_xml.error() != QXmlStreamReader::PrematureEndOfDocumentError ||
            m_atEnd) {
            m_sinceToken = 0;
            m_pieceSize = firstPieceSize;
            // Characters, not bytes: a token of more characters than the limit has more bytes too.
            const qint64 offset = m_xml.characterOffset();
            if (offset - m_tokenStart > m_maxTokenBytes)
                return endTooLarge();
            m_tokenStart = offset;
            return token;
        }
        if (m_sinceToken > m_maxTokenBytes)
            return endTooLarge();
        // QXmlStreamReader reads an unfinished comment, instruction or CDATA section again from its start with
        // every piece it is given; pieces that double while a token goes on keep that to twice its length.
        if (m_sinceToken > 0)
            m_pieceSize = int(qMin<qint64>(2 * qint64(m_pieceSize), m_maxTokenBytes));
        m_piece.resize(m_pieceSize);
        int count = 0;
        while (count < m_piece.size() && !m_atEnd) {
            const int read = m_source(m_piece.data() + count, m_piece.size() - count);
            if (read < 0) {
                m_sourceFailed = true;
                return token;
            }
            m_atEnd = read == 0;
            count += read;
        }
        if (count == 0)
            continue;
        m_piece.resize(count);
        m_xml.addData(m_piece);
        m_sinceToken += count;
    }
}
