#include "recording-viewer.h"

#include "duration-text.h"
#include "plot-interaction.h"
#include "recording-viewer-read.h"
#include "reduced-curve.h"
#include "window-shortcuts.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <qwt_date.h>
#include <qwt_date_scale_draw.h>
#include <qwt_date_scale_engine.h>
#include <qwt_plot.h>
#include <qwt_plot_grid.h>

#include <cmath>

namespace {

QString localTimeText(double msecsSinceEpoch, const char *pattern)
{
    return QLocale::c().toString(QwtDate::toDateTime(msecsSinceEpoch, Qt::LocalTime), QLatin1String(pattern));
}

// Qwt aligns a span of less than a second that crosses a whole second to an empty or shifted interval, so a
// short recording or view showed no time axis; milliseconds are decimal, and the linear alignment serves them.
class TimeScaleEngine : public QwtDateScaleEngine
{
public:
    using QwtDateScaleEngine::QwtDateScaleEngine;

    void autoScale(int maxNumSteps, double &x1, double &x2, double &stepSize) const override
    {
        if (intervalType(toDateTime(qMin(x1, x2)), toDateTime(qMax(x1, x2)), maxNumSteps) == QwtDate::Millisecond)
            QwtLinearScaleEngine::autoScale(maxNumSteps, x1, x2, stepSize);
        else
            QwtDateScaleEngine::autoScale(maxNumSteps, x1, x2, stepSize);
    }
};

QString counted(qint64 count, const QString &one, const QString &many)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

} // namespace

RecordingViewer::RecordingViewer(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("recordingViewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Recording viewer"));
    resize(900, 560);

    m_plot = new QwtPlot(this);
    m_plot->setObjectName(QStringLiteral("recordingPlot"));
    m_plot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("T, K"));
    auto *scaleDraw = new QwtDateScaleDraw(Qt::LocalTime);
    scaleDraw->setDateFormat(QwtDate::Second, QStringLiteral("hh:mm:ss"));
    scaleDraw->setDateFormat(QwtDate::Minute, QStringLiteral("hh:mm"));
    scaleDraw->setDateFormat(QwtDate::Hour, QStringLiteral("hh:mm"));
    scaleDraw->setDateFormat(QwtDate::Day, QStringLiteral("yyyy-MM-dd"));
    m_plot->setAxisScaleDraw(QwtPlot::xBottom, scaleDraw);
    m_plot->setAxisScaleEngine(QwtPlot::xBottom, new TimeScaleEngine(Qt::LocalTime));
    auto *grid = new QwtPlotGrid;
    grid->setPen(QColor(0, 0, 0, 40), 0.0, Qt::DotLine);
    grid->attach(m_plot);

    m_curve = new ReducedCurve(QStringLiteral("T"));
    m_curve->setPen(QPen(QBrush(Qt::red), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    m_curve->attach(m_plot);
    setCentralWidget(m_plot);

    m_interaction = new PlotInteraction(m_plot, PlotInteraction::Pausing::NotPausable, [](const QPointF &pos) {
        return QStringLiteral("%1, %2 K").arg(localTimeText(pos.x(), "yyyy-MM-dd hh:mm:ss")).arg(pos.y(), 0, 'f', 3);
    });

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("recordingStatusLabel"));
    statusBar()->addWidget(m_statusLabel, 1);
    connect(m_interaction, &PlotInteraction::statusMessage, statusBar(), &QStatusBar::showMessage);
    // Shown while a read takes longer than a moment.
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("recordingProgressBar"));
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
}

RecordingViewer::~RecordingViewer() = default;

bool RecordingViewer::openRecording(const QString &fileName)
{
    m_fileName = fileName;
    setWindowTitle(tr("%1 - Recording viewer").arg(QFileInfo(fileName).fileName()));
    m_plot->setTitle(QFileInfo(fileName).fileName());
    // A read of another file still running ends without a word.
    delete m_read;
    m_read = new BackgroundRecordingRead(fileName, this);
    connect(m_read, &BackgroundRecordingRead::progressed, this, &RecordingViewer::showProgress);
    connect(m_read, &BackgroundRecordingRead::finished, this, &RecordingViewer::readFinished);
    m_curve->setSeries({}, {});
    m_times.clear();
    m_temperatures.clear();
    m_breaks.clear();
    m_skippedLines = 0;
    m_longestGapSeconds = 0.0;
    m_cancelledAt = -1;
    m_interaction->resetView();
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
    if (!isReading())
        return;
    m_read->cancel();
    m_cancelButton->setEnabled(false);
}

void RecordingViewer::setFollowing(bool following)
{
    m_followAction->setChecked(following);
    if (following)
        m_followTimer->start();
    else
        m_followTimer->stop();
    if (following)
        readAppended();
    updateStatus();
}

bool RecordingViewer::isFollowing() const
{
    return m_followTimer->isActive();
}

void RecordingViewer::readAppended()
{
    if (m_read && m_read->hasChanged())
        m_read->start();
}

void RecordingViewer::showProgress(int permille)
{
    m_progressBar->setValue(permille);
    m_progressBar->show();
    m_cancelButton->show();
}

void RecordingViewer::readFinished()
{
    BackgroundRecordingRead::Outcome outcome = m_read->takeOutcome();
    m_progressBar->hide();
    m_cancelButton->hide();
    m_cancelButton->setEnabled(true);
    // The curve lets go of the readings first, so that appending to them copies nothing.
    m_curve->setSeries({}, {});
    RecordingReadings &readings = outcome.readings;
    if (readings.restarted || m_times.isEmpty()) {
        m_times.swap(readings.times);
        m_temperatures.swap(readings.temperatures);
        m_breaks.swap(readings.breaks);
    } else {
        m_times += readings.times;
        m_temperatures += readings.temperatures;
        m_breaks += readings.breaks;
    }
    m_skippedLines = outcome.skippedLines;
    m_longestGapSeconds = outcome.longestGapSeconds;
    m_error = outcome.error;
    const bool cancelled = outcome.result == RecordingReader::Result::Cancelled;
    m_cancelledAt = cancelled ? m_read->permille() : -1;
    // Following would read on at once what the user just stopped.
    if (cancelled)
        setFollowing(false);
    showReadings();
}

void RecordingViewer::showReadings()
{
    m_curve->setSeries(m_times, m_temperatures);
    m_curve->setBreaks(m_breaks);
    // A view the user placed stays; the automatic one takes in the new readings.
    m_plot->replot();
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
    const QVector<double> &times = m_times;
    if (!m_error.isEmpty())
        parts << m_error;
    if (m_cancelledAt >= 0)
        parts << tr("Reading cancelled at %1 %: the rest of %2 is not shown").arg(m_cancelledAt / 10).arg(path);
    if (times.isEmpty() && isReading())
        parts << tr("Reading %1").arg(path);
    else if (times.isEmpty())
        parts << tr("No readings in %1").arg(path);
    else
        parts << tr("%1 from %2 to %3")
                     .arg(counted(times.size(), tr("reading"), tr("readings")),
                          localTimeText(times.first(), "yyyy-MM-dd hh:mm:ss"),
                          localTimeText(times.last(), "yyyy-MM-dd hh:mm:ss"));
    if (!m_breaks.isEmpty())
        parts << tr("%1, the longest %2")
                     .arg(counted(m_breaks.size(), tr("gap"), tr("gaps")), durationText(m_longestGapSeconds));
    if (m_skippedLines > 0)
        parts << counted(m_skippedLines, tr("line skipped"), tr("lines skipped"));
    if (isFollowing())
        parts << tr("following");
    m_statusLabel->setText(parts.join(QStringLiteral("; ")));
}
