#include "simulated-adapter.h"

#include "pseudo-terminal.h"
#include "simulated-instrument.h"
#include "simulated-ports.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// An unplugged adapter's terminal stays at least a moment after its output stopped, and beyond it until the peer
// has read the rest (looked at this often, for at most this long: a peer that reads nothing does not hold the
// unplug up for ever; where the peer's end cannot be looked at, the moment is all).
constexpr int unplugSettleMs = 200;
constexpr int unplugDrainCheckMs = 10;
constexpr int unplugDrainLimitMs = 5000;

int milliseconds(double seconds)
{
    return qRound(seconds * 1000);
}

// Points linkPath at target in one step, as udev re-points a by-id link: a reader never finds it missing or
// half made.
bool pointLink(const QString &linkPath, const QString &target)
{
    const QString temporary = linkPath + QStringLiteral(".new-") + QString::number(QCoreApplication::applicationPid());
    QFile::remove(temporary);
    if (!QFile::link(target, temporary))
        return false;
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(linkPath).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

} // namespace

SimulatedAdapter::SimulatedAdapter(const Options &options, PseudoTerminal *terminal, SimulatedInstrument *instrument,
                                   QObject *parent)
    : QObject(parent), options(options), terminal(terminal), instrument(instrument)
{
    unplugTimer.setSingleShot(true);
    replugTimer.setSingleShot(true);
    vanishTimer.setSingleShot(true);
    drainTimer.setInterval(unplugDrainCheckMs);
    connect(&unplugTimer, &QTimer::timeout, this, [this] { enter(State::Draining); });
    connect(&drainTimer, &QTimer::timeout, this, &SimulatedAdapter::checkDrained);
    connect(&replugTimer, &QTimer::timeout, this, [this] { enter(State::Plugged); });
    connect(&vanishTimer, &QTimer::timeout, this, [this] { enter(State::Gone); });
}

bool SimulatedAdapter::plugIn(QString *error)
{
    QString reason;
    if (!terminal->open(&reason)) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(reason);
        return false;
    }
    currentPort = terminal->portPath();
    const QString &link = options.linkPath;
    if (!link.isEmpty()) {
        const QFileInfo existing(link);
        if (existing.isSymLink()) {
            QFile::remove(link);
        } else if (existing.exists()) {
            *error = QStringLiteral("%1 exists and is no symbolic link").arg(link);
            return false;
        }
        if (!pointLink(link, currentPort)) {
            *error = QStringLiteral("cannot make the link %1").arg(link);
            return false;
        }
    }
    announce();
    return true;
}

void SimulatedAdapter::startFaults()
{
    if (options.vanishAfterSeconds >= 0)
        vanishTimer.start(milliseconds(options.vanishAfterSeconds));
    if (options.unplugAfterSeconds > 0)
        unplugTimer.start(milliseconds(options.unplugAfterSeconds));
}

// Every change of state passes here.
void SimulatedAdapter::enter(State next)
{
    state = next;
    switch (next) {
    case State::Draining:
        emit noted(QStringLiteral("unplugged"));
        // The terminal goes once the peer has read what it was sent: its hang-up discards unread input, and
        // the trace is to hold only what reached the peer.
        drainStarted.start();
        drainTimer.start();
        break;
    case State::Unplugged:
        drainTimer.stop();
        terminal->close();
        withdraw();
        replugTimer.start(milliseconds(options.unplugDownSeconds));
        break;
    case State::Plugged:
        if (!comeBack())
            return;
        emit noted(QStringLiteral("plugged in again on ") + currentPort);
        emit pluggedInAgain(currentPort);
        unplugTimer.start(milliseconds(options.unplugAfterSeconds));
        break;
    case State::Gone:
        emit noted(QStringLiteral("vanished"));
        unplugTimer.stop();
        drainTimer.stop();
        replugTimer.stop();
        terminal->close();
        emit vanished();
        break;
    }
}

// The adapter comes back on a new terminal, with the instrument the fault names.
bool SimulatedAdapter::comeBack()
{
    QString reason;
    if (!terminal->open(&reason)) {
        emit failed(QStringLiteral("cannot open a pseudo-terminal: %1").arg(reason));
        return false;
    }
    currentPort = terminal->portPath();
    if (!options.unplugSerial.isEmpty())
        instrument->setSerialNumber(options.unplugSerial);
    if (!options.linkPath.isEmpty() && !pointLink(options.linkPath, currentPort))
        emit warning(QStringLiteral("cannot make the link %1").arg(options.linkPath));
    announce();
    return true;
}

void SimulatedAdapter::checkDrained()
{
    const int unread = terminal->peerConnected() ? terminal->unreadByPeer() : 0;
    const qint64 waited = drainStarted.elapsed();
    const bool drained = unread == 0 && terminal->pendingBytes() == 0;
    if (waited < unplugSettleMs || (!drained && unread >= 0 && waited < unplugDrainLimitMs))
        return;
    enter(State::Unplugged);
}

// The serial number tells the program which instrument the terminal belongs to before it opens it.
void SimulatedAdapter::announce()
{
    announcement = announceSimulatedPort(currentPort, instrument->serialNumber());
    if (announcement.isEmpty())
        emit warning(QStringLiteral("cannot announce the port in %1").arg(simulatorAnnouncementDir()));
}

void SimulatedAdapter::withdraw()
{
    if (!announcement.isEmpty())
        withdrawSimulatedPort(announcement);
    announcement.clear();
    if (!options.linkPath.isEmpty() && QFileInfo(options.linkPath).symLinkTarget() == currentPort)
        QFile::remove(options.linkPath);
}
