/*
 * Runs buildRecordingWorkbook on a QThread it owns, one build at a time. The finished signal is
 * sent on from threadFinished once the thread ends, and the thread pointer doubles as the running
 * flag.
 */
#include "workbook-build.h"

#include <QThread>

WorkbookBuild::WorkbookBuild(QObject *parent) : QObject(parent)
{
}

WorkbookBuild::~WorkbookBuild()
{
    if (thread) {
        thread->wait();
        delete thread;
    }
}

bool WorkbookBuild::start(const QString &fileName)
{
    if (thread)
        return false;
    name = fileName;
    // Reset before the thread starts, so result() holds NoData until the new build returns.
    lastResult = WorkbookResult::NoData;
    lastError.clear();
    thread = QThread::create([this, fileName] {
        lastResult = buildRecordingWorkbook(fileName, &lastError, worksheetRowLimit,
                                            [this](int percent) { emit progress(percent); });
    });
    connect(thread, &QThread::finished, this, &WorkbookBuild::threadFinished);
    // The window's event loop comes first on a busy machine; the build only takes longer.
    thread->start(QThread::LowPriority);
    return true;
}

void WorkbookBuild::threadFinished()
{
    // wait makes sure the thread has fully returned before it is deleted; clearing the pointer
    // before emitting lets a receiver start another build.
    thread->wait();
    delete thread;
    thread = nullptr;
    emit finished();
}
