// Device's two transfers, the calibration table upload and the firmware upgrade: their steps, driven by the
// instrument's done replies, and the stall watchdog that gives up a transfer whose answers stopped coming.
#include "device-serial.h"

#include "logging.h"

#include <QTimer>

namespace {

// "upload erase", "upgrade boot loader", "idle": a transfer's step for the log.
const char *transferStepName(Device::Transfer transfer, int step)
{
    // None reads as idle whatever step comes with it, so moveTransfer can log an end or a start
    // from idle.
    if (transfer == Device::Transfer::None)
        return "idle";
    const bool upload = transfer == Device::Transfer::CalibrationUpload;
    // StepBootLoader happens only in an upgrade, so it has no upload name; StepIdle and any other
    // value fall to the bare transfer name.
    switch (step) {
    case Device::StepBootLoader:
        return "upgrade boot loader";
    case Device::StepErase:
        return upload ? "upload erase" : "upgrade erase";
    case Device::StepWrite:
        return upload ? "upload write" : "upgrade write";
    default:
        return upload ? "upload" : "upgrade";
    }
}

} // namespace

// Pads with 0xff bytes up to the next multiple of 8: a 50-byte image gains 6 bytes to make 56,
// while a 48-byte or empty one is returned unchanged.
QByteArray Device::padToMultipleOf8(const QByteArray &data)
{
    // The fill goes at the end so that every byte keeps its offset.
    const int remainder = data.size() % 8;
    if (remainder == 0)
        return data;
    return data + QByteArray(8 - remainder, char(0xff));
}

// moveTransfer leaves at most one of the two steps non-idle, so at most one of these tests matches
// after it.
Device::Transfer Device::runningTransfer() const
{
    if (upgradeStep != StepIdle)
        return Transfer::FirmwareUpgrade;
    if (calibrationStep != StepIdle)
        return Transfer::CalibrationUpload;
    return Transfer::None;
}

QString Device::transferPosition() const
{
    if (runningTransfer() == Transfer::None)
        return QString();
    if (upgradeStep == StepBootLoader)
        return tr("the restart into the boot loader");
    // The offset stays 0 until the first block is sent, so in the write step it still means the
    // erase's done reply is awaited.
    if (transferOffset == 0)
        return tr("the erase");
    // The block whose done reply is awaited is the last one sent.
    const int blocks = (transferData.size() + transferBlockSize - 1) / transferBlockSize;
    // For a 200-byte image in 48-byte blocks, blocks = 247 / 48 = 5; after the second block the
    // offset is 96, giving "block 2 of 5".
    return tr("block %1 of %2").arg(transferOffset / transferBlockSize).arg(blocks);
}

// Restarted on every step move and every block sent, with the time-out of the running kind; with
// nothing running the watchdog is stopped.
void Device::restartStallWatchdog()
{
    switch (runningTransfer()) {
    case Transfer::CalibrationUpload:
        stallWatchdog->start(uploadStallMs);
        break;
    case Transfer::FirmwareUpgrade:
        stallWatchdog->start(upgradeStallMs);
        break;
    case Transfer::None:
        stallWatchdog->stop();
        break;
    }
}

void Device::stallWatchdogExpired()
{
    // An expiry that comes when no transfer is running reports no failure.
    if (runningTransfer() != Transfer::None)
        abandonTransfer(TransferFailure::Stalled);
}

void Device::abandonTransfer(TransferFailure failure)
{
    // Both are read before endTransfer, which clears the steps and the offset they derive from;
    // afterwards they would give None and an empty text.
    const Transfer transfer = runningTransfer();
    const QString position = transferPosition();
    qCDebug(lcDevice) << "transfer given up:" << transfer << failure << "at" << position;
    endTransfer();
    emit transferFailed(transfer, failure, position);
}

void Device::endTransfer()
{
    // A reset asked for by the upgrade no longer holds the unit in its boot loader.
    if (upgradeStep == StepBootLoader)
        managementPending = false;
    // This comes after the boot loader test above, which needs upgradeStep before this sets it
    // idle; it also stops the watchdog through restartStallWatchdog.
    moveTransfer(Transfer::None, StepIdle);
    transferOffset = 0;
    transferData.clear();
}

void Device::moveTransfer(Transfer transfer, TransferStep step)
{
    const Transfer previous = runningTransfer();
    // Read before either step is overwritten, for the log; with nothing running, calibrationStep
    // is StepIdle.
    const int previousStep = previous == Transfer::FirmwareUpgrade ? upgradeStep : calibrationStep;
    calibrationStep = transfer == Transfer::CalibrationUpload ? step : StepIdle;
    upgradeStep = transfer == Transfer::FirmwareUpgrade ? step : StepIdle;
    // Only a real change is logged, but the watchdog restarts either way.
    if (transfer != previous || step != previousStep)
        qCDebug(lcDevice).noquote() << "transfer:" << transferStepName(previous, previousStep) << "->"
                                    << transferStepName(transfer, step);
    restartStallWatchdog();
}

bool Device::uploadCalibration(const QByteArray &image)
{
    // The transfers share the transfer members, and ending an upgrade part-way would leave the unit in
    // its boot loader with half its flash written.
    if (upgradeStep != StepIdle)
        return false;

    // Starting while an upload runs overwrites its data and offset, which starts it over.
    transferData = padToMultipleOf8(image);
    transferOffset = 0;
    transferBlockSize = calibrationBlockSize;
    // uploadCalibrationStep sends the erase and moves to the write step at once, so the erase's
    // done reply sends the first block.
    moveTransfer(Transfer::CalibrationUpload, StepErase);
    uploadCalibrationStep();
    return true;
}

void Device::uploadCalibrationStep()
{
    const int size = transferData.size();
    if (calibrationStep == StepErase) {
        serialSendCommand(QStringLiteral(":cal:erase\n"));
        moveTransfer(Transfer::CalibrationUpload, StepWrite);
        emit progress(0, size);
    } else if (calibrationStep == StepWrite && transferOffset < size) {
        // mid gives the shorter tail as the last block, and the offset may then pass size, which
        // the size test still ends on.
        const QByteArray block = transferData.mid(transferOffset, transferBlockSize);
        const QString command = QString::asprintf(":cal:write %04x %s\n", transferOffset, block.toHex().constData());
        qCDebug(lcDevice) << "uploadCalibrationStep(): command is" << command;
        serialSendCommand(command);
        transferOffset += transferBlockSize;
        restartStallWatchdog();
        emit progress(transferOffset, size);
    } else if (calibrationStep == StepWrite) {
        serialSendCommand(QStringLiteral(":cal:commit\n"));
        // The transfer is cleared before transferFinished, so receivers see none running.
        endTransfer();
        emit transferFinished(Transfer::CalibrationUpload);
    }
}

bool Device::upgradeFirmware(const QByteArray &blob)
{
    if (calibrationStep != StepIdle)
        return false;

    transferData = padToMultipleOf8(blob);
    transferOffset = 0;
    transferBlockSize = firmwareBlockSize;
    // A unit already in its boot loader needs no reset and starts at the erase.
    moveTransfer(Transfer::FirmwareUpgrade, bootloader ? StepErase : StepBootLoader);
    upgradeFirmwareStep();
    return true;
}

void Device::upgradeFirmwareStep()
{
    const int size = transferData.size();
    // Units newer than lastVersionWithoutCompat take the numbered "@0n" commands, older ones the
    // spelled-out ones.
    const bool numberedCommands = versionNumber > lastVersionWithoutCompat;
    if (upgradeStep == StepBootLoader) {
        qCDebug(lcDevice, "upgradeFirmwareStep: resetting device");
        // The step stays at the boot loader: parseIdentification moves to the erase once the unit
        // identifies after this reset. With the port closed nothing is sent, and the watchdog
        // started by moveTransfer gives the upgrade up.
        if (portIsOpen()) {
            serialSendCommand(QStringLiteral(":system:reset\n"));
            managementPending = true;
        }
    } else if (upgradeStep == StepErase) {
        qCDebug(lcDevice, "upgradeFirmwareStep: erasing device");
        serialSendCommand(numberedCommands ? QStringLiteral("@02\n") : QStringLiteral("flash erase\n"));
        moveTransfer(Transfer::FirmwareUpgrade, StepWrite);
        emit progress(0, size);
    } else if (upgradeStep == StepWrite && transferOffset < size) {
        qCDebug(lcDevice, "upgradeFirmwareStep: writing device (%d of %d)", transferOffset, size);
        const QByteArray hex = transferData.mid(transferOffset, transferBlockSize).toHex();
        // Firmware offsets take six hex digits, calibration offsets four.
        serialSendCommand(QString::asprintf(numberedCommands ? "@03 %06x %s\n" : "flash write %06x %s\n",
                                            transferOffset, hex.constData()));
        transferOffset += transferBlockSize;
        restartStallWatchdog();
        emit progress(transferOffset, size);
    } else if (upgradeStep == StepWrite) {
        qCDebug(lcDevice, "upgradeFirmwareStep: booting device");
        serialSendCommand(QStringLiteral("boot\n"));
        endTransfer();
        emit transferFinished(Transfer::FirmwareUpgrade);
    }
}
