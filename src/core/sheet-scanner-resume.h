// Where an unfinished piece of a sheet's XML ends, sought across the pieces the sheet comes in, each byte once:
// the scanner parses such a token once it is whole, so a long one costs no more than its length.
#pragma once

class UnfinishedToken
{
public:
    // The token at start was cut at end. False when too little of it is there to tell what it is (a few bytes,
    // read again with the next piece).
    bool begin(const char *start, const char *end);
    bool isOpen() const { return m_kind != Kind::None; }
    // The token begun with begin() (at start now, wherever the buffer moved it) with what there is of it up to
    // end: where it ends (past its last byte; past the "<" that ends a text), nullptr when it goes on beyond end.
    const char *findEnd(const char *start, const char *end);
    void clear() { m_kind = Kind::None; }

private:
    enum class Kind { None, Text, StartTag, EndTag, Comment, Cdata, Instruction };

    Kind m_kind = Kind::None;
    // Bytes of the token sought through, from its start.
    int m_searched = 0;
    // Within a start tag: the quote of the attribute value sought through, or 0.
    char m_quote = 0;
};
