#include "report-source.h"

#include "recording-reader.h"

bool readReportPage(const QString &fileName, const ReportOptions &options, ReportPage *page, QString *error)
{
    RecordingReader reader(fileName);
    if (reader.readMore() == RecordingReader::Result::Failed) {
        *error = reader.errorString();
        return false;
    }
    page->series.clear();
    RecordingReadings readings = reader.takeReadings();
    page->series.take(readings);
    if (page->series.isEmpty()) {
        *error = QStringLiteral("%1 holds no readings").arg(reader.path());
        return false;
    }
    page->report = RecordingReport();
    page->report.fileName = fileName;
    page->report.scan.path = reader.path();
    page->report.scan.skippedLines = reader.skippedLines();
    reportSeries(page->series, options.settings, options.range, &page->report);
    return digestFile(reader.path(), reader.bytesRead(), &page->digest, error);
}
