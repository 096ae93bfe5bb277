/*
 * Sits in front of the PseudoTerminal and injects faults using an mt19937 seeded from the options,
 * so a seed reproduces a run. sendLine may send a random junk line before each real line. After
 * the first line starting "TALVO,ZQTMV500," it starts the endless line: a 1 ms timer tops the
 * terminal up with filler while the instrument's lines are held back. endEndlessLine then replays
 * them. The state only moves from Waiting to Running to Done, so this happens at most once.
 */
#include "wire-faults.h"

#include "pseudo-terminal.h"

namespace {

QByteArray randomBytes(std::mt19937 &random, int length, int low, int high)
{
    std::uniform_int_distribution<int> byte(low, high);
    QByteArray bytes(length, '\0');
    for (char &c : bytes) {
        // CR and LF are redrawn so that no junk or filler ends a line early.
        do {
            c = static_cast<char>(byte(random));
        } while (c == '\r' || c == '\n');
    }
    return bytes;
}

} // namespace

WireFaults::WireFaults(PseudoTerminal *terminal, const Options &options, QObject *parent)
    : QObject(parent), terminal(terminal), options(options), random(options.seed)
{
    endlessTimer.setInterval(1);
    connect(&endlessTimer, &QTimer::timeout, this, &WireFaults::continueEndlessLine);
    // A peer that goes away ends the endless line; whoever opens the port next finds a quiet line.
    connect(terminal, &PseudoTerminal::peerChanged, this, [this](bool connected) {
        if (!connected && endless == EndlessLine::Running)
            endEndlessLine();
    });
}

bool WireFaults::sendLine(const QByteArray &line)
{
    if (endless == EndlessLine::Running) {
        if (line.startsWith("*T = "))
            return false;
        heldBack.append(line);
        return true;
    }
    // With garbagePercent 25, a draw from 0 to 24 out of 0 to 99 adds junk, about one line in
    // four.
    if (options.garbagePercent > 0 && std::uniform_int_distribution<int>(0, 99)(random) < options.garbagePercent) {
        const QByteArray junk = junkLine();
        if (terminal->send(junk + "\r\n"))
            emit noted(QStringLiteral("garbage line of %1 bytes").arg(junk.size()));
    }
    const bool sent = terminal->send(line + "\r\n");
    if (sent && endless == EndlessLine::Waiting && options.endlessLineBytes >= 0 && line.startsWith("TALVO,ZQTMV500,"))
        startEndlessLine();
    return sent;
}

QByteArray WireFaults::junkLine()
{
    // Each fixed case has one chance in 20; random binary junk takes the other 14.
    switch (std::uniform_int_distribution<int>(0, 19)(random)) {
    case 0:
        // Longer than any line a reader needs to keep.
        return randomBytes(random, 100000, ' ', '~');
    case 1:
    case 2:
        return "*T = " + randomBytes(random, 6, 'a', 'z') + " K";
    case 3:
        return "*T = nan K";
    case 4:
        return "key = value = " + randomBytes(random, 4, '0', '9');
    case 5:
        return "== = ==";
    default:
        return randomBytes(random, std::uniform_int_distribution<int>(1, 120)(random), 0, 255);
    }
}

void WireFaults::startEndlessLine()
{
    endless = EndlessLine::Running;
    endlessSent = 0;
    emit noted(QStringLiteral("endless line starts"));
    endlessTimer.start();
}

void WireFaults::continueEndlessLine()
{
    static const QByteArray pattern = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(512);
    // Each tick sends chunks of at most endlessChunk while less than endlessBacklog is waiting.
    // For endlessLineBytes 40000 it sends 16384, 16384 and 7232, then size reaches 0 and the line
    // is ended.
    while (terminal->pendingBytes() < endlessBacklog) {
        qint64 size = endlessChunk;
        // An endlessLineBytes of 0 sets no cap, so every chunk is full size.
        if (options.endlessLineBytes > 0)
            size = qMin(size, options.endlessLineBytes - endlessSent);
        if (size <= 0) {
            terminal->send("\r\n");
            endEndlessLine();
            return;
        }
        // After a failed send, the next timer tick tries again.
        if (!terminal->send(pattern.left(int(size))))
            return;
        endlessSent += size;
    }
}

void WireFaults::endEndlessLine()
{
    // Setting Done first makes the replayed sendLine calls send directly instead of queuing again.
    endless = EndlessLine::Done;
    endlessTimer.stop();
    emit noted(QStringLiteral("endless line ends after %1 bytes").arg(endlessSent));
    const QList<QByteArray> lines = heldBack;
    heldBack.clear();
    for (const QByteArray &line : lines)
        sendLine(line);
}
