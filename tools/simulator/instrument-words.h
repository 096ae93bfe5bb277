// The words of the simulated instrument's command language and of its state file: numbers in decimal and
// in hexadecimal, parsed as strictly as the firmware parses them.
#pragma once

#include <QByteArray>

bool parseInt(const QByteArray &text, int *value);
// A finite decimal number.
bool parseDouble(const QByteArray &text, double *value);
// "%08x" of a signed 32-bit word: its two's complement in up to eight hexadecimal digits.
bool parseHexWord(const QByteArray &text, qint32 *value);
// An offset of up to eight hexadecimal digits, at most limit.
bool parseOffset(const QByteArray &text, int limit, int *offset);
// An even number of hexadecimal digits, two a byte.
bool parseHexBytes(const QByteArray &text, QByteArray *bytes);

QByteArray hexWord(qint32 value);
// Set points and hystereses, as the instrument answers them: three decimals.
QByteArray formatDecimal(double value);
