#include "report-source.h"

#include "recording-reader.h"

#include <QFileInfo>

#include <future>

bool readReportPage(const QString &fileName, const ReportOptions &options, ReportPage *page, QString *error)
{
    RecordingReader reader(fileName);
    // The bytes already there are hashed beside the read and the figures: on two cores the page then takes about
    // their time alone. The rest, if the file grew meanwhile, once the read tells how far it went.
    FileHasher hasher(reader.path());
    QString aheadError;
    std::future<bool> ahead =
        std::async(std::launch::async, [&hasher, &aheadError, size = QFileInfo(reader.path()).size()] {
            return hasher.hashTo(size, &aheadError);
        });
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
    const qint64 bytes = reader.bytesRead();
    // A file cut or replaced during the read is hashed again, as far as the read went, or refused.
    if (!ahead.get() || hasher.hashed() > bytes)
        return digestFile(reader.path(), bytes, &page->digest, error);
    return hasher.hashTo(bytes, error) && hasher.finish(&page->digest, error);
}
