// The simulator's trace: every line received ("< "), sent ("> ") and every event ("# "), one entry a line,
// written through at once so that a test can follow it live.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

class Trace
{
public:
    bool open(const QString &path);
    // Received bytes are whatever the peer sent: they are written readable, one entry a line.
    void received(const QByteArray &line);
    // The byte 0x03, which is no line.
    void breakReceived();
    void sent(const QByteArray &line);
    void note(const QString &text);

private:
    void write(const char *prefix, const QByteArray &text);

    QFile file;
};
