// Custom sensor calibration tables: the text file a user supplies and the image the instrument stores.
#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>
#include <QVector>

// Appends every usable point of a calibration file to x (first column) and y (second column).
// A usable line has exactly two white-space separated numbers; every other line is skipped.
void parseCalibrationTable(const QByteArray &fileData, QVector<double> &x, QVector<double> &y);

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
