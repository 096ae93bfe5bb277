// A recording's report as a page a lab files: the title, the plot of the range with its limits and gaps, the
// figures (the texts thermavik-cli report prints), the gaps and excursions (the first of each, with the count
// of the rest), how the mean kinetic temperature was weighted, and the file's size and SHA-256, written as a
// PDF with its fonts embedded.
#pragma once

#include "file-digest.h"
#include "recording-report.h"
#include "series-statistics.h"

#include <QDateTime>
#include <QPair>
#include <QString>
#include <QVector>

struct ReportPage
{
    // Gaps and excursions listed on the page and in the viewer's panel; the rest are counted.
    static constexpr int listedRows = 50;

    RecordingReport report;
    // The readings the plot draws (the whole recording; the range chooses what is shown).
    RecordedSeries series;
    FileDigest digest;
    // As the user gave it; the file's name when empty.
    QString title;
    QDateTime madeAt;
    // The program and its version: "thermavik-report 1.8".
    QString madeBy;
};

// The figures of a report as rows of a label and a value ("Mean", "293.150 K"), in the order and words of the
// tool's text report; with items, also one row per gap and excursion listed ("Gap", "from ... to ..., ...").
QVector<QPair<QString, QString>> reportFigureRows(const RecordingReport &report, bool items = false);
// The page's heading: the title given, or the name of the file.
QString reportHeading(const ReportPage &page);

// Writes the page (and as many more as the lists need) to fileName, which is replaced only once the document is
// whole. False with the reason in *error.
bool writeReportPdf(const ReportPage &page, const QString &fileName, QString *error);
