// The statistics of a recording held in memory, as the recording viewer and the report page hold it: the same
// figures a report read from the file gives (reportRecording), for the whole recording or any range of it, so
// that zooming needs no new read.
#pragma once

#include "recording-reader.h"
#include "recording-report.h"

#include <QVector>

#include <atomic>

// A recording's readings in file order, gathered from what RecordingReader hands over.
struct RecordedSeries
{
    // Milliseconds since the epoch (the file's local time stamps) and kelvin.
    QVector<double> times;
    QVector<double> temperatures;
    // On the statistics' clock (RecordingTimeline).
    QVector<double> seconds;
    // The readings after a gap, rising.
    QVector<int> breaks;

    int size() const { return times.size(); }
    bool isEmpty() const { return times.isEmpty(); }
    void clear();
    // Takes what a read handed over: in place of what was there when the read started the file again.
    void take(RecordingReadings &readings);
};

// Fills report->range, settings and figures with those of the readings of series within range, and
// report->scan.readings with all of them; the caller names the file. False once *cancel was set, the report
// then left half done.
bool reportSeries(const RecordedSeries &series, const StatisticsSettings &settings, const RecordingRange &range,
                  RecordingReport *report, const std::atomic<bool> *cancel = nullptr);

// The readings stamped from fromMsecs to toMsecs, both included, as a range of instants to the millisecond the
// files keep: a view's edges, which fall between milliseconds.
RecordingRange instantRange(double fromMsecs, double toMsecs);
