/*
 * Installs a message handler that appends every message to a global list under a mutex, and a
 * category filter that turns debug output on. The destructor restores the previous handler and
 * filter and clears the list. The state is global, so two objects alive together would share one
 * list.
 */
#include "logcapture.h"

#include <QLoggingCategory>
#include <QMutex>

namespace {

// Messages may come from other threads (the MQTT client's network thread).
QMutex capturedMutex;
QStringList captured;
QtMessageHandler previousHandler = nullptr;
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const QMutexLocker locker(&capturedMutex);
    // Messages of every type are kept, not only debug ones.
    captured.append(message);
}

void enableProgramDebug(QLoggingCategory *category)
{
    // The previous filter runs first, so its settings apply and debug is then forced on over them.
    if (previousFilter)
        previousFilter(category);
    // Matches "default" exactly, and any category whose name starts with the 10 characters
    // "thermavik.".
    if (qstrcmp(category->categoryName(), "default") == 0 || qstrncmp(category->categoryName(), "thermavik.", 10) == 0)
        category->setEnabled(QtDebugMsg, true);
}

} // namespace

LogCapture::LogCapture()
{
    {
        const QMutexLocker locker(&capturedMutex);
        captured.clear();
    }
    previousFilter = QLoggingCategory::installFilter(enableProgramDebug);
    previousHandler = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
    QLoggingCategory::installFilter(previousFilter);
    const QMutexLocker locker(&capturedMutex);
    captured.clear();
}

QStringList LogCapture::messages() const
{
    const QMutexLocker locker(&capturedMutex);
    return captured;
}
