#include "logcapture.h"

#include <QLoggingCategory>

namespace {

QStringList captured;
QtMessageHandler previousHandler = nullptr;
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    captured.append(message);
}

void enableDefaultDebug(QLoggingCategory *category)
{
    if (previousFilter)
        previousFilter(category);
    if (qstrcmp(category->categoryName(), "default") == 0)
        category->setEnabled(QtDebugMsg, true);
}

} // namespace

LogCapture::LogCapture()
{
    captured.clear();
    previousFilter = QLoggingCategory::installFilter(enableDefaultDebug);
    previousHandler = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
    QLoggingCategory::installFilter(previousFilter);
    captured.clear();
}

QStringList LogCapture::messages() const
{
    return captured;
}
