// Keeps tests away from the user's settings and from each other: a store of this process's own
// program's identity, emptied for every test.
#pragma once

#include <QByteArray>
#include <QVariantMap>

// Call in init() (or at the start of each test): switches QStandardPaths to test mode, sets the
// organization "TALVO" and application "thermavik", and clears that settings store.
void isolateSettings();

// Every key in the store with its value, to compare the whole store before and after an action.
QVariantMap storedSettings();

// Sets an environment variable for as long as the object lives and then restores what was there.
// Every test program runs with THERMAVIK_SIMULATOR_DIR pointing into the build tree, so no test lists
// or prunes the user's own simulator announcements; a test that wants a folder of its own uses this.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const QByteArray &value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *name;
    bool wasSet;
    QByteArray previous;
};
