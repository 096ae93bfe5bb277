// The simulator's end of a pseudo-terminal in raw mode. Tracks whether a peer has the port open,
// since the kernel reports a hang-up on the master side for as long as nobody does.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

class PseudoTerminal : public QObject
{
    Q_OBJECT

public:
    // Output a peer leaves unread beyond this is dropped rather than kept without bound.
    static constexpr int maxPendingOutput = 1 << 20;

    explicit PseudoTerminal(QObject *parent = nullptr);
    ~PseudoTerminal() override;

    bool open(QString *error);
    // Closes the terminal, as an unplugged adapter: the peer reads end of file from then on. open() makes a new
    // one, on a path of its own.
    void close();
    QString portPath() const { return path; }
    bool peerConnected() const { return peer; }
    // Bytes that reached the peer's end and that it has not read yet; -1 when that end cannot be looked at (it
    // is held exclusively and this process may not override that).
    int unreadByPeer() const;
    // Output queued for the peer and not yet taken by the terminal.
    int pendingBytes() const { return pending.size(); }

    // Queues bytes for the peer; false (and nothing queued) while no peer listens or it reads
    // nothing.
    bool send(const QByteArray &bytes);
    // Paces both directions to bytesPerSecond, as a serial line does (11520 at 115200 baud, 8N1); 0, the
    // default, passes bytes as fast as the terminal takes them.
    void setLineRate(int bytesPerSecond);

signals:
    void received(const QByteArray &bytes);
    void peerChanged(bool connected);

private:
    void readMaster();
    void flushPending();
    void checkForPeer();
    void hangUp();
    void paceTick();
    void deliverIncoming();

    int masterFd = -1;
    QString path;
    bool peer = false;
    QByteArray pending;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QTimer peerPoll;
    // Pacing: what a tick of the line lets through in each direction, and what the peer sent that has not
    // yet come down the line.
    int bytesPerTick = 0;
    int outBudget = 0;
    int inBudget = 0;
    QByteArray incoming;
    QTimer paceTimer;
};
