// Live temperature: the number on the status page, the plot of the last readings and
// the recording of readings to a file.
#include "mainwindow.h"

#include "file-dialog-names.h"
#include "live-indicators.h"
#include "plot-interaction.h"
#include "recording-session.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"
#include "window-alarms.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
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

    temperatureCurve = new SegmentedCurve(QStringLiteral("T"));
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
            showPlotPoints();
    });
}

void MainWindow::temperatureChanged(double value)
{
    // A port opened again while waiting: the reconnector holds its readings until the instrument proves to be
    // the lost one.
    if (awaitsLostPort())
        return;
    currentTemperature = value;
    ui->temperatureValue->setText(QString::asprintf("%5.3lf K", value));
    pushPoint();
    liveIndicators->readingTaken();
    alarms->takeReading(value);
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
    // The line's breaks go with the readings they belong to, so that a break scrolls with its reading.
    if (plotBreaks.size() >= maxPlotPoints)
        plotBreaks.removeFirst();
    plotTimes.append(now);
    plotX.append(now);
    plotY.append(currentTemperature);
    plotBreaks.append(now, device);
    for (int i = 0; i < plotTimes.size(); ++i)
        plotX[i] = plotTimes[i] - now;
    // A paused picture stays as it was; the readings go on into the vectors and the recording.
    if (!temperatureInteraction->isPaused()) {
        showPlotPoints();
        // Every x moved left by the time since the previous reading: a view the user placed moves with them.
        if (plotTimes.size() > 1)
            temperatureInteraction->shiftView(QwtPlot::xBottom, plotTimes.at(plotTimes.size() - 2) - now);
        temperaturePlot->replot();
    }

    if (recording)
        recordReading();
}

void MainWindow::startNewLink()
{
    liveIndicators->linkOpened();
    // A picture paused on the previous link's readings would pass for this one's.
    temperatureInteraction->setPaused(false);
}

void MainWindow::plotClearButtonClicked()
{
    plotTimes.clear();
    plotX.clear();
    plotY.clear();
    plotBreaks.clear();
    showPlotPoints();
    temperaturePlot->replot();
}

void MainWindow::showPlotPoints()
{
    temperatureCurve->setSamples(plotX, plotY);
    temperatureCurve->setBreaks(plotBreaks.breaks());
}

void MainWindow::setUpRecording()
{
    // The session reads recordTimer as its clock and restarts it at Start. It is a member rather than a child, so
    // that it goes (waiting for a workbook being built) before the clock and the widgets its signals reach.
    recordingSession = std::make_unique<RecordingSession>(&recordTimer);
    RecordingSession *session = recordingSession.get();
    connect(session, &RecordingSession::writeResumed, this,
            [this](const QString &text) { ui->statusBar->showMessage(recordingStatus(text)); });
    // Also for a sync that fails between readings or at Stop, which loses the readings before it.
    connect(session, &RecordingSession::writeFailed, this,
            [this] { ui->statusBar->showMessage(recordingStatus(recordingSession->writeStatus().text())); });
    connect(session, &RecordingSession::fileMovedAway, this,
            [this](const QString &text) { ui->statusBar->showMessage(recordingStatus(text)); });
    // Another recording holds the file: this one stops rather than write into it once that one ends. Once the
    // reading has been handled, so that the reason stays in the status bar.
    connect(
        session, &RecordingSession::refused, this,
        [this](const QString &reason) {
            if (!recording)
                return;
            outputFileSaveStopButtonClicked();
            ui->statusBar->showMessage(recordingStatus(tr("stopped: %1").arg(reason)));
        },
        Qt::QueuedConnection);
    connect(session, &RecordingSession::buildProgress, this, &MainWindow::workbookBuildProgress);
    connect(session, &RecordingSession::buildFinished, this, &MainWindow::workbookBuildFinished);
    liveIndicators = new LiveIndicators(ui->temperatureValue, ui->statusBar, session, this);
}

void MainWindow::recordReading()
{
    if (recordingSession->append(currentTemperature).written)
        return;
    // The reading is lost, so the user must know, also after another message took the status bar; the next
    // reading tries again.
    const QString message = recordingStatus(recordingSession->writeStatus().text());
    if (ui->statusBar->currentMessage() != message)
        ui->statusBar->showMessage(message);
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
            // The ending decides the format, so a name chosen without one takes the selected filter's.
            if (!files.isEmpty())
                ui->outputFileNameEdit->setText(withFilterEnding(files.first(), dialog->selectedNameFilter()));
        }
        dialog->deleteLater();
    });
    dialog->open();
}

void MainWindow::outputFileSaveStartButtonClicked()
{
    // A name that names no writable file, or a workbook whose rows the build at Stop would lose, is refused
    // here, and the window stays idle rather than pretend to record.
    const Status started = recordingSession->start(ui->outputFileNameEdit->text());
    if (!started) {
        ui->statusBar->showMessage(recordingStatus(tr("not started: %1").arg(started.text())));
        return;
    }
    recording = true;
    liveIndicators->recordingStarted();
    if (ui->statusBar->currentMessage().startsWith(recordingStatus(QString())))
        ui->statusBar->clearMessage();
    setRecordingControls(false, true);
}

void MainWindow::outputFileSaveStopButtonClicked()
{
    recording = false;
    liveIndicators->recordingStopped();
    // Built on a worker thread: a long recording takes seconds, while readings, the label and the plot go on.
    // The controls come back once it is done.
    if (!recordingSession->stop()) {
        setRecordingControls(true, false);
        return;
    }
    setRecordingControls(false, false);
    workbookBuildProgress(0);
}

void MainWindow::setRecordingControls(bool idle, bool recordingRuns)
{
    ui->outputFileNameEdit->setEnabled(idle);
    ui->outputFileSelectButton->setEnabled(idle);
    ui->outputFileSaveStartButton->setEnabled(idle);
    ui->outputFileSaveStopButton->setEnabled(recordingRuns);
}

void MainWindow::workbookBuildProgress(int percent)
{
    ui->statusBar->showMessage(
        recordingStatus(tr("building workbook %1: %2 %").arg(recordingSession->fileName()).arg(percent)));
    if (closingProgress)
        closingProgress->setValue(percent);
}

void MainWindow::workbookBuildFinished()
{
    const QString fileName = recordingSession->fileName();
    const StatusOr<WorkbookResult> &built = recordingSession->buildResult();
    QString outcome;
    if (!built) {
        // The ".tmp" file keeps every reading, so a failed save loses nothing once the user is told.
        outcome = recordingStatus(built.text());
    } else if (built.value() == WorkbookResult::Written) {
        outcome = recordingStatus(tr("workbook %1 written").arg(fileName));
    } else {
        outcome = recordingStatus(tr("no readings for workbook %1").arg(fileName));
    }
    ui->statusBar->showMessage(outcome);
    setRecordingControls(true, false);
    if (!closeWhenBuilt)
        return;

    closeWhenBuilt = false;
    // A window-modal progress dialog handles events inside setValue(), which is where this may run: it must
    // outlive that call.
    if (closingProgress) {
        closingProgress->hide();
        closingProgress->deleteLater();
        closingProgress = nullptr;
    }
    // The window goes away with the message, so a failure is told where it cannot be missed.
    if (!built)
        QMessageBox::warning(this, tr("Recording"),
                             tr("%1\n\nThe readings are kept in %2.").arg(outcome, recordingFilePath(fileName)));
    close();
}

bool MainWindow::finishRecordingBeforeClosing()
{
    // A CSV or tab-separated file is complete as it is; an XLSX recording still needs its workbook.
    if (recording)
        outputFileSaveStopButtonClicked();
    if (!recordingSession->isBuilding())
        return true;
    closeWhenBuilt = true;
    if (!closingProgress) {
        closingProgress = new QProgressDialog(
            tr("Building workbook %1 before closing...").arg(recordingSession->fileName()), QString(), 0, 100, this);
        closingProgress->setWindowTitle(tr("Recording"));
        closingProgress->setWindowModality(Qt::WindowModal);
        closingProgress->setAutoClose(false);
        closingProgress->setAutoReset(false);
        // Shown only if the build takes more than a moment.
        closingProgress->setMinimumDuration(500);
        closingProgress->setValue(0);
    }
    return false;
}
