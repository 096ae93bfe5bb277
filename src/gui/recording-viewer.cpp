#include "recording-viewer.h"

#include "duration-text.h"
#include "plot-interaction.h"
#include "recording-reader.h"
#include "reduced-curve.h"
#include "window-shortcuts.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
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
    m_reader = std::make_unique<RecordingReader>(fileName);
    const bool read = m_reader->readMore() != RecordingReader::Result::Failed;
    m_interaction->resetView();
    showReadings();
    return read;
}

void RecordingViewer::setFollowing(bool following)
{
    m_followAction->setChecked(following);
    if (following)
        m_followTimer->start();
    else
        m_followTimer->stop();
    if (following && m_reader)
        readAppended();
    updateStatus();
}

bool RecordingViewer::isFollowing() const
{
    return m_followTimer->isActive();
}

void RecordingViewer::readAppended()
{
    if (!m_reader || !m_reader->hasChanged())
        return;
    // The curve lets go of the readings first, so that appending to them copies nothing.
    m_curve->setSeries({}, {});
    m_reader->readMore();
    showReadings();
}

void RecordingViewer::showReadings()
{
    m_curve->setSeries(m_reader->times(), m_reader->temperatures());
    m_curve->setBreaks(m_reader->breaks());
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
    if (!m_reader)
        return;
    const QString path = QDir::toNativeSeparators(m_reader->path());
    QStringList parts;
    const QVector<double> &times = m_reader->times();
    if (!m_reader->errorString().isEmpty())
        parts << m_reader->errorString();
    if (times.isEmpty())
        parts << tr("No readings in %1").arg(path);
    else
        parts << tr("%1 from %2 to %3")
                     .arg(counted(times.size(), tr("reading"), tr("readings")),
                          localTimeText(times.first(), "yyyy-MM-dd hh:mm:ss"),
                          localTimeText(times.last(), "yyyy-MM-dd hh:mm:ss"));
    if (!m_reader->breaks().isEmpty())
        parts << tr("%1, the longest %2")
                     .arg(counted(m_reader->breaks().size(), tr("gap"), tr("gaps")),
                          durationText(m_reader->longestGapSeconds()));
    if (m_reader->skippedLines() > 0)
        parts << counted(m_reader->skippedLines(), tr("line skipped"), tr("lines skipped"));
    if (isFollowing())
        parts << tr("following");
    m_statusLabel->setText(parts.join(QStringLiteral("; ")));
}
