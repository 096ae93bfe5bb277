// Conversions from double to the 32-bit words the instrument takes.
#pragma once

#include <QtGlobal>
#include <cmath>
#include <limits>

// Truncates toward zero and clamps to the signed 32-bit range; NaN gives 0.
// A plain cast of an out-of-range double is undefined behaviour.
inline qint32 truncateToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<qint32>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(std::trunc(value));
}
