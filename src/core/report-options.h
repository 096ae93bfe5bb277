// The options that choose a report's figures (limits, delay, hysteresis, ΔH, range), the same in every program
// that makes reports, with their help texts and the explanation of how the figures are computed.
#pragma once

#include "recording-report.h"

#include <QCommandLineOption>
#include <QList>
#include <QString>

class QCommandLineParser;

struct ReportOptions
{
    StatisticsSettings settings;
    RecordingRange range;
};

// --high, --low, --delay, --hysteresis, --delta-h, --from, --to.
QList<QCommandLineOption> reportCommandLineOptions();
// " [--low K] [--high K] [--delay S] [--hysteresis K] [--delta-h KJ_PER_MOL] [--from T] [--to T]".
QString reportOptionsSynopsis();
// Reads those options into *options; the usage problem, empty when there is none.
QString readReportOptions(const QCommandLineParser &parser, ReportOptions *options);
// The paragraphs of a help text that say how times, the mean kinetic temperature and excursions are reckoned.
QString reportMethodDescription();
