// The characters of a sheet's XML as XML reads them: UTF-8 sequences, references and line ends, for the sheet
// scanner's text, attribute values and CDATA.
#pragma once

#include <QtGlobal>

#include <cstring>

namespace XmlText {

inline const char *find(const char *p, const char *end, char c)
{
    return p < end ? static_cast<const char *>(std::memchr(p, c, size_t(end - p))) : nullptr;
}

inline bool isXmlChar(uint c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the UTF-8 sequence of one character XML allows at p, 0 when there is none.
inline int utf8Length(const char *p, const char *end)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(p);
    uint c = bytes[0];
    int length = 0;
    uint least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        c &= 0x1F;
        least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        c &= 0x0F;
        least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        c &= 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (end - p < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (bytes[i] & 0x3F);
    }
    return c >= least && isXmlChar(c) ? length : 0;
}

template <typename Out> void appendUtf8(uint c, Out &out)
{
    char bytes[4];
    int length = 0;
    if (c < 0x80) {
        bytes[length++] = char(c);
    } else if (c < 0x800) {
        bytes[length++] = char(0xC0 | c >> 6);
        bytes[length++] = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[length++] = char(0xE0 | c >> 12);
        bytes[length++] = char(0x80 | (c >> 6 & 0x3F));
        bytes[length++] = char(0x80 | (c & 0x3F));
    } else {
        bytes[length++] = char(0xF0 | c >> 18);
        bytes[length++] = char(0x80 | (c >> 12 & 0x3F));
        bytes[length++] = char(0x80 | (c >> 6 & 0x3F));
        bytes[length++] = char(0x80 | (c & 0x3F));
    }
    out(bytes, length);
}

inline bool equals(const char *p, const char *end, const char *word)
{
    const size_t size = std::strlen(word);
    return size_t(end - p) == size && std::memcmp(p, word, size) == 0;
}

// A reference between "&" and ";": the five predefined entities and character references; a sheet has no
// document type to declare others in (one with a declaration is not the scanner's).
template <typename Out> bool reference(const char *p, const char *end, Out &out)
{
    if (p < end && *p == '#') {
        const bool hex = p + 1 < end && p[1] == 'x';
        p += hex ? 2 : 1;
        if (p == end)
            return false;
        uint c = 0;
        for (; p < end; ++p) {
            const unsigned char digit = *p;
            uint value = 0;
            if (digit >= '0' && digit <= '9')
                value = digit - '0';
            else if (hex && (digit | 0x20) >= 'a' && (digit | 0x20) <= 'f')
                value = (digit | 0x20) - 'a' + 10;
            else
                return false;
            c = c * (hex ? 16 : 10) + value;
            if (c > 0x10FFFF)
                return false;
        }
        if (!isXmlChar(c))
            return false;
        appendUtf8(c, out);
        return true;
    }
    const char *replacement = equals(p, end, "lt")     ? "<"
                              : equals(p, end, "gt")   ? ">"
                              : equals(p, end, "amp")  ? "&"
                              : equals(p, end, "apos") ? "'"
                              : equals(p, end, "quot") ? "\""
                                                       : nullptr;
    if (!replacement)
        return false;
    out(replacement, 1);
    return true;
}

enum class Content { Text, Attribute, Cdata };

// The characters of [p, end) handed to out as XML reads them: references replaced (not in CDATA), line ends
// as "\n". False at anything XML does not allow there.
template <typename Out> bool decode(const char *p, const char *end, Content content, Out &&out)
{
    const char *const start = p;
    const char *run = p;
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const int length = utf8Length(p, end);
            if (length == 0)
                return false;
            p += length;
            continue;
        }
        if ((c >= 0x20 && c != '&' && c != '<' && c != '>') || c == '\t' || c == '\n') {
            ++p;
            continue;
        }
        if (c == '>') {
            // "]]>" ends CDATA and may stand nowhere else in text.
            if (content == Content::Text && p - start >= 2 && p[-1] == ']' && p[-2] == ']')
                return false;
            ++p;
            continue;
        }
        if (content == Content::Cdata && (c == '<' || c == '&')) {
            ++p;
            continue;
        }
        if (c == '\r') {
            out(run, int(p - run));
            out("\n", 1);
            ++p;
            if (p < end && *p == '\n')
                ++p;
            run = p;
            continue;
        }
        if (c != '&')
            return false;
        out(run, int(p - run));
        const char *semicolon = find(p, end, ';');
        if (!semicolon || !reference(p + 1, semicolon, out))
            return false;
        p = semicolon + 1;
        run = p;
    }
    out(run, int(p - run));
    return true;
}

} // namespace XmlText
