// A recording's report as text lines and as a JSON object, the same figures in both, for the tool and any other
// front end that prints them. Temperatures in kelvin; moments as time stamps with their seconds on the report's
// clock, which tells the two passes of a repeated hour apart.
#pragma once

#include "recording-report.h"

#include <QJsonObject>
#include <QStringList>

// "key = value" lines: the file read, the range, the figures, then one line per gap and per excursion.
QStringList reportText(const RecordingReport &report);
// Every figure at full precision; moments as {"time": ISO 8601 with the offset from UTC, "seconds": ...}.
QJsonObject reportJson(const RecordingReport &report);

// "2026-12-13 17:00:00.000", local time as recordings write it.
QString recordingStampText(qint64 msecsSinceEpoch);
// "2026-12-13T17:00:00.000+01:00".
QString isoStampText(qint64 msecsSinceEpoch);
