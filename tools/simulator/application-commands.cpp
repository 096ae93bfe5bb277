// The application firmware's own commands: settings, saving them, the voltage measurements, and the
// calibration table upload.
#include "simulated-instrument.h"

#include "state-file.h"

// Returns false for a command it does not know. Commands without arguments are tried first,
// :cal:write only with arguments, and anything left over goes to applySettingCommand.
bool SimulatedInstrument::handleApplicationCommand(const QByteArray &command, const QList<QByteArray> &args)
{
    if (args.isEmpty()) {
        if (command == ":save") {
            // The live settings are copied to savedSettings first, because saveState writes
            // savedSettings.
            savedSettings = settings;
            saveState();
            return true;
        }
        if (command == ":cal:erase") {
            eraseFlash(Transfer::Table);
            return true;
        }
        if (command == ":cal:commit") {
            commitCalibration();
            return true;
        }
        // Measurement queries come only without arguments; when answerMeasurement declines one,
        // the command still falls through to the settings.
        if (answerMeasurement(command))
            return true;
    } else if (command == ":cal:write") {
        return writeFlash(Transfer::Table, args);
    }
    QByteArray answer;
    // A setting command may produce no answer; it then counts as handled with nothing sent.
    if (!applySettingCommand(&settings, command, args, &answer))
        return false;
    if (!answer.isEmpty())
        send(answer);
    return true;
}

bool SimulatedInstrument::answerMeasurement(const QByteArray &command)
{
    // Firmware older than firstVersionWithMeasurements does not know these queries, so they fall
    // through as unknown.
    if (packVersion(applicationVersion) < firstVersionWithMeasurements)
        return false;
    // The raw value is scaled to the converter's 2^23 counts over 2.5 V: 1,250,000 µV gives
    // 1250000 × 8388608 / 2500000 = 4194304.
    if (command == ":volt:raw?") {
        // A 24-bit converter over 2.5 V.
        send("Vraw = " + QByteArray::number(sensorMicrovolts() * 8388608 / 2500000));
    } else if (command == ":volt:unc?") {
        send("Vunc = " + QByteArray::number(sensorMicrovolts()));
    } else if (command == ":volt:cor?") {
        const qint64 raw = sensorMicrovolts();
        // An offset and gain both zero answer the unscaled value marked U. Otherwise the gain is
        // divided by 2^24, so offset 0 and gain 16777216 turn 1000 µV into 1000, marked C.
        if (settings.adcOffset == 0 && settings.adcGain == 0) {
            send("Vcor = " + QByteArray::number(raw) + " U");
        } else {
            // In 64 bits the product cannot overflow: both factors fit in 33 bits.
            const qint64 calibrated = (raw + settings.adcOffset) * settings.adcGain / (qint64(1) << 24);
            send("Vcor = " + QByteArray::number(calibrated) + " C");
        }
    } else {
        return false;
    }
    return true;
}

void SimulatedInstrument::saveState()
{
    // An empty state file name means nothing is saved. A failed write is only reported through
    // noted and does not change what the command returns.
    if (!options.stateFile.isEmpty() && !saveInstrumentState(options.stateFile, savedSettings, calibrationTable))
        emit noted(QStringLiteral("could not write %1").arg(options.stateFile));
}
