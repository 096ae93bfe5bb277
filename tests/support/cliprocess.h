// Runs the test build of thermavik-cli (it trusts the test firmware key) as a separate process.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <memory>

struct CliResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // Standard output's lines, without their line ends.
    QList<QByteArray> lines() const;
};

// Runs the tool to its end; a run that outlasts timeoutMs is killed and gives exit code -1.
CliResult runCli(const QStringList &arguments, int timeoutMs = 30000, const QByteArray &input = QByteArray(),
                 const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
// Starts the tool and returns while it runs (record, a question to answer).
std::unique_ptr<QProcess> startCli(const QStringList &arguments,
                                   const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
// Starts the tool with standard error as journald hands it over: JOURNAL_STREAM names the stream by device and
// inode, which a shell reads from the pipe the tool inherits; its messages then carry their priorities ("<4>").
std::unique_ptr<QProcess>
startCliUnderJournal(const QStringList &arguments,
                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
// Waits for a started tool and collects what it wrote.
CliResult finishCli(QProcess &process, int timeoutMs = 30000);
// Waits until the running tool wrote text to standard error, collected in *err; false when it ended or the
// time ran out first.
bool waitForError(QProcess &tool, QByteArray *err, const QByteArray &text, int timeoutMs = 15000);
