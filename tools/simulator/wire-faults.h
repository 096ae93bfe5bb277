// The line between the simulated instrument and its terminal, noisy on purpose when asked: junk lines
// between the instrument's own, and once a line without an end that goes on and on.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <random>

class PseudoTerminal;

class WireFaults : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        // Chance, in percent, of a junk line before each line the instrument sends.
        int garbagePercent = 0;
        // After the application first identifies itself: this many bytes without a line end, then the line
        // end; 0 never ends, -1 is off.
        qint64 endlessLineBytes = -1;
        quint32 seed = 0;
    };

    // How many bytes of the endless line go out at a time, and how much may wait in the terminal.
    static constexpr int endlessChunk = 16 * 1024;
    static constexpr int endlessBacklog = 64 * 1024;

    WireFaults(PseudoTerminal *terminal, const Options &options, QObject *parent = nullptr);

    // Sends one line of the instrument's, with its line end; false when it is not sent (no peer, or a
    // reading while the endless line goes out). Other lines are sent after the endless line.
    bool sendLine(const QByteArray &line);

signals:
    // Something for the trace, such as a junk line sent or the endless line's start and end.
    void noted(const QString &text);

private:
    // The endless line goes out once: after the first identification, until its end or until the peer goes.
    enum class EndlessLine { Waiting, Running, Done };

    QByteArray junkLine();
    void startEndlessLine();
    void continueEndlessLine();
    void endEndlessLine();

    PseudoTerminal *terminal;
    Options options;
    std::mt19937 random;
    EndlessLine endless = EndlessLine::Waiting;
    QTimer endlessTimer;
    qint64 endlessSent = 0;
    // The instrument's lines held back while the endless line goes out; readings are not kept.
    QList<QByteArray> heldBack;
};
