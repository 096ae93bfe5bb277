// The custom sensor page: calibration table file, preview, transpose and upload.
#include "mainwindow.h"

#include "calibration-table.h"
#include "device-serial.h"
#include "plot-interaction.h"
#include "segmented-curve.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>
#include <QVBoxLayout>
#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_engine.h>

#include <cmath>

namespace {

// Problems beyond this many are behind the question's details.
constexpr int maxListedProblems = 12;

QString problemCount(int count)
{
    return count == 1 ? MainWindow::tr("1 problem") : MainWindow::tr("%1 problems").arg(count);
}

} // namespace

void MainWindow::setUpSensorPlot()
{
    sensorPlot = new QwtPlot(this);
    auto *layout = new QVBoxLayout;
    layout->addWidget(sensorPlot);
    ui->sensorPlotFrame->setLayout(layout);

    sensorCurve = new SegmentedCurve(QStringLiteral("Sensor"));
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
    // A logarithmic axis has no place for a voltage that is not positive, and the autoscale would stretch to
    // its limits for one: such points stay out of the preview (Upload names them), and the line breaks there.
    QVector<QPointF> shown;
    QVector<int> breaks;
    shown.reserve(sensorX.size());
    bool left = false;
    for (int i = 0; i < sensorX.size(); ++i) {
        if (!(sensorY.at(i) > 0.0 && std::isfinite(sensorY.at(i)) && std::isfinite(sensorX.at(i)))) {
            left = true;
            continue;
        }
        if (left && !shown.isEmpty())
            breaks.append(shown.size());
        left = false;
        shown.append(QPointF(sensorX.at(i), sensorY.at(i)));
    }
    sensorCurve->setSamples(shown);
    sensorCurve->setBreaks(breaks);
    sensorPlot->replot();
}

void MainWindow::loadSensorFile(const QString &fileName)
{
    // What was said about the previous file must not stand beside this one's table.
    if (!sensorFileMessage.isEmpty() && ui->statusBar->currentMessage() == sensorFileMessage)
        ui->statusBar->clearMessage();
    sensorFileMessage.clear();

    QFile file(fileName);
    // An unreadable file reads as empty and clears the table like a file without usable lines.
    const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();

    sensorX.clear();
    sensorY.clear();
    sensorX.reserve(2048);
    sensorY.reserve(2048);
    sensorFileReport = CalibrationFileReport();
    parseCalibrationTable(content, sensorX, sensorY, &sensorFileReport);
    sensorFileName = fileName;
    showSensorTable();

    const QStringList problems = calibrationTableProblems(sensorX, sensorY, sensorFileReport);
    ui->sensorFileEdit->setToolTip(problems.join(QLatin1Char('\n')));
    // Otherwise the empty preview would be the only hint (decimal commas, a file of another kind).
    if (sensorX.isEmpty())
        sensorFileMessage = tr("No calibration points in %1").arg(fileName);
    else if (!problems.isEmpty())
        sensorFileMessage = tr("%1 calibration points in %2, with %3, the first: %4")
                                .arg(sensorX.size())
                                .arg(fileName, problemCount(problems.size()), problems.first());
    if (!sensorFileMessage.isEmpty())
        ui->statusBar->showMessage(sensorFileMessage);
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
    // A table with problems replaces the instrument's own only when the user says so.
    const QStringList problems = calibrationTableProblems(sensorX, sensorY, sensorFileReport);
    if (!problems.isEmpty() && !confirmSensorUpload(problems)) {
        ui->statusBar->showMessage(tr("Calibration upload cancelled: the instrument keeps its table"));
        return;
    }
    const QString name = ui->sensorNameEdit->text();
    settings->setValue(SettingsKeys::customSensorName, name);
    device->uploadCalibration(buildCalibrationImage(name, sensorX, sensorY));
}

bool MainWindow::confirmSensorUpload(const QStringList &problems)
{
    const QString instrument = device->serialNumber.isEmpty() ? openPortName : device->serialNumber;
    QMessageBox box(QMessageBox::Warning, tr("Calibration upload"),
                    tr("Replace the calibration table on %1 with %2 points from %3?")
                        .arg(instrument)
                        .arg(sensorX.size())
                        .arg(QDir::toNativeSeparators(sensorFileName)),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("calibrationUploadQuestion"));
    // The instrument's table is erased the moment the upload starts, so a problem may not pass by default.
    box.setDefaultButton(QMessageBox::No);
    // A long list would push the buttons off the screen; all of it is behind "Show Details...".
    QStringList shown = problems.mid(0, maxListedProblems);
    if (problems.size() > maxListedProblems) {
        shown << tr("and %1 more").arg(problems.size() - maxListedProblems);
        box.setDetailedText(problems.join(QLatin1Char('\n')));
    }
    box.setInformativeText(tr("The table has %1:").arg(problemCount(problems.size())) + QLatin1Char('\n') +
                           shown.join(QLatin1Char('\n')));
    return box.exec() == QMessageBox::Yes;
}
