#include "windowinstrument.h"

#include "mainwindow.h"
#include "ptyinstrument.h"
#include "ui_mainwindow.h"

void selectPort(MainWindow &window, const QString &portName)
{
    window.ui->serialPortCombo->addItem(portName, portName);
    window.ui->serialPortCombo->setCurrentIndex(window.ui->serialPortCombo->count() - 1);
}

void openInstrumentPort(MainWindow &window, PtyInstrument &instrument)
{
    selectPort(window, instrument.portName());
    window.serialPortOpenButtonClicked();
}
