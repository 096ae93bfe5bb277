// The settings page: read-back of the instrument's settings, editing and saving.
#include "mainwindow.h"

#include "device-serial.h"
#include "logging.h"
#include "settings-commands.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QSettings>

namespace {

// The read-back asks for every setting in the table's order; the stage number indexes it.
int readBackStages()
{
    return instrumentSettings().size();
}

// The "cal" reply names the sensor; the entry's index in the table is its sensorCombo index, -1 when unknown.
int sensorIndexForName(const QString &name)
{
    const QVector<SettingChoice> &choices = findSetting(QStringLiteral("cal"))->choices;
    for (int i = 0; i < choices.size(); ++i) {
        if (name == QLatin1String(choices.at(i).word))
            return i;
    }
    return -1;
}

} // namespace

void MainWindow::getParameters()
{
    qCDebug(lcWindow) << "getParameters(): getParametersStage =" << getParametersStage;
    if (getParametersStage >= 0 && getParametersStage < readBackStages()) {
        if (device)
            device->serialSendCommand(instrumentSettings().at(getParametersStage).query());
        return;
    }
    getParametersStage = -1;
}

void MainWindow::deviceParameterReceived(const QString &key, const QString &value)
{
    qCDebug(lcWindow) << "deviceParameterReceived(): key =" << key << ", value = " << value;

    // Showing the instrument's values must not be taken for user edits: the settings slots
    // running inside the widget changes below see this flag and neither store nor send.
    updatingFromDevice = true;

    bool ok = false;
    if (key == QLatin1String("cal")) {
        const int index = sensorIndexForName(value);
        if (index >= 0)
            ui->sensorCombo->setCurrentIndex(index);
        ui->sensorNameValue->setText(ui->sensorCombo->currentText());
    } else if (key == QLatin1String("rs232:period")) {
        const int period = value.toInt(&ok, 10);
        if (ok) {
            if (period == 0) {
                ui->rs232AutomaticOutputCombo->setCurrentIndex(0);
                ui->enableSerialOutputButton->show();
            } else {
                ui->rs232AutomaticOutputCombo->setCurrentIndex(1);
                ui->rs232OutputPeriodSpin->setValue(period);
                ui->enableSerialOutputButton->hide();
            }
        }
    } else if (key == QLatin1String("rs485:period")) {
        const int period = value.toInt(&ok, 10);
        if (ok) {
            if (period == 0) {
                ui->rs485AutomaticOutputCombo->setCurrentIndex(0);
            } else {
                ui->rs485AutomaticOutputCombo->setCurrentIndex(1);
                ui->rs485OutputPeriodSpin->setValue(period);
            }
        }
    } else if (key == QLatin1String("relay1:default")) {
        const int state = value.toInt(&ok, 10);
        if (ok)
            ui->relay1DefaultStateCombo->setCurrentIndex(state);
    } else if (key == QLatin1String("relay1:temp")) {
        const double temperature = value.toDouble(&ok);
        if (ok)
            ui->relay1TempSpin->setValue(temperature);
    } else if (key == QLatin1String("relay1:hyst")) {
        const double hysteresis = value.toDouble(&ok);
        if (ok)
            ui->relay1HystSpin->setValue(hysteresis);
    } else if (key == QLatin1String("relay2:default")) {
        const int state = value.toInt(&ok, 10);
        if (ok)
            ui->relay2DefaultStateCombo->setCurrentIndex(state);
    } else if (key == QLatin1String("relay2:temp")) {
        const double temperature = value.toDouble(&ok);
        if (ok)
            ui->relay2TempSpin->setValue(temperature);
    } else if (key == QLatin1String("relay2:hyst")) {
        const double hysteresis = value.toDouble(&ok);
        if (ok)
            ui->relay2HystSpin->setValue(hysteresis);
    } else if (key == QLatin1String("display:period")) {
        const int period = value.toInt(&ok, 10);
        if (ok)
            ui->displayRefreshSpin->setValue(period);
    } else if (key == QLatin1String("Vunc")) {
        adcUncalibratedReceived(value);
    } else if (key == QLatin1String("Vcor")) {
        adcCalibratedReceived(value);
    }

    updatingFromDevice = false;

    // The read-back counts replies rather than matching them, so any reply moves it on.
    if (getParametersStage != -1) {
        ++getParametersStage;
        getParameters();
    }
}

// Every settings edit has this shape: values the window shows for the instrument are neither stored
// nor sent back; a user's edit is stored, and sent while a port is open. An empty command sends nothing.
void MainWindow::storeAndSend(QLatin1String key, const QVariant &value, const QString &command)
{
    if (updatingFromDevice)
        return;
    settings->setValue(key, value);
    if (device && !command.isEmpty())
        device->serialSendCommand(command);
}

void MainWindow::sensorChanged(int)
{
    if (updatingFromDevice)
        return;
    const int sensorId = ui->sensorCombo->currentData().toInt();
    ui->sensorNameValue->setText(ui->sensorCombo->currentText());
    storeAndSend(SettingsKeys::sensorId, sensorId, settingCommand("cal", sensorId));
}

void MainWindow::relay1TempSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay1Temperature, value, settingCommand("relay1:temp", value));
}

void MainWindow::relay2TempSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay2Temperature, value, settingCommand("relay2:temp", value));
}

void MainWindow::relay1HystSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay1Hysteresis, value, settingCommand("relay1:hyst", value));
}

void MainWindow::relay2HystSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay2Hysteresis, value, settingCommand("relay2:hyst", value));
}

void MainWindow::relay1DefaultStateChanged(int)
{
    const int state = ui->relay1DefaultStateCombo->currentData().toInt();
    storeAndSend(SettingsKeys::relay1DefaultState, state, settingCommand("relay1:default", state));
}

void MainWindow::relay2DefaultStateChanged(int)
{
    const int state = ui->relay2DefaultStateCombo->currentData().toInt();
    storeAndSend(SettingsKeys::relay2DefaultState, state, settingCommand("relay2:default", state));
}

namespace {

// On the wire automatic output has no switch of its own: "Disabled" goes out as a period of 0.
QString periodCommand(const char *key, const QComboBox *output, const QDoubleSpinBox *period)
{
    const bool enabled = output->currentData().toInt() != 0;
    return settingCommand(key, enabled ? period->value() : 0);
}

} // namespace

void MainWindow::rs232AutomaticOutputChanged(int)
{
    if (updatingFromDevice)
        return;
    const int enabled = ui->rs232AutomaticOutputCombo->currentData().toInt();
    ui->enableSerialOutputButton->setVisible(enabled == 0);
    storeAndSend(SettingsKeys::rs232AutomaticOutput, enabled,
                 periodCommand("rs232:period", ui->rs232AutomaticOutputCombo, ui->rs232OutputPeriodSpin));
}

void MainWindow::rs232OutputPeriodSpinChanged(int)
{
    storeAndSend(SettingsKeys::rs232AutomaticOutputPeriod, ui->rs232OutputPeriodSpin->value(),
                 periodCommand("rs232:period", ui->rs232AutomaticOutputCombo, ui->rs232OutputPeriodSpin));
}

void MainWindow::rs485AutomaticOutputChanged(int)
{
    storeAndSend(SettingsKeys::rs485AutomaticOutput, ui->rs485AutomaticOutputCombo->currentData().toInt(),
                 periodCommand("rs485:period", ui->rs485AutomaticOutputCombo, ui->rs485OutputPeriodSpin));
}

void MainWindow::rs485OutputPeriodSpinChanged(int)
{
    storeAndSend(SettingsKeys::rs485AutomaticOutputPeriod, ui->rs485OutputPeriodSpin->value(),
                 periodCommand("rs485:period", ui->rs485AutomaticOutputCombo, ui->rs485OutputPeriodSpin));
}

// The display period is remembered whatever set it, the instrument included; only user edits are sent.
void MainWindow::displayRefreshSpinChanged(int value)
{
    settings->setValue(SettingsKeys::displayRefreshPeriod, value);
    if (!updatingFromDevice && device)
        device->serialSendCommand(settingCommand("display:period", value));
}

void MainWindow::saveButtonClicked()
{
    if (device)
        device->serialSendCommand(QStringLiteral(":save\n"));
}

// Switching the combo box does the rest through rs232AutomaticOutputChanged.
void MainWindow::enableSerialOutputButtonClicked()
{
    ui->rs232AutomaticOutputCombo->setCurrentIndex(1);
}
