#include "live-indicators.h"

#include "recording-session.h"
#include "stale-watch.h"

#include <QLabel>
#include <QStatusBar>
#include <QTimer>

LiveIndicators::LiveIndicators(QLabel *readout, QStatusBar *statusBar, const RecordingSession *session, QObject *parent)
    : QObject(parent), readout(readout), noReadingText(readout->text()), readingStatus(new QLabel(statusBar)),
      recordingStatus(new QLabel(statusBar)), session(session), staleWatch(new StaleWatch(this)),
      recordingTick(new QTimer(this))
{
    readingStatus->setObjectName(QStringLiteral("readingStatus"));
    recordingStatus->setObjectName(QStringLiteral("recordingStatus"));
    statusBar->addPermanentWidget(recordingStatus);
    statusBar->addPermanentWidget(readingStatus);
    recordingStatus->hide();
    // The age shown is whole seconds; the tick runs only while a recording does, so an idle window stays idle.
    recordingTick->setInterval(1000);
    connect(recordingTick, &QTimer::timeout, this, &LiveIndicators::refreshRecording);
    connect(staleWatch, &StaleWatch::staleChanged, this, &LiveIndicators::refresh);
    // Also a sync that fails between readings loses readings.
    connect(session, &RecordingSession::writeFailed, this, &LiveIndicators::refreshRecording);
    connect(session, &RecordingSession::writeResumed, this, &LiveIndicators::refreshRecording);
    refresh();
}

QString LiveIndicators::elapsedText(qint64 milliseconds)
{
    const qint64 seconds = qMax<qint64>(0, milliseconds) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void LiveIndicators::linkOpened()
{
    readout->setText(noReadingText);
    lastReadingAt = QTime();
    linkResumed();
}

void LiveIndicators::linkResumed()
{
    enterLink(Link::AwaitingReading);
}

void LiveIndicators::linkClosed()
{
    enterLink(Link::Closed);
}

void LiveIndicators::readingTaken()
{
    lastReadingAt = QTime::currentTime();
    // A reading with no link open makes nothing live.
    enterLink(link == Link::Closed ? Link::Closed : Link::Receiving);
}

void LiveIndicators::enterLink(Link next)
{
    link = next;
    switch (next) {
    case Link::Closed:
        staleWatch->stop();
        break;
    case Link::AwaitingReading:
        // The pace is learnt afresh on every link, and the first silence counts from its opening.
        staleWatch->start();
        break;
    case Link::Receiving:
        staleWatch->takeReading();
        break;
    }
    refresh();
}

void LiveIndicators::recordingStarted()
{
    recordingRuns = true;
    recordingAge.start();
    recordingTick->start();
    refresh();
}

void LiveIndicators::recordingStopped()
{
    recordingRuns = false;
    recordingTick->stop();
    setRecordingWarned(false);
    recordingStatus->setText(tr("Recording stopped: %1 readings in %2")
                                 .arg(QString::number(session->writtenReadings()), session->fileName()) +
                             unwrittenText());
    recordingStatus->show();
}

QString LiveIndicators::unwrittenText() const
{
    const qint64 unwritten = session->unwrittenReadings();
    return unwritten > 0 ? tr(", %1 not written").arg(unwritten) : QString();
}

bool LiveIndicators::isLive() const
{
    return link == Link::Receiving && !staleWatch->isStale();
}

void LiveIndicators::refresh()
{
    const bool live = isLive();
    readout->setEnabled(live);
    if (live)
        readingStatus->clear();
    else if (lastReadingAt.isValid())
        readingStatus->setText(tr("(no reading since %1)").arg(lastReadingAt.toString(QStringLiteral("hh:mm:ss"))));
    else
        readingStatus->setText(tr("(no reading yet)"));
    readingStatus->setVisible(!live);
    refreshRecording();
}

void LiveIndicators::refreshRecording()
{
    if (!recordingRuns)
        return;
    // One arg() for all, so that a "%" in the file name is not taken for a place holder.
    recordingStatus->setText(tr("Recording %1: %2 readings, %3")
                                 .arg(session->fileName(), QString::number(session->writtenReadings()),
                                      elapsedText(recordingAge.elapsed())) +
                             unwrittenText());
    // A recording that receives nothing, or cannot write what it receives, must stand out, also when nobody
    // reads the status messages.
    setRecordingWarned(!isLive() || !session->writeStatus());
    recordingStatus->show();
}

void LiveIndicators::setRecordingWarned(bool warned)
{
    if (warned == recordingWarned)
        return;
    recordingWarned = warned;
    QPalette palette;
    if (warned)
        palette.setColor(QPalette::WindowText, warningColour());
    recordingStatus->setPalette(palette);
}
