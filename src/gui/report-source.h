// A report page's contents taken straight from a recording file, as thermavik-report takes them: the file read
// once with the viewer's reader, the figures worked out from those readings, the digest of the bytes read.
#pragma once

#include "report-options.h"
#include "report-page.h"

// Fills *page (all but the title, the time and the maker) from fileName. False with the reason in *error when
// the file cannot be read or holds no readings.
bool readReportPage(const QString &fileName, const ReportOptions &options, ReportPage *page, QString *error);
