/*
 * Defines the six diagnostics categories declared alongside, each named after its area under the
 * thermavik prefix.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcDevice, "thermavik.device")
Q_LOGGING_CATEGORY(lcFirmware, "thermavik.firmware")
Q_LOGGING_CATEGORY(lcCalibration, "thermavik.calibration")
Q_LOGGING_CATEGORY(lcRecording, "thermavik.recording")
Q_LOGGING_CATEGORY(lcMqtt, "thermavik.mqtt")
Q_LOGGING_CATEGORY(lcWindow, "thermavik.window")
