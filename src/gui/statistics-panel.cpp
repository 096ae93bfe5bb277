/*
 * Shows figures for the current recording and range, worked out from the limits, delay, hysteresis
 * and ΔH the user sets. Every change of recording, range or setting restarts one single-shot
 * timer, so a burst of changes leads to a single computation once they stop. When the timer fires,
 * startUpdate copies the readings, settings and range into a job on the BackgroundJob. The job's
 * delivery hands the finished report to showReport, which swaps in a freshly built figures widget.
 * Edited limits are checked for the problem label and also sent out through limitsChanged.
 */
#include "statistics-panel.h"

#include "alarm-limits.h"
#include "background-job.h"
#include "report-output.h"
#include "report-page.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Zooming with the wheel moves the view many times a second: the figures follow where it rests.
constexpr int updateDelayMs = 100;

// The range always starts at zero; a caller wanting a higher floor raises the minimum afterwards,
// as the constructor does for ΔH.
QDoubleSpinBox *spinBox(const QString &name, double maximum, int decimals, const QString &suffix)
{
    auto *spin = new QDoubleSpinBox;
    spin->setObjectName(name);
    spin->setRange(0.0, maximum);
    spin->setDecimals(decimals);
    spin->setSuffix(suffix);
    return spin;
}

// Empty text means no limit: settings() leaves the limit unset, and settingsProblem() reports
// nothing for an empty field.
QLineEdit *limitEdit(const QString &name)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(StatisticsPanel::tr("none"));
    edit->setToolTip(StatisticsPanel::tr("Kelvin, or degrees Celsius with a C suffix (8C); empty for none"));
    return edit;
}

} // namespace

StatisticsPanel::StatisticsPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statisticsPanel"));
    // Room for a figure and its time on two lines.
    setMinimumWidth(440);
    m_highEdit = limitEdit(QStringLiteral("highLimitEdit"));
    m_lowEdit = limitEdit(QStringLiteral("lowLimitEdit"));
    // Up to 1e7 seconds at a tenth of a second. The range is set before any value, so a value is
    // only clipped to these bounds and not to QDoubleSpinBox's own default ones.
    m_delaySpin = spinBox(QStringLiteral("delaySpin"), 1e7, 1, tr(" s"));
    m_delaySpin->setToolTip(tr("How long the readings must stay beyond a limit for an excursion"));
    m_hysteresisSpin = spinBox(QStringLiteral("hysteresisSpin"), 1000.0, 3, tr(" K"));
    m_hysteresisSpin->setToolTip(tr("How far back inside a limit the readings must come to end an excursion"));
    m_deltaHSpin = spinBox(QStringLiteral("deltaHSpin"), 10000.0, 3, tr(" kJ/mol"));
    // Raising the minimum after setRange gives ΔH a range of 0.001 to 10000. This keeps zero out
    // of the field.
    m_deltaHSpin->setMinimum(0.001);
    m_deltaHSpin->setValue(StatisticsSettings::defaultDeltaH);
    m_deltaHSpin->setToolTip(tr("The activation energy of the mean kinetic temperature"));
    m_titleEdit = new QLineEdit;
    m_titleEdit->setObjectName(QStringLiteral("reportTitleEdit"));
    m_titleEdit->setPlaceholderText(tr("the file's name"));
    m_titleEdit->setToolTip(tr("The title of the exported report"));

    auto *form = new QFormLayout;
    form->addRow(tr("High limit"), m_highEdit);
    form->addRow(tr("Low limit"), m_lowEdit);
    form->addRow(tr("Delay"), m_delaySpin);
    form->addRow(tr("Hysteresis"), m_hysteresisSpin);
    form->addRow(tr("ΔH"), m_deltaHSpin);
    form->addRow(tr("Report title"), m_titleEdit);

    m_problemLabel = new QLabel;
    m_problemLabel->setObjectName(QStringLiteral("statisticsProblemLabel"));
    m_problemLabel->setWordWrap(true);
    m_problemLabel->setStyleSheet(QStringLiteral("color: #b00000"));
    m_problemLabel->hide();
    m_rangeLabel = new QLabel;
    m_rangeLabel->setObjectName(QStringLiteral("statisticsRangeLabel"));
    m_rangeLabel->setWordWrap(true);
    m_figures = new QScrollArea;
    m_figures->setObjectName(QStringLiteral("statisticsFigures"));
    m_figures->setWidgetResizable(true);
    // With no horizontal scroll bar, the word-wrapped figure labels have to fit the panel's width.
    m_figures->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_problemLabel);
    layout->addWidget(m_rangeLabel);
    layout->addWidget(m_figures, 1);

    m_job = new BackgroundJob(this);
    // Single-shot and restarted by each scheduleUpdate, so only the last of several quick changes
    // starts a computation.
    m_updateTimer = new QTimer(this);
    m_updateTimer->setSingleShot(true);
    m_updateTimer->setInterval(updateDelayMs);
    connect(m_updateTimer, &QTimer::timeout, this, &StatisticsPanel::startUpdate);
    // The limit fields react to editingFinished, so the figures are not redone for each typed
    // character. The spin boxes react to every value change. The title field is left out because
    // the figures do not depend on it; it is read through title().
    for (QLineEdit *edit : {m_highEdit, m_lowEdit})
        connect(edit, &QLineEdit::editingFinished, this, &StatisticsPanel::settingsEdited);
    for (QDoubleSpinBox *spin : {m_delaySpin, m_hysteresisSpin, m_deltaHSpin})
        connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, &StatisticsPanel::settingsEdited);
    // Fills the range label before any recording or range has been set.
    updateRangeLabel();
}

void StatisticsPanel::setRecording(const QString &fileName, const QString &path, const RecordedSeries &series,
                                   qint64 skippedLines)
{
    m_fileName = fileName;
    m_path = path;
    m_series = series;
    m_skippedLines = skippedLines;
    // The figures are only worked out once the timer fires; until then isComputing() reports true.
    scheduleUpdate();
}

void StatisticsPanel::setRange(const RecordingRange &range)
{
    m_range = range;
    scheduleUpdate();
}

void StatisticsPanel::setLimits(const AlarmLimits &limits)
{
    // An absent limit becomes empty text, which settings() reads back as no limit; a present one
    // is written in kelvin with three decimals.
    const auto text = [](const std::optional<double> &kelvin) {
        return kelvin ? QString::number(*kelvin, 'f', 3) : QString();
    };
    m_highEdit->setText(text(limits.high));
    m_lowEdit->setText(text(limits.low));
    m_delaySpin->setValue(limits.delaySeconds);
    m_hysteresisSpin->setValue(limits.hysteresis);
    // setText does not emit editingFinished, so this call is what checks the new text, emits
    // limitsChanged and schedules the figures. The spin boxes' setValue may already have triggered
    // it once for each value that changed.
    settingsEdited();
}

StatisticsSettings StatisticsPanel::settings() const
{
    StatisticsSettings settings;
    settings.deltaH = m_deltaHSpin->value();
    settings.limits.delaySeconds = m_delaySpin->value();
    settings.limits.hysteresis = m_hysteresisSpin->value();
    // One variable serves both parses; a limit is only stored when its parse succeeds. Unreadable
    // text therefore counts as no limit here, while settingsProblem() names it.
    double kelvin = 0.0;
    if (parseTemperatureText(m_highEdit->text().trimmed(), &kelvin))
        settings.limits.high = kelvin;
    if (parseTemperatureText(m_lowEdit->text().trimmed(), &kelvin))
        settings.limits.low = kelvin;
    // Limits that contradict each other watch nothing until they are mended.
    if (settings.limits.high && settings.limits.low && !(*settings.limits.low < *settings.limits.high)) {
        settings.limits.high.reset();
        settings.limits.low.reset();
    }
    return settings;
}

QString StatisticsPanel::settingsProblem() const
{
    // Mirrors the checks in settings(): each case that settings() silently ignores gets a line
    // here. The lines are joined with newlines, and the result is empty when the fields are fine.
    QStringList problems;
    double high = 0.0;
    double low = 0.0;
    const QString highText = m_highEdit->text().trimmed();
    const QString lowText = m_lowEdit->text().trimmed();
    const bool highGiven = !highText.isEmpty();
    const bool lowGiven = !lowText.isEmpty();
    // Parsing is attempted only on non-empty text, so an empty field never counts as unreadable.
    const bool highRead = highGiven && parseTemperatureText(highText, &high);
    const bool lowRead = lowGiven && parseTemperatureText(lowText, &low);
    const QString notATemperature = tr("%1: \"%2\" is no temperature: kelvin, or degrees Celsius with a C suffix (8C)");
    if (highGiven && !highRead)
        problems << notATemperature.arg(tr("High limit"), highText);
    if (lowGiven && !lowRead)
        problems << notATemperature.arg(tr("Low limit"), lowText);
    if (highRead && lowRead && !(low < high))
        problems << tr("The low limit must be below the high one");
    return problems.join(QLatin1Char('\n'));
}

QString StatisticsPanel::title() const
{
    return m_titleEdit->text().trimmed();
}

bool StatisticsPanel::isComputing() const
{
    // A pending timer counts as computing too: the figures shown are out of date from the first
    // change, not just once the job starts.
    return m_updateTimer->isActive() || m_job->isRunning();
}

void StatisticsPanel::settingsEdited()
{
    // The problem label is updated before limitsChanged is emitted, and both happen before the
    // figures are rescheduled.
    const QString problem = settingsProblem();
    m_problemLabel->setText(problem);
    m_problemLabel->setVisible(!problem.isEmpty());
    emit limitsChanged(settings().limits);
    scheduleUpdate();
}

void StatisticsPanel::scheduleUpdate()
{
    m_updateTimer->start();
    // Updating the label here adds the working notice at once, since the timer is now active.
    updateRangeLabel();
}

void StatisticsPanel::startUpdate()
{
    // With no file path, no recording has been set yet and there is nothing to work out.
    if (m_path.isEmpty())
        return;
    RecordingReport report;
    report.fileName = m_fileName;
    report.scan.path = m_path;
    report.scan.skippedLines = m_skippedLines;
    // The readings, settings and range are captured by value, so edits made while the job runs do
    // not reach it. They restart the timer for a later job instead.
    m_job->start([this, report, series = m_series, settings = settings(),
                  range = m_range](const std::atomic<bool> &cancel) -> BackgroundJob::Delivery {
        RecordingReport computed = report;
        // The cancel flag is passed on to reportSeries. When it returns false, the empty Delivery
        // means nothing is shown.
        if (!reportSeries(series, settings, range, &computed, &cancel))
            return {};
        // The delivery only captures the computed report and calls showReport with it.
        return [this, computed] { showReport(computed); };
    });
    // When the timer has just fired it is no longer active, so this keeps the notice only if the
    // job is running.
    updateRangeLabel();
}

void StatisticsPanel::showReport(const RecordingReport &report)
{
    m_report = report;
    // The figures' texts are long: labels that wrap at the panel's width show them whole.
    auto *figures = new QWidget;
    // Each report gets a new widget with its own form; the previous one is deleted when the new
    // one is set.
    auto *form = new QFormLayout(figures);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    int gaps = 0;
    int excursions = 0;
    // Name labels are capped at the width of "Standard deviation" plus 4 pixels; longer names wrap
    // onto a second line.
    const int labelWidth = fontMetrics().horizontalAdvance(QStringLiteral("Standard deviation")) + 4;
    const auto addRow = [form, labelWidth](const QString &label, const QString &value) {
        auto *field = new QLabel(value);
        field->setObjectName(QStringLiteral("figureValue"));
        field->setAccessibleName(label);
        field->setWordWrap(true);
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *name = new QLabel(label);
        // Long names take two lines, leaving the width to the figures.
        name->setWordWrap(true);
        name->setMaximumWidth(labelWidth);
        form->addRow(name, field);
    };
    const RecordingStatistics::Figures &f = report.figures;
    const int listed = ReportPage::listedRows;
    // The row that counts what a list leaves out, added where the list ends.
    QString notListed;
    // Rows named exactly "Gap" or "Excursion" are numbered from 1 in the order they arrive.
    // Because the names are compared untranslated, reportFigureRows must keep these exact strings.
    for (const QPair<QString, QString> &row : reportFigureRows(report, true)) {
        const bool gap = row.first == QLatin1String("Gap");
        const bool excursion = row.first == QLatin1String("Excursion");
        // The first row that is neither a gap nor an excursion closes the list before it, so the
        // "… and N more" row goes right after the last listed entry.
        if (!gap && !excursion && !notListed.isEmpty()) {
            addRow(QString(), notListed);
            notListed.clear();
        }
        if (gap) {
            addRow(tr("Gap %1").arg(++gaps), row.second);
        } else if (excursion) {
            addRow(tr("Excursion %1").arg(++excursions), row.second);
        } else {
            addRow(row.first, row.second);
            // For example, with 13 gaps and a listedRows of 10, the "Gaps" row sets "… and 3 more
            // gaps". That text waits for the end of the gap list.
            if (row.first == QLatin1String("Gaps") && f.gaps.size() > listed)
                notListed = tr("… and %1 more gaps").arg(f.gaps.size() - listed);
            else if (row.first == QLatin1String("Excursions") && f.excursions.size() > listed)
                notListed = tr("… and %1 more excursions").arg(f.excursions.size() - listed);
        }
    }
    // Covers a gap or excursion list that ends the report, where no later row has closed it.
    if (!notListed.isEmpty())
        addRow(QString(), notListed);
    // takeWidget returns the previous figures widget, or null the first time, and the panel
    // deletes it itself.
    delete m_figures->takeWidget();
    m_figures->setWidget(figures);
    // Drops the working notice now that figures are shown, unless another update is already
    // pending.
    updateRangeLabel();
}

void StatisticsPanel::updateRangeLabel()
{
    // Says whether the figures cover the whole recording or only the viewed part, with
    // reportRangeText giving the bounds.
    QString text = m_range.isWhole() ? tr("The whole recording") : tr("The view, %1").arg(reportRangeText(m_range));
    if (isComputing())
        text += tr(" (working out the figures...)");
    m_rangeLabel->setText(text);
}
