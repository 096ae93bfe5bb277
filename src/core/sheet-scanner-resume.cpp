/*
 * Finds where a token that was cut off at a buffer's end finishes, resuming the search as later
 * calls see more of the same token. begin classifies the token by its first bytes and resets the
 * progress. Each findEnd call starts m_searched bytes past the token's start, so bytes already
 * passed are not searched again, and records how far it got before returning null. m_quote carries
 * an open attribute quote of a start tag from one call to the next.
 */
#include "sheet-scanner-resume.h"

#include "sheet-xml-text.h"

#include <cstring>

namespace {

using XmlText::find;

bool startsWith(const char *p, const char *end, const char *start)
{
    const size_t size = std::strlen(start);
    return size_t(end - p) >= size && std::memcmp(p, start, size) == 0;
}

const char *later(const char *a, const char *b)
{
    return a > b ? a : b;
}

} // namespace

bool UnfinishedToken::begin(const char *start, const char *end)
{
    m_searched = 0;
    m_quote = 0;
    m_kind = Kind::None;
    // Any byte other than "<" starts text. A "<!" that is neither a comment nor CDATA leaves the
    // kind None, so begin returns false.
    if (*start != '<')
        m_kind = Kind::Text;
    else if (end - start < 2)
        return false;
    else if (start[1] == '/')
        m_kind = Kind::EndTag;
    else if (start[1] == '?')
        m_kind = Kind::Instruction;
    else if (start[1] != '!')
        m_kind = Kind::StartTag;
    else if (startsWith(start, end, "<!--"))
        m_kind = Kind::Comment;
    else if (startsWith(start, end, "<![CDATA["))
        m_kind = Kind::Cdata;
    return isOpen();
}

const char *UnfinishedToken::findEnd(const char *start, const char *end)
{
    const char *p = start + m_searched;
    const char *found = nullptr;
    switch (m_kind) {
    case Kind::None:
        return nullptr;
    case Kind::Text:
        found = find(p, end, '<');
        if (found)
            return found + 1;
        break;
    case Kind::EndTag:
        found = find(p, end, '>');
        if (found)
            return found + 1;
        break;
    case Kind::StartTag:
        // A ">" within an attribute's value does not end the tag.
        for (; p < end; ++p) {
            if (m_quote) {
                p = find(p, end, m_quote);
                if (!p)
                    break;
                m_quote = 0;
            } else if (*p == '"' || *p == '\'') {
                m_quote = *p;
            } else if (*p == '>') {
                return p + 1;
            }
        }
        break;
    case Kind::Comment:
    case Kind::Cdata: {
        // A comment ends at its first "--" (which must be "-->"), a CDATA section at "]]>".
        const bool comment = m_kind == Kind::Comment;
        const char mark = comment ? '-' : ']';
        // The search starts past "<!--" or "<![CDATA[", so the marks that open the token are not
        // taken as its end.
        for (p = later(p, start + (comment ? 4 : 9));;) {
            found = find(p, end, mark);
            if (!found)
                break;
            // Fewer than three bytes after a mark cannot show the end yet, so progress stops at
            // that mark and the next call looks at it again.
            if (end - found < 3) {
                m_searched = int(found - start);
                return nullptr;
            }
            if (found[1] == mark && (comment || found[2] == '>'))
                return found + 3;
            p = found + 1;
        }
        break;
    }
    case Kind::Instruction:
        // A ">" ends the instruction only when a "?" stands right before it; otherwise the search
        // goes on past that ">".
        for (p = later(p, start + 2);; ++p) {
            found = find(p, end, '>');
            if (!found)
                break;
            if (found[-1] == '?')
                return found + 1;
            p = found;
        }
        break;
    }
    // Nothing was found, so the whole piece counts as searched for the next call.
    m_searched = int(end - start);
    return nullptr;
}
