/*
 * Puts a port into the main window's combo box, either directly through its ui and slot or through
 * the refresh and open buttons as a user clicks them. openListedPort judges success by whether the
 * window then holds a device.
 */
#include "windowinstrument.h"

#include "mainwindow.h"
#include "ptyinstrument.h"
#include "ui_mainwindow.h"

#include <QTest>

void selectPort(MainWindow &window, const QString &portName)
{
    // The name serves as both the shown text and the item data, which findData() matches.
    window.ui->serialPortCombo->addItem(portName, portName);
    window.ui->serialPortCombo->setCurrentIndex(window.ui->serialPortCombo->count() - 1);
}

void openInstrumentPort(MainWindow &window, PtyInstrument &instrument)
{
    selectPort(window, instrument.portName());
    window.serialPortOpenButtonClicked();
}

bool openListedPort(MainWindow &window, const QString &portPath)
{
    QTest::mouseClick(window.ui->serialPortsRefreshButton, Qt::LeftButton);
    const int index = window.ui->serialPortCombo->findData(portPath);
    if (index < 0)
        return false;
    window.ui->serialPortCombo->setCurrentIndex(index);
    QTest::mouseClick(window.ui->serialPortOpenButton, Qt::LeftButton);
    return window.device != nullptr;
}
