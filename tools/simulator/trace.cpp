/*
 * Writes each entry as a prefix, its text and a newline to an unbuffered, truncated file, and
 * drops entries while the file is not open. Only received lines pass through printable.
 */
#include "trace.h"

namespace {

QByteArray printable(const QByteArray &line)
{
    QByteArray text;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so "\x" in the trace always marks an escape: byte 0x0a
        // becomes "\x0a", and a backslash becomes "\x5c".
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            text.append(c);
        else
            text.append("\\x" + QByteArray::number(byte, 16).rightJustified(2, '0'));
    }
    return text;
}

} // namespace

bool Trace::open(const QString &path)
{
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
}

void Trace::received(const QByteArray &line)
{
    write("< ", printable(line));
}

void Trace::breakReceived()
{
    write("< ", "^C");
}

void Trace::sent(const QByteArray &line)
{
    write("> ", line);
}

void Trace::note(const QString &text)
{
    write("# ", text.toUtf8());
}

void Trace::write(const char *prefix, const QByteArray &text)
{
    if (file.isOpen())
        file.write(prefix + text + '\n');
}
