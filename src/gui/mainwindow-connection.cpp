// The connection workflow: port list, open, close, quit, identification, availability.
#include "mainwindow.h"

#include "alarm-history.h"
#include "device-serial.h"
#include "instrument-console.h"
#include "live-indicators.h"
#include "logging.h"
#include "port-info.h"
#include "port-list.h"
#include "port-reconnector.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"
#include "window-alarms.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QSettings>
#include <QStatusTipEvent>

void MainWindow::serialPortsRefreshButtonClicked()
{
    showPortList(portListEntries(), ui->serialPortCombo->currentData().toString());
}

void MainWindow::selectNamedPort(const QString &portName)
{
    if (portName.isEmpty())
        return;
    const QVector<PortListEntry> entries = portListEntries();
    // A name the list does not hold (a symbolic link, a terminal no simulator announces, an adapter not plugged
    // in yet) is the user's own entry from now on.
    if (indexOfPortListEntry(entries, portName) < 0)
        namedPort = portName;
    showPortList(entries, portName);
    qCDebug(lcWindow) << "Port selected:" << ui->serialPortCombo->currentText();
}

void MainWindow::showPortList(QVector<PortListEntry> entries, const QString &preferredPort)
{
    if (!namedPort.isEmpty() && indexOfPortListEntry(entries, namedPort) < 0)
        entries.append({namedPort, namedPort, portSystemPath(namedPort), QString()});
    ui->serialPortCombo->clear();
    for (const PortListEntry &entry : entries)
        ui->serialPortCombo->addItem(entry.text, entry.portName);
    // The port chosen stays chosen while it is there; otherwise the one opened last, otherwise the first.
    int index = preferredPort.isEmpty() ? -1 : indexOfPortListEntry(entries, preferredPort);
    if (index < 0)
        index = ui->serialPortCombo->findData(
            settings->value(SettingsKeys::serialPortName, SettingsDefaults::serialPortName).toString());
    if (index >= 0)
        ui->serialPortCombo->setCurrentIndex(index);
}

void MainWindow::serialPortOpenButtonClicked()
{
    // Opening a port ends the wait for a lost one.
    if (device && !endLostPortWait())
        return;
    const QString portName = ui->serialPortCombo->currentData().toString();
    if (portName.isEmpty())
        return;

    qCDebug(lcWindow) << "Opening port" << portName << "...";
    device = new Device(this);
    // Attached before opening, so that the console shows the identification request too.
    attachConsole();
    if (!device->openPort(portName)) {
        // The port is in use, gone or not ours to open: the user needs the reason to do something about it.
        ui->statusBar->showMessage(tr("Cannot open %1: %2").arg(portName, device->errorString()));
        device->deleteLater();
        device = nullptr;
        attachConsole();
        return;
    }
    openPortName = portName;
    updateAvailability(true);
    startNewLink();
    settings->setValue(SettingsKeys::serialPortName, portName);
    ui->statusBar->showMessage(tr("Ready"));

    connect(device, &Device::deviceReset, this, &MainWindow::deviceReset);
    connect(device, &Device::deviceRestarted, this, &MainWindow::deviceRestarted);
    connect(device, &Device::identified, this, &MainWindow::deviceIdentified);
    connect(device, &Device::temperatureChanged, this, &MainWindow::temperatureChanged);
    connect(device, &Device::progress, this, &MainWindow::deviceProgress);
    connect(device, &Device::parameterReceived, this, &MainWindow::deviceParameterReceived);
    connect(device, &Device::portLost, this, &MainWindow::devicePortLost);
    connect(device, &Device::noAnswer, this, &MainWindow::deviceNoAnswer);
    connect(device, &Device::transferFailed, this, &MainWindow::deviceTransferFailed);
    connect(device, &Device::transferFinished, this, &MainWindow::deviceTransferFinished);
    // Made after the window's own connections, so that the window has taken an identification before the
    // reconnector tells what it means.
    reconnector = new PortReconnector(device, device);
    connect(reconnector, &PortReconnector::reconnected, this, &MainWindow::lostPortReconnected);
    connect(reconnector, &PortReconnector::otherInstrument, this, &MainWindow::otherInstrumentOnLostPort);
    reconnector->rememberIdentity(portName);
}

void MainWindow::serialPortCloseButtonClicked()
{
    if (!device || !mayStopUpgrade())
        return;
    closeDevice();
    stopWatchingAlarms();
    ui->statusBar->showMessage(tr("Port closed"));
}

void MainWindow::closeDevice()
{
    qCDebug(lcWindow) << "Closing port ...";
    // The reconnector goes with its Device.
    if (reconnector)
        reconnector->stop();
    reconnector = nullptr;
    device->close();
    device->deleteLater();
    device = nullptr;
    upgradeAwaitingIdentity = false;
    attachConsole();
    updateAvailability(false);
    liveIndicators->linkClosed();
}

void MainWindow::devicePortLost(const QString &reason)
{
    if (!device)
        return;
    // A port opened again while waiting went once more: the reconnector waits on, and what it held is void.
    if (awaitsLostPort())
        return;
    const QString message = tr("Port lost: %1 (%2)").arg(openPortName, reason);
    // The watch stays: the same instrument back, by itself or opened again, clears "disconnected".
    alarms->setLost();
    if (actionReconnect->isChecked()) {
        awaitLostPort(message);
        return;
    }
    closeDevice();
    ui->statusBar->showMessage(message);
}

void MainWindow::deviceNoAnswer()
{
    // The reconnector closes a port opened again on which nobody answers, and waits on.
    if (awaitsLostPort())
        return;
    ui->statusBar->showMessage(noAnswerMessage());
}

QString MainWindow::noAnswerMessage() const
{
    return tr("No instrument answered on %1").arg(openPortName);
}

bool MainWindow::mayStopUpgrade()
{
    if (!device || device->runningTransfer() != Device::Transfer::FirmwareUpgrade)
        return true;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Firmware upgrade"),
        tr("A firmware upgrade is running. Stop it?\n\nThe instrument stays in its boot loader until it is "
           "upgraded again."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void MainWindow::quitTriggered()
{
    serialPortCloseButtonClicked();
    // The user chose to let a running upgrade finish.
    if (device)
        return;
    close();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing the window ends a running upgrade as Quit does; the user is asked first.
    if (!mayStopUpgrade()) {
        event->ignore();
        return;
    }
    if (device) {
        closeDevice();
        ui->statusBar->showMessage(tr("Port closed"));
    }
    if (!finishRecordingBeforeClosing()) {
        event->ignore();
        return;
    }
    if (instrumentConsole)
        instrumentConsole->close();
    if (alarmHistory)
        alarmHistory->close();
    event->accept();
}

bool MainWindow::event(QEvent *event)
{
    // Menus and actions have no status tips, and the empty tip they send on hovering would erase a
    // message that is meant to stay until the program replaces it.
    if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent *>(event)->tip().isEmpty())
        return true;
    return QMainWindow::event(event);
}

void MainWindow::deviceIdentified()
{
    if (!device)
        return;
    ui->modelValue->setText(device->model);
    ui->serialNumberValue->setText(device->serialNumber);
    ui->versionValue->setText(device->version);
    qCDebug(lcWindow) << "Device model" << device->model << "version" << device->version << "serial number"
                      << device->serialNumber;
    // An instrument switched on after the port was opened has answered after all.
    if (ui->statusBar->currentMessage() == noAnswerMessage())
        ui->statusBar->showMessage(tr("Ready"));
    reportUpgradeOutcome();
    watchIdentifiedInstrument();
    if (!device->bootloader) {
        getParametersStage = 0;
        getParameters();
    }
}

void MainWindow::deviceReset()
{
    ui->statusBar->showMessage(tr("Device reset"), 2000);
}

void MainWindow::deviceRestarted() {}

void MainWindow::updateAvailability(bool available)
{
    ui->serialPortCombo->setEnabled(!available);
    ui->serialPortOpenButton->setEnabled(!available);
    ui->serialPortCloseButton->setEnabled(available);
    ui->applyButton->setEnabled(available);
    ui->sensorUploadButton->setEnabled(available);
    ui->upgradeButton->setEnabled(available);
}
