// Tools → "Open recording...": a recording viewer window for a recording file.
#include "mainwindow.h"

#include "recording-viewer.h"
#include "recording.h"
#include "settings-keys.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

void MainWindow::openRecordingTriggered()
{
    // A workbook being recorded does not exist before Stop: its readings are in the ".tmp".
    const QString current = recordingFilePath(ui->outputFileNameEdit->text());
    auto *dialog = new QFileDialog(this);
    dialog->setWindowTitle(tr("Open recording"));
    // Recordings are chosen in the recording file dialog's folder, and the current one is offered first.
    dialog->setDirectory(settings->value(SettingsKeys::sensorFileLastPath, QDir::homePath()).toString());
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(tr("Recordings (*.csv *.dat *.tsv *.txt *.xlsx *.tmp);;All files (*)"));
    if (!current.isEmpty() && QFileInfo::exists(current))
        dialog->selectFile(current);
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            settings->setValue(SettingsKeys::sensorFileLastPath, dialog->directory().path());
            openRecordingViewer(files.first());
        }
        dialog->deleteLater();
    });
    dialog->open();
}

RecordingViewer *MainWindow::openRecordingViewer(const QString &fileName)
{
    auto *viewer = new RecordingViewer(this);
    viewer->openRecording(fileName);
    // The recording running now goes on growing; a workbook grows through its ".tmp".
    const QString running = ui->outputFileNameEdit->text();
    if (recording && QFileInfo(recordingFilePath(running)) == QFileInfo(recordingFilePath(fileName)))
        viewer->setFollowing(true);
    showViewerAlarmLimits(viewer);
    viewer->show();
    return viewer;
}
