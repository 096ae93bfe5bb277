// The settings page: read-back of the instrument's settings, editing and saving.
#include "mainwindow.h"

#include "device-serial.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QSettings>

#include <iterator>

namespace {

// One query per read-back stage; the stage number indexes this list.
const char *const readBackQueries[] = {
    ":cal?\n",         ":rs232:period?\n",   ":rs485:period?\n", ":relay1:default?\n", ":relay1:temp?\n",
    ":relay1:hyst?\n", ":relay2:default?\n", ":relay2:temp?\n",  ":relay2:hyst?\n",    ":display:period?\n",
};
constexpr int readBackStages = int(std::size(readBackQueries));

struct SensorType
{
    int id;           // item data of the sensorCombo entry
    const char *name; // the instrument's name for it
};
// In sensorCombo order, so an entry index of this list is also the combo index.
const SensorType sensorTypes[] = {{0, "zqt"}, {1, "dt-400"}, {2, "dt-670"}, {3, "asc"}, {16, "user"}};

// The "cal" reply names the sensor; -1 when the name is unknown.
int sensorIndexForName(const QString &name)
{
    for (int i = 0; i < int(std::size(sensorTypes)); ++i) {
        if (name == QLatin1String(sensorTypes[i].name))
            return i;
    }
    return -1;
}

// The sensor command for an item data id; empty for an id the instrument does not know.
QString sensorCommand(int id)
{
    for (const SensorType &type : sensorTypes) {
        if (type.id == id)
            return QString::asprintf(":cal %s\n", type.name);
    }
    return QString();
}

} // namespace

void MainWindow::getParameters()
{
    qDebug() << "getParameters(): getParametersStage =" << getParametersStage;
    if (getParametersStage >= 0 && getParametersStage < readBackStages) {
        if (device)
            device->serialSendCommand(QString::fromLatin1(readBackQueries[getParametersStage]));
        return;
    }
    getParametersStage = -1;
}

void MainWindow::deviceParameterReceived(const QString &key, const QString &value)
{
    qDebug() << "deviceParameterReceived(): key =" << key << ", value = " << value;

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
    storeAndSend(SettingsKeys::sensorId, sensorId, sensorCommand(sensorId));
}

void MainWindow::relay1TempSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay1Temperature, value, QString::asprintf(":relay1:temp %5.3lf\n", value));
}

void MainWindow::relay2TempSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay2Temperature, value, QString::asprintf(":relay2:temp %5.3lf\n", value));
}

void MainWindow::relay1HystSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay1Hysteresis, value, QString::asprintf(":relay1:hyst %5.3lf\n", value));
}

void MainWindow::relay2HystSpinChanged(double value)
{
    storeAndSend(SettingsKeys::relay2Hysteresis, value, QString::asprintf(":relay2:hyst %5.3lf\n", value));
}

void MainWindow::relay1DefaultStateChanged(int)
{
    const int state = ui->relay1DefaultStateCombo->currentData().toInt();
    storeAndSend(SettingsKeys::relay1DefaultState, state, QString::asprintf(":relay1:default %d\n", state));
}

void MainWindow::relay2DefaultStateChanged(int)
{
    const int state = ui->relay2DefaultStateCombo->currentData().toInt();
    storeAndSend(SettingsKeys::relay2DefaultState, state, QString::asprintf(":relay2:default %d\n", state));
}

namespace {

// On the wire automatic output has no switch of its own: "Disabled" goes out as a period of 0.
QString periodCommand(const char *format, const QComboBox *output, const QDoubleSpinBox *period)
{
    const bool enabled = output->currentData().toInt() != 0;
    return QString::asprintf(format, enabled ? static_cast<int>(period->value()) : 0);
}

} // namespace

void MainWindow::rs232AutomaticOutputChanged(int)
{
    if (updatingFromDevice)
        return;
    const int enabled = ui->rs232AutomaticOutputCombo->currentData().toInt();
    ui->enableSerialOutputButton->setVisible(enabled == 0);
    storeAndSend(SettingsKeys::rs232AutomaticOutput, enabled,
                 periodCommand(":rs232:period %d\n", ui->rs232AutomaticOutputCombo, ui->rs232OutputPeriodSpin));
}

void MainWindow::rs232OutputPeriodSpinChanged(int)
{
    storeAndSend(SettingsKeys::rs232AutomaticOutputPeriod, ui->rs232OutputPeriodSpin->value(),
                 periodCommand(":rs232:period %d\n", ui->rs232AutomaticOutputCombo, ui->rs232OutputPeriodSpin));
}

void MainWindow::rs485AutomaticOutputChanged(int)
{
    storeAndSend(SettingsKeys::rs485AutomaticOutput, ui->rs485AutomaticOutputCombo->currentData().toInt(),
                 periodCommand(":rs485:period %d\n", ui->rs485AutomaticOutputCombo, ui->rs485OutputPeriodSpin));
}

void MainWindow::rs485OutputPeriodSpinChanged(int)
{
    storeAndSend(SettingsKeys::rs485AutomaticOutputPeriod, ui->rs485OutputPeriodSpin->value(),
                 periodCommand(":rs485:period %d\n", ui->rs485AutomaticOutputCombo, ui->rs485OutputPeriodSpin));
}

// The display period is remembered whatever set it, the instrument included; only user edits are sent.
void MainWindow::displayRefreshSpinChanged(int value)
{
    settings->setValue(SettingsKeys::displayRefreshPeriod, value);
    if (!updatingFromDevice && device)
        device->serialSendCommand(QString::asprintf(":display:period %d\n", value));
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
