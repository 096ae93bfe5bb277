// Keeps tests away from the user's settings and from each other: a store of this process's own
// program's identity, emptied for every test.
#pragma once

#include <QVariantMap>

// Call in init() (or at the start of each test): switches QStandardPaths to test mode, sets the
// organization "TALVO" and application "thermavik", and clears that settings store.
void isolateSettings();

// Every key in the store with its value, to compare the whole store before and after an action.
QVariantMap storedSettings();
