// Live temperature: the number on the status page, the plot of the last readings and
// the recording of readings to a file.
#include "mainwindow.h"

#include "plot-interaction.h"
#include "recording.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QVBoxLayout>
#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>

namespace {

QPen curvePen()
{
    return QPen(QBrush(Qt::red), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

// Every status message about a recording carries one prefix, so a new recording can tell its own stale
// messages from those of the connection.
QString recordingStatus(const QString &detail)
{
    return MainWindow::tr("Recording: %1").arg(detail);
}

} // namespace

void MainWindow::setUpTemperaturePlot()
{
    temperaturePlot = new QwtPlot(this);
    auto *layout = new QVBoxLayout;
    layout->addWidget(temperaturePlot);
    ui->plotFrame->setLayout(layout);

    temperaturePlot->setTitle(QStringLiteral("Temperature"));
    temperaturePlot->enableAxis(QwtPlot::yLeft);
    temperaturePlot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("T, K"));
    temperaturePlot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("t"));

    temperatureCurve = new QwtPlotCurve(QStringLiteral("T"));
    temperatureCurve->setPen(curvePen());
    temperatureCurve->setYAxis(QwtPlot::yLeft);
    temperatureCurve->attach(temperaturePlot);

    temperaturePlot->insertLegend(new QwtLegend, QwtPlot::RightLegend, -1.0);

    temperatureInteraction =
        new PlotInteraction(temperaturePlot, PlotInteraction::Pausing::Pausable,
                            [](const QPointF &pos) { return QString::asprintf("%.3f s, %.3f K", pos.x(), pos.y()); });
    connect(temperatureInteraction, &PlotInteraction::statusMessage, ui->statusBar, &QStatusBar::showMessage);
    // Resuming shows what arrived meanwhile; the interaction then returns to the automatic view.
    connect(temperatureInteraction, &PlotInteraction::pausedChanged, this, [this](bool paused) {
        if (!paused)
            temperatureCurve->setSamples(plotX, plotY);
    });
}

void MainWindow::temperatureChanged(double value)
{
    currentTemperature = value;
    ui->temperatureValue->setText(QString::asprintf("%5.3lf K", value));
    pushPoint();
}

void MainWindow::pushPoint()
{
    const double now = plotTimer.elapsed() / 1000.0;
    if (plotTimes.size() >= maxPlotPoints)
        plotTimes.removeFirst();
    if (plotX.size() >= maxPlotPoints)
        plotX.removeFirst();
    if (plotY.size() >= maxPlotPoints)
        plotY.removeFirst();
    plotTimes.append(now);
    plotX.append(now);
    plotY.append(currentTemperature);
    for (int i = 0; i < plotTimes.size(); ++i)
        plotX[i] = plotTimes[i] - now;
    // A paused picture stays as it was; the readings go on into the vectors and the recording.
    if (!temperatureInteraction->isPaused()) {
        temperatureCurve->setSamples(plotX, plotY);
        // Every x moved left by the time since the previous reading: a view the user placed moves with them.
        if (plotTimes.size() > 1)
            temperatureInteraction->shiftView(QwtPlot::xBottom, plotTimes.at(plotTimes.size() - 2) - now);
        temperaturePlot->replot();
    }

    if (recording)
        recordReading();
}

void MainWindow::plotClearButtonClicked()
{
    plotTimes.clear();
    plotX.clear();
    plotY.clear();
    temperatureCurve->setSamples(plotX, plotY);
    temperaturePlot->replot();
}

void MainWindow::recordReading()
{
    const QString fileName = ui->outputFileNameEdit->text();
    QString error;
    if (!appendRecording(fileName, QDateTime::currentDateTime(), recordTimer.elapsed() / 1000.0, currentTemperature,
                         &error)) {
        // The reading is lost, so the user must know; the next reading tries again.
        recordingFailed = true;
        const QString message = recordingStatus(error);
        if (ui->statusBar->currentMessage() != message)
            ui->statusBar->showMessage(message);
        return;
    }
    if (recordingFailed) {
        recordingFailed = false;
        ui->statusBar->showMessage(
            recordingStatus(tr("writing %1 again, readings were lost meanwhile").arg(recordingFilePath(fileName))));
    }
}

void MainWindow::outputFileSelectButtonClicked()
{
    const QString current = ui->outputFileNameEdit->text();
    const QString directory = settings->value(SettingsKeys::sensorFileLastPath, QDir::homePath()).toString();

    auto *dialog = new QFileDialog(this);
    dialog->setDirectory(directory);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(tr("XLSX files (*.xlsx);;CSV files (*.csv);;Data files (*.dat *.tsv *.txt)"));
    // Selected after the filter: in save mode a new filter rewrites the extension of the name shown.
    if (!current.isEmpty())
        dialog->selectFile(current);
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        if (result == QDialog::Accepted) {
            settings->setValue(SettingsKeys::sensorFileLastPath, dialog->directory().path());
            const QStringList files = dialog->selectedFiles();
            if (!files.isEmpty())
                ui->outputFileNameEdit->setText(files.first());
        }
        dialog->deleteLater();
    });
    dialog->open();
}

void MainWindow::outputFileSaveStartButtonClicked()
{
    recordTimer.start();
    recording = true;
    recordingFailed = false;
    if (ui->statusBar->currentMessage().startsWith(recordingStatus(QString())))
        ui->statusBar->clearMessage();

    ui->outputFileNameEdit->setEnabled(false);
    ui->outputFileSelectButton->setEnabled(false);
    ui->outputFileSaveStartButton->setEnabled(false);
    ui->outputFileSaveStopButton->setEnabled(true);
}

void MainWindow::outputFileSaveStopButtonClicked()
{
    recording = false;
    const QString fileName = ui->outputFileNameEdit->text();
    if (recordingFormatFor(fileName) == RecordingFormat::Xlsx) {
        QString error;
        // The ".tmp" file keeps every reading, so a failed save loses nothing once the user is told.
        if (buildRecordingWorkbook(fileName, &error) == WorkbookResult::Failed)
            ui->statusBar->showMessage(recordingStatus(error));
    }

    ui->outputFileNameEdit->setEnabled(true);
    ui->outputFileSelectButton->setEnabled(true);
    ui->outputFileSaveStartButton->setEnabled(true);
    ui->outputFileSaveStopButton->setEnabled(false);
}
