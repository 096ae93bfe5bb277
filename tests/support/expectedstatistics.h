// The statistics of a recording computed apart from the program: a Python script (math.fsum, the statistics
// module, numpy and decimal) that reads the file itself and applies the rules as the report's documentation
// states them, and a comparison of its result with a report's JSON.
#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

struct ExpectedStatisticsOptions
{
    std::optional<double> high;
    std::optional<double> low;
    double delay = 0.0;
    double hysteresis = 0.0;
    double deltaH = 83.144;
    // Seconds since the first reading; from included, to left out.
    std::optional<double> from;
    std::optional<double> to;
};

// The figures of the recording at path (CSV, tab-separated, a ".tmp" or a workbook) under the keys of the
// report's JSON; moments as {"seconds", "time"} with "time" the line's own time stamp text. Null on failure.
QJsonObject expectedStatistics(const QString &path, const ExpectedStatisticsOptions &options);

// Every key of expected found in actual with the same value: numbers within a millionth of a second or kelvin
// (mean kinetic temperatures and means within a billionth), "time" as the ISO form of the line's stamp. The
// first difference, or an empty string.
QString statisticsDifference(const QJsonObject &actual, const QJsonObject &expected);
