// A recording's report as text lines and as a JSON object, the same figures in both, for the tool and any other
// front end that prints them. Temperatures in kelvin; moments as time stamps with their seconds on the report's
// clock, which tells the two passes of a repeated hour apart.
#pragma once

#include "recording-report.h"

#include <QJsonObject>
#include <QStringList>

#include <limits>

// "key = value" lines: the file read, the range, the figures, then one line per gap and per excursion, at most
// listed of each (the counts name them all).
QStringList reportText(const RecordingReport &report, int listed = std::numeric_limits<int>::max());
// Every figure at full precision; moments as {"time": ISO 8601 with the offset from UTC, "seconds": ...}.
QJsonObject reportJson(const RecordingReport &report);

// The pieces the lines are made of, for pages that lay out the same figures otherwise: "293.150 K";
// "93784.500 s (1 d 02:03:04)"; "2026-12-13 17:00:00.000 (12.000 s)"; "293.150 K at" an instant; "from 3600.000 s
// to the end".
QString reportKelvinText(double kelvin);
QString reportSecondsText(double seconds);
QString reportInstantText(const RecordingInstant &instant);
QString reportTemperatureAtText(const TemperatureAt &value);
QString reportRangeText(const RecordingRange &range);

// "2026-12-13 17:00:00.000", local time as recordings write it.
QString recordingStampText(qint64 msecsSinceEpoch);
// "2026-12-13T17:00:00.000+01:00".
QString isoStampText(qint64 msecsSinceEpoch);
