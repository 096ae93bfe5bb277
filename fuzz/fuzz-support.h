// Helpers of the fuzz executables (see fuzz-support.cpp).
#pragma once

#include <QString>

void failIf(const QString &failure);
