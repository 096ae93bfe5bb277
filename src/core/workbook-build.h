// WorkbookBuild: builds a recording's workbook on a thread of its own, so that the event loop of the
// thread that asked goes on meanwhile; progress and the end arrive there as signals.
#pragma once

#include "recording.h"

#include <QObject>
#include <QString>

class QThread;

class WorkbookBuild : public QObject
{
    Q_OBJECT

public:
    explicit WorkbookBuild(QObject *parent = nullptr);
    // Waits for a running build: the workbook is never left half written.
    ~WorkbookBuild() override;

    // Starts building fileName from its ".tmp"; false, and nothing started, while a build runs.
    bool start(const QString &fileName);
    bool isRunning() const { return thread != nullptr; }
    // The workbook being built, or the last one built.
    QString fileName() const { return name; }
    // The outcome of the last build, once finished() has been emitted.
    WorkbookResult result() const { return lastResult; }
    QString errorMessage() const { return lastError; }

signals:
    // Emitted on the building thread; receivers on other threads get it queued, in order, before finished().
    void progress(int percent);
    void finished();

private:
    void threadFinished();

    QThread *thread = nullptr;
    QString name;
    // Written by the building thread, read only after it has ended.
    WorkbookResult lastResult = WorkbookResult::NoData;
    QString lastError;
};
