// Alarms: Tools → "Alarm limits...", "Acknowledge..." and "Alarm history", the limits on the live plot and in
// the viewer, and the watch fed with the connected instrument's readings, silences and losses.
#include "mainwindow.h"

#include "alarm-history.h"
#include "alarm-limit-lines.h"
#include "alarm-limits-dialog.h"
#include "alarm-settings.h"
#include "live-indicators.h"
#include "recording-viewer.h"
#include "stale-watch.h"
#include "statistics-panel.h"
#include "ui_mainwindow.h"
#include "window-alarms.h"

#include <QSettings>

void MainWindow::setUpAlarms()
{
    // The plot's clock runs from the window's start and is never restarted, unlike the recording's: delays and
    // durations follow it alone.
    alarms = new WindowAlarms(this, ui->temperatureValue, ui->statusBar, settings, &plotTimer, this);
    liveLimitLines = new AlarmLimitLines(temperaturePlot);
    connect(alarms, &WindowAlarms::limitsChanged, liveLimitLines, &AlarmLimitLines::setLimits);
    connect(liveIndicators->silenceWatch(), &StaleWatch::staleChanged, this, [this](bool stale) {
        if (stale)
            alarms->setSilent();
    });

    actionAlarmLimits = ui->menuTools->addAction(tr("Alarm limits..."));
    actionAlarmLimits->setObjectName(QStringLiteral("actionAlarmLimits"));
    actionAlarmLimits->setEnabled(false);
    connect(actionAlarmLimits, &QAction::triggered, this, &MainWindow::alarmLimitsTriggered);
    actionAcknowledge = ui->menuTools->addAction(tr("Acknowledge..."));
    actionAcknowledge->setObjectName(QStringLiteral("actionAcknowledge"));
    actionAcknowledge->setEnabled(false);
    connect(actionAcknowledge, &QAction::triggered, alarms, &WindowAlarms::askAcknowledgement);
    connect(alarms, &WindowAlarms::acknowledgeAvailable, actionAcknowledge, &QAction::setEnabled);
    actionAlarmHistory = ui->menuTools->addAction(tr("Alarm history"));
    actionAlarmHistory->setObjectName(QStringLiteral("actionAlarmHistory"));
    connect(actionAlarmHistory, &QAction::triggered, this, &MainWindow::alarmHistoryTriggered);
    connect(alarms, &WindowAlarms::eventLogged, this, [this] {
        if (alarmHistory && alarmHistory->isVisible())
            alarmHistory->reload();
    });
}

void MainWindow::watchIdentifiedInstrument()
{
    // The boot loader is the same instrument between two runs of its application: its alarms stay as they are.
    if (!device || device->bootloader || device->serialNumber.isEmpty())
        return;
    // On a port opened again while waiting, the reconnector tells first whether it is the lost instrument, and
    // on which port; it calls this again then.
    if (awaitsLostPort())
        return;
    alarms->instrumentIdentified(device->serialNumber, openPortName);
    actionAlarmLimits->setEnabled(true);
}

void MainWindow::stopWatchingAlarms()
{
    alarms->stopWatching();
    actionAlarmLimits->setEnabled(false);
}

void MainWindow::alarmLimitsTriggered()
{
    const QString serial = alarms->serial();
    if (serial.isEmpty())
        return;
    AlarmLimitsDialog dialog(serial, storedAlarmLimits(*settings, serial), this);
    dialog.setObjectName(QStringLiteral("alarmLimitsDialog"));
    if (dialog.exec() == QDialog::Accepted)
        alarms->setLimits(dialog.limits());
}

void MainWindow::alarmHistoryTriggered()
{
    // One window for the session, read again whenever it is shown.
    if (!alarmHistory)
        alarmHistory = new AlarmHistory(WindowAlarms::logPath(), this);
    alarmHistory->reload();
    alarmHistory->show();
    alarmHistory->raise();
    alarmHistory->activateWindow();
}

void MainWindow::showViewerAlarmLimits(RecordingViewer *viewer)
{
    // The recording of an instrument named in its file's name is shown with that one's limits, any other with
    // the connected instrument's: a recording is most often of the instrument being watched.
    const QString serial = alarmSerialInFileName(*settings, viewer->fileName());
    const AlarmLimits limits = serial.isEmpty() ? alarms->limits() : storedAlarmLimits(*settings, serial);
    // The viewer's statistics take them, and its plot draws them as it draws limits typed there.
    if (limits.high || limits.low)
        viewer->statisticsPanel()->setLimits(limits);
}
