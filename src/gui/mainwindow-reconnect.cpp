// Reconnecting: a lost port is awaited while Tools → "Reconnect automatically" is on. The link's
// PortReconnector looks for the same device once a second (never a mere name) and lets the instrument identify
// itself; the window keeps its Device, so readings, plot and a running recording go on with the same instrument.
#include "mainwindow.h"

#include "duration-text.h"
#include "live-indicators.h"
#include "port-reconnector.h"
#include "recording-session.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QSettings>

void MainWindow::setUpReconnecting()
{
    actionReconnect = ui->menuTools->addAction(tr("Reconnect automatically"));
    actionReconnect->setObjectName(QStringLiteral("actionReconnect"));
    actionReconnect->setCheckable(true);
    actionReconnect->setChecked(
        settings->value(SettingsKeys::reconnectAutomatically, SettingsDefaults::reconnectAutomatically).toBool());
    connect(actionReconnect, &QAction::toggled, this, [this](bool on) {
        settings->setValue(SettingsKeys::reconnectAutomatically, on);
        if (!on && endLostPortWait())
            ui->statusBar->showMessage(tr("Port closed"));
    });
}

bool MainWindow::awaitsLostPort() const
{
    return reconnector && reconnector->isWaiting();
}

void MainWindow::awaitLostPort(const QString &lostMessage)
{
    device->close();
    upgradeAwaitingIdentity = false;
    updateAvailability(false);
    // Close ends the wait; Open on another port does too.
    ui->serialPortCloseButton->setEnabled(true);
    liveIndicators->linkClosed();
    // The instrument that was there must come back; one that never named itself is taken whoever it is, but
    // only on the device the port was, which the reconnector knows by more than its name.
    reconnector->start(device->serialNumber);
    ui->statusBar->showMessage(tr("%1; %2").arg(lostMessage, reconnector->waitText()));
}

bool MainWindow::endLostPortWait()
{
    if (!awaitsLostPort())
        return false;
    closeDevice();
    return true;
}

void MainWindow::lostPortReconnected(const QString &portName, qint64 awayMs)
{
    openPortName = portName;
    updateAvailability(true);
    liveIndicators->linkResumed();
    watchIdentifiedInstrument();
    plotBreaks.startNewPiece();
    ui->statusBar->showMessage(tr("Reconnected to %1 after %2").arg(portName, durationText(awayMs / 1000.0)));
    takeHeldReadings();
}

void MainWindow::otherInstrumentOnLostPort(const QString &portName, const QString &serialNumber)
{
    // Stopping the wait keeps the Device open with the instrument that answered.
    reconnector->stop();
    openPortName = portName;
    updateAvailability(true);
    startNewLink();
    watchIdentifiedInstrument();
    // The running recording belongs to the lost instrument: nothing of this one goes into it.
    if (recording) {
        const QString fileName = recordingSession->fileName();
        outputFileSaveStopButtonClicked();
        ui->statusBar->showMessage(tr("Another instrument (%1) answered on %2: connected to it; recording %3 stopped")
                                       .arg(serialNumber, portName, fileName));
    } else {
        ui->statusBar->showMessage(
            tr("Another instrument (%1) answered on %2: connected to it").arg(serialNumber, portName));
    }
    takeHeldReadings();
}

void MainWindow::takeHeldReadings()
{
    for (double value : reconnector->takeHeldReadings())
        temperatureChanged(value);
}
