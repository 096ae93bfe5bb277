#include "testsettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

void isolateSettings()
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("TALVO"));
    QCoreApplication::setApplicationName(QStringLiteral("thermavik"));
    // QSettings caches its directory on first use; set it again in case settings were read
    // before test mode was switched on.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    QSettings settings;
    settings.clear();
    settings.sync();
}
