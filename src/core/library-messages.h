// LibraryMessageCapture: the workbook library tells its failures by printing them to the C library's standard
// error stream, raw, without the program's time stamp or priority, and with the system's reason only there.
// While a capture lives on a thread, the library's lines that this thread prints are kept by it instead; all
// else written to standard error, from any thread, goes on unchanged and at once.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class LibraryMessageCapture
{
public:
    LibraryMessageCapture();
    ~LibraryMessageCapture();
    LibraryMessageCapture(const LibraryMessageCapture &) = delete;
    LibraryMessageCapture &operator=(const LibraryMessageCapture &) = delete;

    // The library's lines printed on this thread so far, without their line ends.
    QStringList lines() const;
    // The system's reason that the library gave with a failure ("No space left on device"); empty when none.
    QString systemError() const;

    // Puts the filter in front of standard error, once per process. A capture does so itself; the thread that
    // makes the first sessions calls it early, before other threads write.
    static void install();

private:
    friend struct LibraryMessageFilter;
    QByteArray captured;
    LibraryMessageCapture *outer;
};
