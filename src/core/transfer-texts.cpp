/*
 * Turns the outcome of a firmware or calibration transfer into the sentences a user reads: where
 * and why a transfer stopped, and what is wrong with a unit after an upgrade. Versions are
 * compared through compareVersions, so the number of parts and leading zeros never count as a
 * difference, and an empty result means there is nothing to report.
 */
#include "transfer-texts.h"

#include "version-compare.h"

QString transferFailureText(Device::Transfer transfer, Device::TransferFailure failure, const QString &position)
{
    // A calibration upload gets the same sentence whatever the failure; only a firmware upgrade
    // tells a missed boot window apart from a unit that stopped answering.
    if (transfer == Device::Transfer::CalibrationUpload)
        return Device::tr("Calibration upload stopped at %1: the instrument stopped answering.").arg(position);
    if (failure == Device::TransferFailure::BootWindowMissed)
        return Device::tr("The firmware upgrade did not start: the instrument started its application instead of "
                          "staying in its boot loader (it missed the boot window).");
    return Device::tr("The firmware upgrade stopped at %1: the instrument stopped answering.").arg(position);
}

QString imageVersionDifference(const QString &runningVersion, const QString &imageVersion)
{
    // The unit may write the image's version with more or fewer parts: 1.6 is 1.6.0.0.
    if (compareVersions(runningVersion, imageVersion) == 0)
        return QString();
    return Device::tr("not the image's version %1").arg(imageVersion);
}

QString upgradeOutcomeProblem(const Device &device, const QString &imageVersion)
{
    // Checked first: a unit still in its boot loader is reported as such, whatever version it
    // gives.
    if (device.bootloader)
        return Device::tr("the instrument restarted into its boot loader (%1 %2)").arg(device.model, device.version);
    const QString difference = imageVersionDifference(device.version, imageVersion);
    if (!difference.isEmpty())
        return Device::tr("the instrument came back with version %1, %2").arg(device.version, difference);
    return QString();
}
