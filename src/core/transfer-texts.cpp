#include "transfer-texts.h"

QString transferFailureText(Device::Transfer transfer, Device::TransferFailure failure, const QString &position)
{
    if (transfer == Device::Transfer::CalibrationUpload)
        return Device::tr("Calibration upload stopped at %1: the instrument stopped answering.").arg(position);
    if (failure == Device::TransferFailure::BootWindowMissed)
        return Device::tr("The firmware upgrade did not start: the instrument started its application instead of "
                          "staying in its boot loader (it missed the boot window).");
    return Device::tr("The firmware upgrade stopped at %1: the instrument stopped answering.").arg(position);
}
