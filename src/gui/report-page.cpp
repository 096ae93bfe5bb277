/*
 * Lays a recording's report out as PDF pages and writes it. layOut puts down, in order, the
 * heading, the plot, the statistics rows, then with readings the weighting note and the gap and
 * excursion tables, and last the file's table, each through PageLayout; the helpers above build
 * fonts, cell texts and the plot's axis spans. writeReportPdf runs layOut twice, first without a
 * painter to count the pages, then drawing with that total in each footer, and replaces the target
 * file only after both passes.
 */
#include "report-page.h"

#include "page-layout.h"
#include "recording-names.h"
#include "recording-plot.h"
#include "report-output.h"

#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <qwt_plot_renderer.h>

#include <cmath>

namespace {

// Page margin on every side, handed to PageLayout, and the height the plot takes on the page.
constexpr double marginMm = 15.0;
constexpr double plotHeightMm = 85.0;
// A table's heading, its header and a row; the file's table whole.
constexpr double headingRoomMm = 20.0;
constexpr double fileRoomMm = 40.0;

QFont pageFont(const QString &family, QFont::StyleHint hint, double points, bool bold)
{
    QFont f(family);
    // The style hint lets font matching fall back to a family of the same kind when the named one
    // is not installed.
    f.setStyleHint(hint);
    f.setPointSizeF(points);
    f.setBold(bold);
    // Without ligatures the text taken from the page is the text written: "ff" in a digest stays two letters.
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

QFont font(double points, bool bold = false)
{
    return pageFont(QStringLiteral("DejaVu Sans"), QFont::SansSerif, points, bold);
}

QFont fixedFont(double points)
{
    return pageFont(QStringLiteral("DejaVu Sans Mono"), QFont::Monospace, points, false);
}

// A moment's time stamp above its seconds, a duration's seconds above its clock: table cells stay narrow.
QString stacked(const QString &text)
{
    // Every " (" becomes a line break before the parenthesis, so "A (B)" is set as "A" over "(B)";
    // the copy leaves the argument unchanged.
    return QString(text).replace(QStringLiteral(" ("), QStringLiteral("\n("));
}

QString capitalised(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text;
}

// "… and 3 more gaps, not listed."
QString notListedText(int count, const char *one, const char *many)
{
    return QStringLiteral("… and %1 more %2, not listed.").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

// What the time axis spans: the range's instants where it has them, the readings in it otherwise.
QPair<double, double> timeSpan(const ReportPage &page)
{
    const RecordingRange &range = page.report.range;
    const RecordingStatistics::Figures &f = page.report.figures;
    const bool hasReadings = f.readings > 0;
    // Without readings in the range both ends start at zero, which the fallback below looks for.
    double from = hasReadings ? double(f.first.msecsSinceEpoch) : 0.0;
    double to = hasReadings ? double(f.last.msecsSinceEpoch) : 0.0;
    if (range.from && range.from->kind == RangeBound::Kind::Instant)
        from = double(range.from->msecsSinceEpoch);
    if (range.to && range.to->kind == RangeBound::Kind::Instant)
        to = double(range.to->msecsSinceEpoch - 1);
    // With no readings in the range and no instant bounds, the whole series' first and last times
    // span the axis.
    if (!hasReadings && !page.series.isEmpty() && from == 0.0 && to == 0.0) {
        from = page.series.times.first();
        to = page.series.times.last();
    }
    // An empty or reversed span is widened to one second; a single reading at t gives t to t +
    // 1000 ms.
    if (to <= from)
        to = from + 1000.0;
    return {from, to};
}

// The temperatures of the readings shown, and the limits, with a little room around them.
QPair<double, double> temperatureSpan(const ReportPage &page)
{
    const RecordingStatistics::Figures &f = page.report.figures;
    double low = f.readings > 0 ? f.minimum.kelvin : 0.0;
    double high = f.readings > 0 ? f.maximum.kelvin : 1.0;
    for (const std::optional<double> &limit : {f.limits.low, f.limits.high}) {
        if (limit) {
            low = f.readings > 0 ? qMin(low, *limit) : *limit;
            high = f.readings > 0 ? qMax(high, *limit) : *limit;
        }
    }
    // Example: readings from 290 K to 300 K give room 0.5 and an axis from 289.5 to 300.5; a flat
    // span gets 0.5 K either side.
    const double room = high > low ? (high - low) * 0.05 : 0.5;
    return {low - room, high + room};
}

void drawPlot(const ReportPage &page, QPainter *painter, const QRectF &rect)
{
    // A plot made only for this page; its axes are set by hand from the spans above rather than
    // taken from any window.
    RecordingPlot plot;
    plot.setReadings(page.series);
    plot.setLimits(page.report.figures.limits);
    const QPair<double, double> time = timeSpan(page);
    const QPair<double, double> temperature = temperatureSpan(page);
    plot.setAxisScale(QwtPlot::xBottom, time.first, time.second);
    plot.setAxisScale(QwtPlot::yLeft, temperature.first, temperature.second);
    plot.setCanvasBackground(Qt::white);
    plot.setGridPen(QPen(QColor(232, 232, 232), 0.0));
    // Applies the fixed scales before rendering, so the renderer draws the axes with the spans
    // just set.
    plot.updateAxes();
    QwtPlotRenderer renderer;
    // Dropping the background and the canvas frame leaves the plot on the white page without a
    // border.
    renderer.setDiscardFlag(QwtPlotRenderer::DiscardBackground);
    renderer.setDiscardFlag(QwtPlotRenderer::DiscardCanvasFrame);
    renderer.render(&plot, painter, rect);
}

QString mktNote(const RecordingStatistics::Figures &f)
{
    // ΔH is printed with 15 significant digits so the note shows the value the figures carry, and
    // the end of the weighting sentence depends on whether readings were weighted by time.
    return QStringLiteral(
               "Mean kinetic temperature: Tmkt = (ΔH/R) / −ln(Σ wᵢ·e^(−ΔH/(R·Tᵢ)) / Σ wᵢ), with ΔH = %1 kJ/mol and "
               "R = %2 J/(mol·K). Each reading's weight wᵢ is its share of time: half the interval to the reading "
               "before it and half the interval to the one after it. An interval across a gap (readings missing, "
               "or the recording started again) counts for neither reading, so the gaps are left out; %3 The mean, "
               "the standard deviation and the extremes count every reading once. Times above and below the limits "
               "are the readings' weights beyond them.")
        .arg(QString::number(f.deltaH, 'g', 15), QString::number(RecordingStatistics::gasConstant, 'g', 15),
             f.timeWeighted ? QStringLiteral("the weights add up to the time covered.")
                            : QStringLiteral("here no two readings follow each other without a gap, so each "
                                             "reading counts once."));
}

void gapTable(PageLayout &layout, const RecordingStatistics::Figures &f)
{
    // Asks first for the room of a heading, a header and a row, so the heading is kept with the
    // start of its table.
    layout.keepRoom(headingRoomMm);
    layout.paragraph(font(11.0, true), QStringLiteral("Gaps"));
    layout.space(1.0);
    if (f.gaps.isEmpty()) {
        layout.paragraph(font(9.0), QStringLiteral("No gaps."));
        return;
    }
    // Column widths as shares of the line; they add up to one.
    const QVector<double> shares = {0.06, 0.3, 0.3, 0.34};
    // The column headings are the one row passed with the last argument true.
    layout.row(font(8.0, true), shares,
               {QStringLiteral("#"), QStringLiteral("From"), QStringLiteral("To"), QStringLiteral("Duration")}, true);
    // At most listedRows rows are drawn; 57 gaps give 50 rows and "… and 7 more gaps, not listed."
    const int listed = qMin(f.gaps.size(), ReportPage::listedRows);
    for (int i = 0; i < listed; ++i) {
        const RecordingGap &gap = f.gaps.at(i);
        layout.row(font(8.0), shares,
                   {QString::number(i + 1), stacked(reportInstantText(gap.from)), stacked(reportInstantText(gap.to)),
                    stacked(reportSecondsText(gap.seconds()))});
    }
    layout.endTable();
    if (f.gaps.size() > listed)
        layout.paragraph(font(8.0), notListedText(f.gaps.size() - listed, "gap", "gaps"));
}

void excursionTable(PageLayout &layout, const RecordingStatistics::Figures &f)
{
    layout.keepRoom(headingRoomMm);
    layout.paragraph(font(11.0, true), QStringLiteral("Excursions"));
    layout.space(1.0);
    if (f.excursions.isEmpty()) {
        // With no excursions the sentence still names the limits the readings were checked
        // against.
        layout.paragraph(font(9.0), QStringLiteral("No excursions beyond %1.").arg(f.limits.describe()));
        return;
    }
    const QVector<double> shares = {0.03, 0.12, 0.22, 0.22, 0.12, 0.09, 0.2};
    layout.row(font(7.0, true), shares,
               {QStringLiteral("#"), QStringLiteral("Limit"), QStringLiteral("From"), QStringLiteral("To"),
                QStringLiteral("Duration"), QStringLiteral("First"), QStringLiteral("Extreme")},
               true);
    const int listed = qMin(f.excursions.size(), ReportPage::listedRows);
    for (int i = 0; i < listed; ++i) {
        const AlarmRecord &e = f.excursions.at(i);
        layout.row(font(7.0), shares,
                   {QString::number(i + 1),
                    QStringLiteral("%1 %2").arg(alarmKindName(e.kind), reportKelvinText(e.limit)),
                    stacked(reportInstantText({e.start, e.startStamp})),
                    e.isCleared() ? stacked(reportInstantText({e.end, e.endStamp}))
                                  : QStringLiteral("still beyond at the last reading"),
                    stacked(reportSecondsText(e.duration(f.last.seconds))), reportKelvinText(e.firstValue),
                    stacked(reportTemperatureAtText({e.extremeValue, {e.extremeTime, e.extremeStamp}}))});
    }
    layout.endTable();
    if (f.excursions.size() > listed)
        layout.paragraph(font(8.0), notListedText(f.excursions.size() - listed, "excursion", "excursions"));
}

void fileTable(PageLayout &layout, const ReportPage &page)
{
    const QVector<double> shares = {0.25, 0.75};
    layout.keepRoom(fileRoomMm);
    layout.paragraph(font(11.0, true), QStringLiteral("File"));
    layout.space(1.0);
    const RecordingReport &report = page.report;
    const FileDigest &digest = page.digest;
    layout.row(font(9.0), shares, {QStringLiteral("File"), report.fileName});
    // QFileInfo compares the two as files, so Read from appears only when the scan read a
    // different file than the name the report shows.
    if (QFileInfo(report.scan.path) != QFileInfo(report.fileName))
        layout.row(font(9.0), shares, {QStringLiteral("Read from"), report.scan.path});
    QString size = QStringLiteral("%1 bytes").arg(digest.bytes);
    // digest.bytes is what was read and hashed; when the size now differs, the row adds how large
    // the file has grown.
    if (digest.sizeNow != digest.bytes)
        size += QStringLiteral(", the part that was read; the file has grown to %1 bytes since").arg(digest.sizeNow);
    layout.row(font(9.0), shares, {QStringLiteral("Size"), size});
    layout.row(fixedFont(8.0), shares, {QStringLiteral("SHA-256"), QString::fromLatin1(digest.sha256)});
    layout.row(font(9.0), shares, {QStringLiteral("Lines skipped"), QString::number(report.scan.skippedLines)});
    layout.row(font(9.0), shares,
               {QStringLiteral("Made"),
                QStringLiteral("%1 by %2").arg(isoStampText(page.madeAt.toMSecsSinceEpoch()), page.madeBy)});
    layout.endTable();
}

void layOut(PageLayout &layout, const ReportPage &page)
{
    const RecordingReport &report = page.report;
    const RecordingStatistics::Figures &f = report.figures;
    layout.paragraph(font(16.0, true), reportHeading(page));
    // With a title the heading is the title, so the file's name follows on its own line; without
    // one the heading already is the file's name.
    if (!page.title.isEmpty())
        layout.paragraph(font(10.0), QFileInfo(report.fileName).fileName());
    const QString serial = serialNumberInFileName(report.fileName);
    if (!serial.isEmpty())
        layout.paragraph(font(10.0), QStringLiteral("Instrument serial number %1 (from the file's name)").arg(serial));
    layout.paragraph(font(10.0), report.range.isWhole()
                                     ? QStringLiteral("The whole recording")
                                     : QStringLiteral("Range %1").arg(reportRangeText(report.range)));
    layout.space(2.0);
    // The plot is drawn through a callback into a rectangle plotHeightMm high, converted to device
    // units by layout.mm.
    layout.picture(layout.mm(plotHeightMm),
                   [&page](QPainter *painter, const QRectF &rect) { drawPlot(page, painter, rect); });
    layout.space(3.0);

    layout.paragraph(font(11.0, true), QStringLiteral("Statistics"));
    layout.space(1.0);
    const QVector<double> shares = {0.3, 0.7};
    // Called without items: gaps and excursions get their own tables below instead of rows here.
    for (const QPair<QString, QString> &row : reportFigureRows(report))
        layout.row(font(9.0), shares, {row.first, row.second});
    layout.endTable();
    // With no readings only the figures and the file's table appear: no weighting note, no gap or
    // excursion tables.
    if (f.readings > 0) {
        layout.space(1.5);
        layout.paragraph(font(7.5), mktNote(f), QColor(60, 60, 60));
        layout.space(4.0);
        gapTable(layout, f);
        // The excursion table appears only when at least one limit is set.
        if (f.limits.high || f.limits.low) {
            layout.space(4.0);
            excursionTable(layout, f);
        }
    }
    layout.space(4.0);
    fileTable(layout, page);
}

} // namespace

QVector<QPair<QString, QString>> reportFigureRows(const RecordingReport &report, bool items)
{
    QVector<QPair<QString, QString>> rows;
    const int listed = items ? ReportPage::listedRows : 0;
    // Each line of reportText is split at " = "; the key becomes a capitalised label and the text
    // after the three-character separator becomes the value.
    for (const QString &line : reportText(report, listed)) {
        const int separator = line.indexOf(QStringLiteral(" = "));
        const QString key = line.left(separator);
        // The file and the range have places of their own.
        if (key == QLatin1String("read") || key == QLatin1String("skipped lines") || key == QLatin1String("range"))
            continue;
        rows.append({capitalised(key), line.mid(separator + 3)});
    }
    return rows;
}

QString reportHeading(const ReportPage &page)
{
    return page.title.isEmpty() ? QFileInfo(page.report.fileName).fileName() : page.title;
}

bool writeReportPdf(const ReportPage &page, const QString &fileName, QString *error)
{
    // QSaveFile writes to a temporary file and replaces fileName only on commit, so each early
    // return below leaves an existing file as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("Cannot write %1: %2").arg(fileName, file.errorString());
        return false;
    }
    QPdfWriter writer(&file);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // The writer's own margins are zero; PageLayout keeps marginMm itself.
    writer.setPageMargins(QMarginsF());
    writer.setResolution(600);
    writer.setTitle(reportHeading(page));
    writer.setCreator(page.madeBy);
    const QString shortName = QFileInfo(page.report.fileName).fileName();
    const QString madeBy = page.madeBy;
    // The footer keeps its own copies of the short name and the maker, and sets them on the left
    // with "Page n of N" on the right of the footer area.
    const PageLayout::Footer footer = [shortName, madeBy](QPainter *painter, const QRectF &area, int number,
                                                          int pages) {
        painter->setFont(font(7.5));
        painter->setPen(QColor(90, 90, 90));
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("%1 · %2").arg(shortName, madeBy));
        painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter,
                          QStringLiteral("Page %1 of %2").arg(number).arg(pages));
    };
    // The first pass counts the pages.
    PageLayout counting(&writer, nullptr, marginMm, 0, footer);
    // The counting pass gets no painter and a total of zero; only its page count is kept.
    layOut(counting, page);
    const int pages = counting.finish();

    QPainter painter;
    if (!painter.begin(&writer)) {
        *error = QStringLiteral("Cannot write %1: the PDF could not be started").arg(fileName);
        return false;
    }
    // The drawing pass must lay out the same content as the counting pass, or "Page n of N" would
    // disagree with the pages written.
    PageLayout layout(&writer, &painter, marginMm, pages, footer);
    layOut(layout, page);
    layout.finish();
    // The painter is ended before commit, so the PDF is complete when it replaces fileName.
    painter.end();
    if (!file.commit()) {
        *error = QStringLiteral("Cannot write %1: %2").arg(fileName, file.errorString());
        return false;
    }
    return true;
}
