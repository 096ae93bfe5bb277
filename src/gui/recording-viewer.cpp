/*
 * The window for one recording file: a RecordingPlot in the middle, a statistics dock at the
 * right, and a status line with progress, cancel and close. openRecording makes a
 * BackgroundRecordingRead whose progressed and finished signals drive showProgress and
 * readFinished. Each finished read's readings are taken into m_series, and showReadings hands them
 * to the plot and the statistics panel and rewrites the status line. Follow runs a timer that
 * starts a new read whenever the file has changed, and a moved time axis narrows the statistics to
 * the range shown. Report export works out its figures in a BackgroundJob and writes the PDF back
 * on the window's thread.
 */
#include "recording-viewer.h"

#include "application.h"
#include "background-job.h"
#include "duration-text.h"
#include "file-dialog-names.h"
#include "plot-interaction.h"
#include "recording-plot.h"
#include "recording-viewer-read.h"
#include "report-page.h"
#include "statistics-panel.h"
#include "window-shortcuts.h"

#include <QAction>
#include <QDir>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <qwt_scale_widget.h>

namespace {

// Uses the singular only for exactly one: counted(0, "gap", "gaps") gives "0 gaps", counted(1,
// "gap", "gaps") gives "1 gap".
QString counted(qint64 count, const QString &one, const QString &many)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

} // namespace

RecordingViewer::RecordingViewer(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("recordingViewer"));
    // Closing deletes the window and with it m_read, its child, whose destructor cancels a running
    // read.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Recording viewer"));
    resize(1280, 640);

    m_plot = new RecordingPlot(this);
    m_plot->setObjectName(QStringLiteral("recordingPlot"));
    setCentralWidget(m_plot);

    m_interaction = new PlotInteraction(m_plot, PlotInteraction::Pausing::NotPausable, [](const QPointF &pos) {
        return QStringLiteral("%1, %2 K").arg(RecordingPlot::timeText(pos.x())).arg(pos.y(), 0, 'f', 3);
    });

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("recordingStatusLabel"));
    statusBar()->addWidget(m_statusLabel, 1);
    // While a message from the interaction is shown, it covers m_statusLabel until its timeout or
    // the next message.
    connect(m_interaction, &PlotInteraction::statusMessage, statusBar(), &QStatusBar::showMessage);
    // Shown while a read takes longer than a moment.
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("recordingProgressBar"));
    // The same scale as the read's permille, so 500 is shown as "50 %".
    m_progressBar->setRange(0, 1000);
    m_progressBar->setFormat(QStringLiteral("%p %"));
    m_progressBar->setMaximumWidth(160);
    m_progressBar->hide();
    statusBar()->addPermanentWidget(m_progressBar);
    m_cancelButton = new QPushButton(tr("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("recordingCancelButton"));
    m_cancelButton->setToolTip(tr("Stop reading; what was read stays shown"));
    m_cancelButton->hide();
    statusBar()->addPermanentWidget(m_cancelButton);
    connect(m_cancelButton, &QPushButton::clicked, this, &RecordingViewer::cancelReading);
    auto *closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("recordingCloseButton"));
    statusBar()->addPermanentWidget(closeButton);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    addCloseShortcuts(this);

    m_followTimer = new QTimer(this);
    m_followTimer->setInterval(followIntervalMs);
    connect(m_followTimer, &QTimer::timeout, this, &RecordingViewer::readAppended);

    auto *toolBar = addToolBar(tr("Recording"));
    toolBar->setObjectName(QStringLiteral("recordingToolBar"));
    toolBar->setMovable(false);
    m_followAction = toolBar->addAction(tr("Follow"));
    m_followAction->setObjectName(QStringLiteral("actionFollow"));
    m_followAction->setCheckable(true);
    m_followAction->setToolTip(tr("Keep reading what a running recording appends"));
    connect(m_followAction, &QAction::toggled, this, &RecordingViewer::setFollowing);
    toolBar->addAction(m_interaction->resetViewAction());
    toolBar->addAction(m_interaction->exportImageAction());
    QAction *exportReportAction = toolBar->addAction(tr("Export report..."));
    exportReportAction->setObjectName(QStringLiteral("actionExportReport"));
    exportReportAction->setToolTip(tr("Write the plot and the statistics of the range shown as a PDF page"));
    connect(exportReportAction, &QAction::triggered, this, &RecordingViewer::exportReport);
    m_reportJob = new BackgroundJob(this);

    m_statistics = new StatisticsPanel(this);
    auto *dock = new QDockWidget(tr("Statistics"), this);
    dock->setObjectName(QStringLiteral("statisticsDock"));
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock->setWidget(m_statistics);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    // setLimits only moves the limit lines; the replot draws them and lets the automatic scale
    // take them in.
    connect(m_statistics, &StatisticsPanel::limitsChanged, this, [this](const AlarmLimits &limits) {
        m_plot->setLimits(limits);
        m_plot->replot();
    });
    // The view settles before its range is read: a zoom moves the scale first and is marked as the user's after.
    m_viewTimer = new QTimer(this);
    m_viewTimer->setSingleShot(true);
    m_viewTimer->setInterval(0);
    connect(m_viewTimer, &QTimer::timeout, this, &RecordingViewer::viewChanged);
    // A zoom can change the scale more than once; restarting the zero-interval timer folds the
    // changes into one viewChanged on the next pass of the event loop.
    connect(m_plot->axisWidget(QwtPlot::xBottom), &QwtScaleWidget::scaleDivChanged, m_viewTimer,
            QOverload<>::of(&QTimer::start));
}

RecordingViewer::~RecordingViewer() = default;

bool RecordingViewer::openRecording(const QString &fileName)
{
    m_fileName = fileName;
    setWindowTitle(tr("%1 - Recording viewer").arg(QFileInfo(fileName).fileName()));
    m_plot->setTitle(QFileInfo(fileName).fileName());
    // A read of another file still running ends without a word.
    delete m_read;
    // Connected before start, so that the new read's first progress and end reach this window.
    m_read = new BackgroundRecordingRead(fileName, this);
    connect(m_read, &BackgroundRecordingRead::progressed, this, &RecordingViewer::showProgress);
    connect(m_read, &BackgroundRecordingRead::finished, this, &RecordingViewer::readFinished);
    // Clearing the series and handing the empty one to the plot keeps the previous file's readings
    // from showing while the new read runs.
    m_series.clear();
    m_plot->setReadings(m_series);
    m_skippedLines = 0;
    m_bytesRead = 0;
    m_longestGapSeconds = 0.0;
    // -1 means that no read was cancelled.
    m_cancelledAt = -1;
    m_interaction->resetView();
    // When the file cannot be opened, no read starts, the problem shows in the status line and the
    // call returns false.
    m_error = m_read->openProblem();
    if (m_error.isEmpty())
        m_read->start();
    showReadings();
    return m_error.isEmpty();
}

bool RecordingViewer::isReading() const
{
    return m_read && m_read->isRunning();
}

void RecordingViewer::cancelReading()
{
    // With no read running there is nothing to stop.
    if (!isReading())
        return;
    m_read->cancel();
    // Disabled until readFinished enables it again, so that the read is not cancelled twice.
    m_cancelButton->setEnabled(false);
}

void RecordingViewer::setFollowing(bool following)
{
    // setChecked emits toggled only on a change, so a call made from the toggled signal itself or
    // from readFinished comes back here at most once more and then stops.
    m_followAction->setChecked(following);
    if (following)
        m_followTimer->start();
    else
        m_followTimer->stop();
    // Reads at once rather than waiting for the first tick.
    if (following)
        readAppended();
    updateStatus();
}

bool RecordingViewer::isFollowing() const
{
    // Taken from the timer, not from the action's check mark.
    return m_followTimer->isActive();
}

void RecordingViewer::readAppended()
{
    // hasChanged is false while a read runs, so ticks during a long read start nothing.
    if (m_read && m_read->hasChanged())
        m_read->start();
}

void RecordingViewer::showProgress(int permille)
{
    // The first progress arrives no sooner than the read's progress interval after it began, so a
    // short read never shows the bar or the button.
    m_progressBar->setValue(permille);
    m_progressBar->show();
    m_cancelButton->show();
}

void RecordingViewer::readFinished()
{
    // Moved out of the read, so a second call would find nothing.
    BackgroundRecordingRead::Outcome outcome = m_read->takeOutcome();
    m_progressBar->hide();
    m_cancelButton->hide();
    m_cancelButton->setEnabled(true);
    // The plot and the statistics let go of the readings first, so that appending to them copies nothing.
    m_plot->setReadings(RecordedSeries());
    m_statistics->setRecording(m_fileName, m_read->path(), RecordedSeries(), 0);
    m_series.take(outcome.readings);
    m_skippedLines = outcome.skippedLines;
    m_bytesRead = outcome.bytesRead;
    m_longestGapSeconds = outcome.longestGapSeconds;
    m_error = outcome.error;
    const bool cancelled = outcome.result == RecordingReader::Result::Cancelled;
    // The permille the thread last stored before it stopped; 437 is shown in the status line as
    // "43 %", since it is divided by 10 as an integer.
    m_cancelledAt = cancelled ? m_read->permille() : -1;
    // Following would read on at once what the user just stopped.
    if (cancelled)
        setFollowing(false);
    showReadings();
}

void RecordingViewer::showReadings()
{
    m_plot->setReadings(m_series);
    // A view the user placed stays; the automatic one takes in the new readings.
    m_plot->replot();
    if (m_read)
        m_statistics->setRecording(m_fileName, m_read->path(), m_series, m_skippedLines);
    updateStatus();
}

QString RecordingViewer::statusText() const
{
    return m_statusLabel->text();
}

void RecordingViewer::updateStatus()
{
    if (!m_read)
        return;
    const QString path = QDir::toNativeSeparators(m_read->path());
    QStringList parts;
    const QVector<double> &times = m_series.times;
    if (!m_error.isEmpty())
        parts << m_error;
    if (m_cancelledAt >= 0)
        parts << tr("Reading cancelled at %1 %: the rest of %2 is not shown").arg(m_cancelledAt / 10).arg(path);
    // "Reading" only while the first read is still running; once it ends with nothing, "No
    // readings".
    if (times.isEmpty() && isReading())
        parts << tr("Reading %1").arg(path);
    else if (times.isEmpty())
        parts << tr("No readings in %1").arg(path);
    else
        parts << tr("%1 from %2 to %3")
                     .arg(counted(times.size(), tr("reading"), tr("readings")), RecordingPlot::timeText(times.first()),
                          RecordingPlot::timeText(times.last()));
    // One break in the series is one gap.
    if (!m_series.breaks.isEmpty())
        parts << tr("%1, the longest %2")
                     .arg(counted(m_series.breaks.size(), tr("gap"), tr("gaps")), durationText(m_longestGapSeconds));
    if (m_skippedLines > 0)
        parts << counted(m_skippedLines, tr("line skipped"), tr("lines skipped"));
    if (isFollowing())
        parts << tr("following");
    m_statusLabel->setText(parts.join(QStringLiteral("; ")));
}

QwtPlot *RecordingViewer::plot() const
{
    return m_plot;
}

bool RecordingViewer::isWorkingOutFigures() const
{
    // True while a view change waits in the zero-interval timer or the panel is still computing.
    return m_viewTimer->isActive() || m_statistics->isComputing();
}

void RecordingViewer::viewChanged()
{
    // The automatic view takes in the whole recording, also what Follow adds to it.
    if (!m_interaction->isViewMoved()) {
        m_statistics->setRange(RecordingRange());
        return;
    }
    // Normalized so that the minimum comes first even on an inverted axis.
    const QwtInterval shown = m_plot->axisScaleDiv(QwtPlot::xBottom).interval().normalized();
    m_statistics->setRange(instantRange(shown.minValue(), shown.maxValue()));
}

void RecordingViewer::exportReport()
{
    const QString problem = m_statistics->settingsProblem();
    // A settings problem from the statistics panel is reported in place of the export, as is an
    // empty recording.
    if (m_series.isEmpty() || !problem.isEmpty()) {
        QMessageBox::warning(this, tr("Export report"),
                             problem.isEmpty() ? tr("There are no readings to report.") : problem);
        return;
    }
    const QString filter = tr("PDF documents (*.pdf)");
    // Shown without blocking; the finished handler writes the report on acceptance and deletes the
    // dialog either way.
    auto *dialog = new QFileDialog(this);
    dialog->setWindowTitle(tr("Export report"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(filter);
    const QFileInfo recording(m_fileName);
    dialog->setDirectory(recording.absolutePath());
    // Proposes, for example, "run report.pdf" for "run.csv", in the recording's folder.
    dialog->selectFile(recording.completeBaseName() + tr(" report.pdf"));
    connect(dialog, &QFileDialog::finished, this, [this, dialog, filter](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            writeReport(withFilterEnding(files.first(), filter));
        dialog->deleteLater();
    });
    dialog->open();
}

void RecordingViewer::writeReport(const QString &fileName)
{
    // Without a read there is no path to report.
    if (!m_read)
        return;
    ReportPage page;
    page.report.fileName = m_fileName;
    page.report.scan.path = m_read->path();
    page.report.scan.skippedLines = m_skippedLines;
    page.series = m_series;
    page.title = m_statistics->title();
    page.madeBy = QStringLiteral("%1 %2").arg(QLatin1String(Application::name), QLatin1String(Application::version));
    statusBar()->showMessage(tr("Writing the report %1...").arg(QDir::toNativeSeparators(fileName)));
    // The figures and the file's digest take a while on a large recording; the page is drawn here after, with the
    // plot's widgets.
    m_reportJob->start([this, page, fileName, settings = m_statistics->settings(), range = m_statistics->range(),
                        bytes = m_bytesRead](const std::atomic<bool> &cancel) -> BackgroundJob::Delivery {
        ReportPage done = page;
        QString error;
        // A failure in reportSeries returns an empty delivery, so reportReady is never called for
        // it.
        if (!reportSeries(done.series, settings, range, &done.report, &cancel))
            return {};
        digestFile(done.report.scan.path, bytes, &done.digest, &error, &cancel);
        // The delivery runs reportReady with the worked-out page, the file name and any digest
        // error.
        return [this, done, fileName, error] { reportReady(done, fileName, error); };
    });
}

bool RecordingViewer::isExporting() const
{
    return m_reportJob->isRunning();
}

void RecordingViewer::reportReady(const ReportPage &figured, const QString &fileName, const QString &digestError)
{
    ReportPage page = figured;
    // Stamped when the page is written, not when its figures were started.
    page.madeAt = QDateTime::currentDateTime();
    QString error = digestError;
    // A digest error stops the PDF from being written, and the same warning shows it.
    if (error.isEmpty() && writeReportPdf(page, fileName, &error)) {
        statusBar()->showMessage(tr("Report saved: %1").arg(QDir::toNativeSeparators(fileName)), 10000);
        return;
    }
    // Removes the "Writing the report" message, which was shown without a timeout.
    statusBar()->clearMessage();
    QMessageBox::warning(this, tr("Export report"), tr("The report was not saved. %1").arg(error));
}
