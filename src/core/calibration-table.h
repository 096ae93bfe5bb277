// Custom sensor calibration tables: the text file a user supplies and the image the instrument stores.
#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QVector>

// A line of a calibration file that gave no point, and why. Blank lines, "#" comments and headings above the
// first point are not listed.
struct SkippedCalibrationLine
{
    enum class Reason { OneField, MoreFields, NotANumber };
    int line = 0;
    Reason reason = Reason::OneField;
    // The field that is no number.
    QString field;
};

// Where the points of a table came from (1-based line numbers, one per point) and which lines gave none.
struct CalibrationFileReport
{
    QVector<int> pointLines;
    QVector<SkippedCalibrationLine> skipped;
};

// Appends every usable point of a calibration file to x (first column) and y (second column).
// A usable line has exactly two white-space separated numbers; every other line is skipped, and noted
// in report when one is given.
void parseCalibrationTable(const QByteArray &fileData, QVector<double> &x, QVector<double> &y,
                           CalibrationFileReport *report = nullptr);

// What looks wrong in a table read with report, one text per problem in line order: lines skipped,
// temperatures repeated, temperatures that turn against the table's direction (a table may rise or fall,
// but throughout), temperatures and voltages that are not positive. Empty for a clean table.
QStringList calibrationTableProblems(const QVector<double> &temperatures, const QVector<double> &voltages,
                                     const CalibrationFileReport &report);

// Packs a table into the little-endian calibration image: magic, point count, 16-byte name, then
// millikelvin and microvolt words per point. Values beyond the 32-bit range are clamped.
// Only as many points as both vectors hold are packed.
QByteArray buildCalibrationImage(const QString &name, const QVector<double> &temperatures,
                                 const QVector<double> &voltages);

// The custom sensor's name that a table is uploaded with: its default and the most characters that the
// window's field and the tool's --name take.
namespace SensorName {
const QLatin1String defaultName("Custom");
constexpr int maxLength = 8;
} // namespace SensorName
