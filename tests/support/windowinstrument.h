// Connects the main window to an instrument on a pseudo-terminal the way a user picks a listed port.
#pragma once

#include <QString>

class MainWindow;
class PtyInstrument;

// Adds portName to the window's port list, as a listed port would be, and selects it.
void selectPort(MainWindow &window, const QString &portName);
// Selects the instrument's port and presses Open; the window then asks the instrument to identify itself.
void openInstrumentPort(MainWindow &window, PtyInstrument &instrument);

// Refreshes the window's port list, picks the entry of portPath (listed as it is announced) and presses
// Open; false when the port was not listed or did not open.
bool openListedPort(MainWindow &window, const QString &portPath);
