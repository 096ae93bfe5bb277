// Folders the tool makes for its files.
#include "cli.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

bool makeFolder(const QString &folder, QString *error)
{
    // Step by step, as mkdir -p does, so that the step that failed and its errno are known (QDir::mkpath tells
    // neither).
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    int from = 1;
    for (;;) {
        const int slash = path.indexOf(QLatin1Char('/'), from);
        const QString step = slash < 0 ? path : path.left(slash);
        // A folder that is there is taken as it is, also where no folder could be made (a read-only system).
        if (!QFileInfo(step).isDir() && ::mkdir(QFile::encodeName(step).constData(), 0777) != 0) {
            const int cause = errno;
            // Made by another program meanwhile is as good.
            if (!QFileInfo(step).isDir()) {
                *error = QStringLiteral("%1: %2").arg(step, qt_error_string(cause == EEXIST ? ENOTDIR : cause));
                return false;
            }
        }
        if (slash < 0)
            return true;
        from = slash + 1;
    }
}
