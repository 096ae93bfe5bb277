// How long something lasted, as a person reads it at a glance: "4.2 s", "48 s", "12 min 5 s", "3 h 20 min".
#pragma once

#include <QString>

QString durationText(double seconds);
