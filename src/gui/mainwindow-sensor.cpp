// The custom sensor page: calibration table file, preview, transpose and upload.
#include "mainwindow.h"

#include "calibration-table.h"
#include "device-serial.h"
#include "plot-interaction.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QVBoxLayout>
#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_engine.h>

void MainWindow::setUpSensorPlot()
{
    sensorPlot = new QwtPlot(this);
    auto *layout = new QVBoxLayout;
    layout->addWidget(sensorPlot);
    ui->sensorPlotFrame->setLayout(layout);

    sensorCurve = new QwtPlotCurve(QStringLiteral("Sensor"));
    sensorCurve->setPen(QPen(QBrush(Qt::red), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    sensorCurve->setYAxis(QwtPlot::yLeft);
    sensorCurve->attach(sensorPlot);

    sensorPlot->setTitle(QStringLiteral("Sensor"));
    sensorPlot->enableAxis(QwtPlot::yLeft);
    sensorPlot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("V"));
    sensorPlot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("T"));
    sensorPlot->setAxisScaleEngine(QwtPlot::yLeft, new QwtLogScaleEngine(10));
    sensorPlot->setAxisAutoScale(QwtPlot::yLeft, true);
    sensorPlot->setAxisAutoScale(QwtPlot::xBottom, true);

    sensorPlot->insertLegend(new QwtLegend, QwtPlot::RightLegend, -1.0);

    sensorInteraction = new PlotInteraction(sensorPlot, PlotInteraction::Pausing::NotPausable, [](const QPointF &pos) {
        return QString::asprintf("T %.3f, V %.6g", pos.x(), pos.y());
    });
    connect(sensorInteraction, &PlotInteraction::statusMessage, ui->statusBar, &QStatusBar::showMessage);
}

void MainWindow::showSensorTable()
{
    sensorCurve->setSamples(sensorX, sensorY);
    sensorPlot->replot();
}

void MainWindow::loadSensorFile(const QString &fileName)
{
    QFile file(fileName);
    // An unreadable file reads as empty and clears the table like a file without usable lines.
    const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();

    sensorX.clear();
    sensorY.clear();
    sensorX.reserve(2048);
    sensorY.reserve(2048);
    parseCalibrationTable(content, sensorX, sensorY);
    showSensorTable();
}

void MainWindow::sensorFileChooseButtonClicked()
{
    const QString lastPath = settings->value(SettingsKeys::sensorFileLastPath, QString()).toString();

    QFileDialog dialog;
    if (!lastPath.isEmpty())
        dialog.setDirectory(lastPath);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(tr("Data files (*.cal *.dat *.tab *.txt);;All files (*.*)"));
    if (!dialog.exec())
        return;

    settings->setValue(SettingsKeys::sensorFileLastPath, dialog.directory().path());
    const QStringList selected = dialog.selectedFiles();
    if (selected.isEmpty())
        return;
    const QString fileName = selected.first();
    ui->sensorFileEdit->setText(fileName);
    // Remembered so that the next start shows the same table again.
    settings->setValue(SettingsKeys::customSensorFile, fileName);
    loadSensorFile(fileName);
    // Otherwise the empty preview would be the only hint (decimal commas, a file of another kind).
    if (sensorX.isEmpty())
        ui->statusBar->showMessage(tr("No calibration points in %1").arg(fileName));
}

void MainWindow::sensorTransposeButtonClicked()
{
    if (sensorX.isEmpty())
        return;
    sensorX.swap(sensorY);
    showSensorTable();
}

void MainWindow::sensorUploadButtonClicked()
{
    if (!device)
        return;
    if (device->runningTransfer() == Device::Transfer::FirmwareUpgrade) {
        ui->statusBar->showMessage(tr("Calibration upload refused: a firmware upgrade is running"));
        return;
    }
    // An empty table would erase the instrument's table and leave none in its place.
    if (sensorX.isEmpty()) {
        ui->statusBar->showMessage(tr("No calibration points to upload: choose a calibration file first"));
        return;
    }
    const QString name = ui->sensorNameEdit->text();
    settings->setValue(SettingsKeys::customSensorName, name);
    device->uploadCalibration(buildCalibrationImage(name, sensorX, sensorY));
}
