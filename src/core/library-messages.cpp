#include "library-messages.h"

#include <QRegularExpression>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

thread_local LibraryMessageCapture *currentCapture = nullptr;
FILE *originalStandardError = nullptr;

// How the workbook library begins the lines it prints.
bool isLibraryLine(const char *data, size_t size)
{
    static const char *const prefixes[] = {"[ERROR]", "[WARNING]"};
    for (const char *prefix : prefixes) {
        const size_t length = std::strlen(prefix);
        if (size >= length && std::memcmp(data, prefix, length) == 0)
            return true;
    }
    return false;
}

} // namespace

// The stream's write function. The C library calls it with the stream locked, so one thread at a time; an
// unbuffered stream hands over each print whole.
struct LibraryMessageFilter
{
    static bool atLineStart;
    static bool inLibraryLine;

    static ssize_t write(void *, const char *data, size_t size)
    {
        size_t position = 0;
        while (position < size) {
            const void *newline = std::memchr(data + position, '\n', size - position);
            const size_t end = newline ? size_t(static_cast<const char *>(newline) - data) + 1 : size;
            const char *segment = data + position;
            const size_t length = end - position;
            if (atLineStart)
                inLibraryLine = currentCapture && isLibraryLine(segment, length);
            if (inLibraryLine)
                currentCapture->captured.append(segment, int(length));
            else
                std::fwrite(segment, 1, length, originalStandardError);
            atLineStart = newline != nullptr;
            position = end;
        }
        return ssize_t(size);
    }
};

bool LibraryMessageFilter::atLineStart = true;
bool LibraryMessageFilter::inLibraryLine = false;

void LibraryMessageCapture::install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cookie_io_functions_t functions = {};
        functions.write = &LibraryMessageFilter::write;
        FILE *filtered = fopencookie(nullptr, "w", functions);
        if (!filtered)
            return;
        // Standard error is unbuffered, and so stays: what is written there is seen at once.
        std::setvbuf(filtered, nullptr, _IONBF, 0);
        originalStandardError = stderr;
        // The C library lets stderr be set like any variable; prints made after this go through the filter.
        stderr = filtered;
    });
}

LibraryMessageCapture::LibraryMessageCapture() : outer(currentCapture)
{
    install();
    currentCapture = this;
}

LibraryMessageCapture::~LibraryMessageCapture()
{
    currentCapture = outer;
}

QStringList LibraryMessageCapture::lines() const
{
    QStringList result = QString::fromLocal8Bit(captured).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

QString LibraryMessageCapture::systemError() const
{
    static const QRegularExpression reason(QStringLiteral("System error = (.+)$"));
    const QStringList all = lines();
    for (const QString &line : all) {
        const QRegularExpressionMatch match = reason.match(line);
        if (match.hasMatch())
            return match.captured(1).trimmed();
    }
    return QString();
}
