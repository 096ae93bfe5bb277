// The connection workflow: port list, open, close, quit, identification, availability.
#include "mainwindow.h"

#include "device-serial.h"
#include "settings-keys.h"
#include "simulated-ports.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QSerialPortInfo>
#include <QSettings>

void MainWindow::serialPortsRefreshButtonClicked()
{
    // The remembered port is read before the combo is cleared and rebuilt, so the user's last
    // choice is selected again whenever that port is still listed.
    const QString rememberedPort =
        settings->value(SettingsKeys::serialPortName, SettingsDefaults::serialPortName).toString();
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();

    ui->serialPortCombo->clear();
    // Item data holds the bare port name, which open and the settings use, while the text adds
    // details; if two entries carry the remembered name, the later one ends up selected.
    auto addPort = [this, &rememberedPort](const QString &text, const QString &portName) {
        ui->serialPortCombo->addItem(text, portName);
        if (portName == rememberedPort)
            ui->serialPortCombo->setCurrentIndex(ui->serialPortCombo->count() - 1);
    };

    for (const QSerialPortInfo &port : ports) {
        QStringList details;
        for (const QString &detail : {port.manufacturer(), port.description(), port.serialNumber()}) {
            if (!detail.isEmpty())
                details << detail;
        }
        QString text = port.portName();
        // Empty details are dropped, so a port with only a manufacturer and a description reads
        // "COM3 (maker, description)" and one with no details at all reads just "COM3".
        if (!details.isEmpty())
            text += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');
        addPort(text, port.portName());
    }

    // Pseudo-terminals of running simulators are not serial ports the system lists.
    for (const QString &path : liveSimulatedPorts())
        addPort(path + QStringLiteral(" (Simulated instrument)"), path);
}

void MainWindow::serialPortOpenButtonClicked()
{
    // A second open while a Device exists is ignored; the port must be closed first.
    if (device)
        return;
    const QString portName = ui->serialPortCombo->currentData().toString();
    // An empty combo gives empty item data, so nothing is opened.
    if (portName.isEmpty())
        return;

    qDebug() << "Opening port" << portName << "...";
    device = new Device(this);
    // On failure the Device is handed to deleteLater and the pointer is cleared so the next click
    // can try again; availability, the remembered port and the status message stay as they were.
    if (!device->openPort(portName)) {
        device->deleteLater();
        device = nullptr;
        return;
    }
    updateAvailability(true);
    // The port is remembered only once it has opened, so the next refresh selects it again.
    settings->setValue(SettingsKeys::serialPortName, portName);
    ui->statusBar->showMessage(tr("Ready"));

    connect(device, &Device::deviceReset, this, &MainWindow::deviceReset);
    connect(device, &Device::deviceRestarted, this, &MainWindow::deviceRestarted);
    connect(device, &Device::identified, this, &MainWindow::deviceIdentified);
    connect(device, &Device::temperatureChanged, this, &MainWindow::temperatureChanged);
    connect(device, &Device::progress, this, &MainWindow::deviceProgress);
    connect(device, &Device::parameterReceived, this, &MainWindow::deviceParameterReceived);
}

void MainWindow::serialPortCloseButtonClicked()
{
    if (!device)
        return;
    qDebug() << "Closing port ...";
    device->close();
    // deleteLater, and the pointer is cleared at once, so every handler that checks device treats
    // the port as closed from here on.
    device->deleteLater();
    device = nullptr;
    updateAvailability(false);
    ui->statusBar->showMessage(tr("Port closed"));
}

void MainWindow::quitTriggered()
{
    // Closes the port first, which does nothing when none is open, and only then the window.
    serialPortCloseButtonClicked();
    close();
}

void MainWindow::deviceIdentified()
{
    // An identification arriving after the port was closed finds device null and is ignored.
    if (!device)
        return;
    ui->modelValue->setText(device->model);
    ui->serialNumberValue->setText(device->serialNumber);
    ui->versionValue->setText(device->version);
    qDebug() << "Device model" << device->model << "version" << device->version << "serial number"
             << device->serialNumber;
    // A bootloader instrument is not asked for its settings; otherwise the read-back starts at
    // stage 0, and deviceParameterReceived sends the next query after each reply.
    if (!device->bootloader) {
        getParametersStage = 0;
        getParameters();
    }
}

void MainWindow::deviceReset()
{
    // The message disappears after 2000 ms.
    ui->statusBar->showMessage(tr("Device reset"), 2000);
}

void MainWindow::deviceRestarted()
{
}

void MainWindow::updateAvailability(bool available)
{
    // The port choice and open button are enabled exactly when the port-bound actions are not, so
    // the two groups always flip together.
    ui->serialPortCombo->setEnabled(!available);
    ui->serialPortOpenButton->setEnabled(!available);
    ui->serialPortCloseButton->setEnabled(available);
    ui->applyButton->setEnabled(available);
    ui->sensorUploadButton->setEnabled(available);
    ui->upgradeButton->setEnabled(available);
}
