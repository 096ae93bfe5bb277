/*
 * Parses and formats the words of the command language: decimal ints, finite doubles, hex words,
 * bounded hex offsets and hex byte strings, each parser refusing empty or non-hex text where hex
 * is expected.
 */
#include "instrument-words.h"

#include <cctype>
#include <cmath>

namespace {

bool isHex(const QByteArray &text)
{
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return !text.isEmpty();
}

} // namespace

bool parseInt(const QByteArray &text, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

bool parseDouble(const QByteArray &text, double *value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value);
}

bool parseHexWord(const QByteArray &text, qint32 *value)
{
    if (text.size() > 8 || !isHex(text))
        return false;
    *value = static_cast<qint32>(text.toUInt(nullptr, 16));
    return true;
}

bool parseOffset(const QByteArray &text, int limit, int *offset)
{
    if (text.size() > 8 || !isHex(text))
        return false;
    const quint32 value = text.toUInt(nullptr, 16);
    // The limit is inclusive.
    if (value > static_cast<quint32>(limit))
        return false;
    *offset = static_cast<int>(value);
    return true;
}

bool parseHexBytes(const QByteArray &text, QByteArray *bytes)
{
    if (text.size() % 2 != 0 || !isHex(text))
        return false;
    *bytes = QByteArray::fromHex(text);
    return true;
}

QByteArray hexWord(qint32 value)
{
    // Prints the two's complement padded to eight digits: -1 gives "ffffffff" and 16 gives
    // "00000010".
    return QByteArray::number(static_cast<quint32>(value), 16).rightJustified(8, '0');
}

QByteArray formatDecimal(double value)
{
    return QByteArray::number(value, 'f', 3);
}
