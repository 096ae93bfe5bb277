// The program's diagnostics categories, one per area, all named "thermavik.<area>". Debug messages go through
// qCDebug and friends, which format nothing while their category is off (QT_LOGGING_RULES switches them).
#pragma once

#include <QLoggingCategory>

// The instrument link: every line exchanged, transfers, lost ports.
Q_DECLARE_LOGGING_CATEGORY(lcDevice)
// Firmware images: which blob an image holds for the instrument, and what the window is about to send.
Q_DECLARE_LOGGING_CATEGORY(lcFirmware)
// Custom sensor calibration tables as they are read.
Q_DECLARE_LOGGING_CATEGORY(lcCalibration)
// Recording files and the workbooks built from them.
Q_DECLARE_LOGGING_CATEGORY(lcRecording)
// MQTT: attempts to reach the broker, every change of state of a publisher and its links, the client library's log.
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)
// The window's workflows: opening and closing ports, reading the settings back.
Q_DECLARE_LOGGING_CATEGORY(lcWindow)
