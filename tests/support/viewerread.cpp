/*
 * Drives the recording viewer from tests. Waiting polls isReading() through QTest::qWaitFor, which
 * keeps events flowing so the off-thread read can finish. Opening through the menu answers the
 * file dialog before triggering the action, then takes a viewer that was not among the window's
 * children beforehand.
 */
#include "viewerread.h"

#include "mainwindow.h"
#include "modaldialog.h"
#include "recording-viewer.h"

#include <QAction>
#include <QtTest>

bool waitUntilRead(RecordingViewer *viewer, int timeoutMs)
{
    return viewer && QTest::qWaitFor([viewer] { return !viewer->isReading(); }, timeoutMs);
}

bool readInViewer(RecordingViewer &viewer, const QString &fileName)
{
    return viewer.openRecording(fileName) && waitUntilRead(&viewer);
}

RecordingViewer *openViewerThroughMenu(MainWindow &window, const QString &path)
{
    auto *action = window.findChild<QAction *>(QStringLiteral("actionOpenRecording"));
    if (!action)
        return nullptr;
    const QList<RecordingViewer *> before = window.findChildren<RecordingViewer *>();
    answerFileDialog(path, std::make_shared<SeenFileDialog>());
    action->trigger();
    RecordingViewer *viewer = nullptr;
    const bool opened = QTest::qWaitFor([&] {
        for (RecordingViewer *candidate : window.findChildren<RecordingViewer *>()) {
            // Any child missing from the earlier list counts; should several appear, the last one
            // found is returned.
            if (!before.contains(candidate))
                viewer = candidate;
        }
        return viewer != nullptr;
    });
    return opened ? viewer : nullptr;
}
