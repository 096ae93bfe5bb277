#include "testsettings.h"

#include "application.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

void isolateSettings()
{
    QStandardPaths::setTestModeEnabled(true);
    Application::setIdentity();
    // ctest runs the test programs in parallel, and test mode gives all of them one settings
    // file: each process keeps its store in a folder of its own, so one program's clearing
    // cannot race another's reads.
    static QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings settings;
    settings.clear();
    settings.sync();
}

QVariantMap storedSettings()
{
    QSettings settings;
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

ScopedEnvironment::ScopedEnvironment(const char *name, const QByteArray &value)
    : name(name), wasSet(qEnvironmentVariableIsSet(name)), previous(qgetenv(name))
{
    qputenv(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (wasSet)
        qputenv(name, previous);
    else
        qunsetenv(name);
}
