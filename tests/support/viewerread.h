// Recordings opened in the recording viewer, which reads them off the window's thread: the tests wait for the
// picture as a user does.
#pragma once

#include <QString>

class RecordingViewer;

// Waits until the viewer has no read running; false when one still runs after timeoutMs.
bool waitUntilRead(RecordingViewer *viewer, int timeoutMs = 60000);
// Opens fileName in the viewer and waits until it is read; false when it cannot be opened or is not read in time.
bool readInViewer(RecordingViewer &viewer, const QString &fileName);

class MainWindow;

// Tools → "Open recording..." with path chosen in its file dialog: the new viewer as soon as it is there (its
// read may still run), or nullptr.
RecordingViewer *openViewerThroughMenu(MainWindow &window, const QString &path);
