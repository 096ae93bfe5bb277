// The firmware upgrade workflow and the progress bar of both transfers.
#include "mainwindow.h"

#include "device-serial.h"
#include "firmware.h"
#include "logging.h"
#include "settings-keys.h"
#include "transfer-texts.h"
#include "ui_mainwindow.h"
#include "version-compare.h"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <memory>

namespace {

QString upgradeRefusedMessage()
{
    return MainWindow::tr("Firmware upgrade refused: a calibration upload is running");
}

} // namespace

void MainWindow::firmwareUpgradeButtonClicked()
{
    if (!device)
        return;
    if (device->runningTransfer() == Device::Transfer::CalibrationUpload) {
        ui->statusBar->showMessage(upgradeRefusedMessage());
        return;
    }
    // The port may be closed while a modal dialog runs its event loop; the upgrade belongs to
    // the device it was started for and ends if that device is gone or replaced.
    const QPointer<Device> target = device;
    auto targetGone = [this, &target] { return target.isNull() || target != device; };

    const QString lastPath =
        settings->value(SettingsKeys::firmwareUpgradeLastPath, SettingsDefaults::firmwareUpgradeLastPath).toString();

    QFileDialog dialog;
    if (!lastPath.isEmpty())
        dialog.setDirectory(lastPath);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(tr("Firmware files (*.crp)"));
    if (!dialog.exec())
        return;

    // Remembered before the file is read, so that the directory is kept even for an unusable file.
    settings->setValue(SettingsKeys::firmwareUpgradeLastPath, dialog.directory().path());
    if (targetGone())
        return;

    const QStringList selected = dialog.selectedFiles();
    QByteArray content;
    if (!selected.isEmpty()) {
        QFile file(selected.first());
        if (file.open(QIODevice::ReadOnly))
            content = file.read(file.size());
    }

    const std::unique_ptr<Firmware> firmware(Firmware::fromFileData(content, target->compat));
    if (!firmware->valid()) {
        QMessageBox::critical(this, tr("Firmware upgrade"), tr("Invalid or unsupported firmware file"), QMessageBox::Ok,
                              QMessageBox::Ok);
        return;
    }

    qCDebug(lcFirmware) << "firmware vendor:" << firmware->vendor();
    qCDebug(lcFirmware) << "firmware model:" << firmware->model();
    qCDebug(lcFirmware) << "firmware version:" << firmware->version();
    qCDebug(lcFirmware) << "firmware blob size:" << firmware->blob().size();

    const QString question = upgradeQuestion(target->version, firmware->version());
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Firmware upgrade"), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes || targetGone())
        return;
    upgradeAwaitingIdentity = false;
    upgradeImageVersion = firmware->version();
    if (!target->upgradeFirmware(firmware->blob()))
        ui->statusBar->showMessage(upgradeRefusedMessage());
}

void MainWindow::deviceTransferFailed(Device::Transfer transfer, Device::TransferFailure failure,
                                      const QString &position)
{
    const QString reason = transferFailureText(transfer, failure, position);
    if (transfer == Device::Transfer::CalibrationUpload) {
        ui->statusBar->showMessage(tr("%1 Press Upload to try again.").arg(reason));
        return;
    }
    const QString text =
        failure == Device::TransferFailure::BootWindowMissed
            ? tr("%1\n\nPress Upgrade to try again.").arg(reason)
            : tr("%1\n\nPress Upgrade again, or close and reopen the port and then press Upgrade.").arg(reason);
    // Shown from the event loop: this may run inside the line parser, which a modal box must not hold up.
    QTimer::singleShot(0, this, [this, text] {
        QMessageBox::warning(this, tr("Firmware upgrade"), text, QMessageBox::Ok, QMessageBox::Ok);
    });
}

void MainWindow::deviceProgress(int state, int stateMax)
{
    const int percent = progressPercent(state, stateMax);
    ui->progressBar->setValue(percent);
    // The bar sits on the Upgrade page; a table is uploaded from the Custom sensor page.
    if (device && device->runningTransfer() == Device::Transfer::CalibrationUpload)
        ui->statusBar->showMessage(tr("Uploading table: %1 %").arg(percent));
}

void MainWindow::deviceTransferFinished(Device::Transfer transfer)
{
    if (transfer == Device::Transfer::CalibrationUpload) {
        ui->statusBar->showMessage(tr("Uploading table: done"));
        return;
    }
    // Written is not yet running: that shows when the instrument identifies itself after its restart.
    upgradeAwaitingIdentity = true;
    ui->statusBar->showMessage(tr("Firmware upgrade: written, waiting for the instrument to restart"));
}

void MainWindow::reportUpgradeOutcome()
{
    if (!upgradeAwaitingIdentity || !device)
        return;
    upgradeAwaitingIdentity = false;
    // Back in its boot loader, or with a version older than the image's (the firmware it had, most likely): the
    // image does not run, whatever was written.
    if (device->bootloader || compareVersions(device->version, upgradeImageVersion) < 0) {
        ui->statusBar->showMessage(
            tr("Firmware upgrade failed: %1").arg(upgradeOutcomeProblem(*device, upgradeImageVersion)));
        return;
    }
    // The new firmware runs, but another version than the image's is worth a word beside the usual report.
    QString outcome = tr("Firmware upgrade done: %1 now runs %2").arg(device->model, device->version);
    const QString difference = imageVersionDifference(device->version, upgradeImageVersion);
    if (!difference.isEmpty())
        outcome += QStringLiteral(", ") + difference;
    ui->statusBar->showMessage(outcome);
}
