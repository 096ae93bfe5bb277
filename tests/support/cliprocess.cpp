/*
 * Runs the command-line tool built for the tests, whose path is fixed when the tests are compiled,
 * as a child process with standard output and standard error kept apart, and collects what it
 * wrote. runCli is startCli, then writing the input and closing standard input, then finishCli.
 * startCliUnderJournal puts a shell in front that sets JOURNAL_STREAM and then execs the tool.
 * waitForError reads standard error while the tool still runs.
 */
#include "cliprocess.h"

#include "childprocess.h"

#include <QTest>

QList<QByteArray> CliResult::lines() const
{
    // Output "a\nb\n" splits into "a", "b" and "": the empty entry after the final line end is
    // dropped, so empty output gives an empty list.
    QList<QByteArray> result = out.split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

std::unique_ptr<QProcess> startCli(const QStringList &arguments, const QProcessEnvironment &environment)
{
    std::unique_ptr<QProcess> process = std::make_unique<ChildProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QStringLiteral(THERMAVIK_CLI_PATH), arguments);
    // A start that fails leaves the process NotRunning; finishCli then reports exit code -1 and no
    // output.
    process->waitForStarted();
    return process;
}

std::unique_ptr<QProcess> startCliUnderJournal(const QStringList &arguments, const QProcessEnvironment &environment)
{
    std::unique_ptr<QProcess> process = std::make_unique<ChildProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // The shell's fd 2 is the pipe that the tool inherits, so stat -L through /proc/self/fd/2
    // prints that pipe's device and inode. exec "$@" replaces the shell with the tool on the same
    // fd. "sh" fills $0, so the tool's path and its arguments form "$@".
    process->start(QStringLiteral("/bin/sh"),
                   QStringList{QStringLiteral("-c"),
                               QStringLiteral("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\""),
                               QStringLiteral("sh"), QStringLiteral(THERMAVIK_CLI_PATH)} +
                       arguments);
    process->waitForStarted();
    return process;
}

CliResult finishCli(QProcess &process, int timeoutMs)
{
    CliResult result;
    // A timed-out run is killed and reaped, and a crash takes the other branch; both keep exit
    // code -1. Output is read in every case, so a killed run's partial output stays.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

CliResult runCli(const QStringList &arguments, int timeoutMs, const QByteArray &input,
                 const QProcessEnvironment &environment)
{
    const std::unique_ptr<QProcess> process = startCli(arguments, environment);
    process->write(input);
    // End of file on standard input lets a tool that reads its input to the end go on.
    process->closeWriteChannel();
    return finishCli(*process, timeoutMs);
}

bool waitForError(QProcess &tool, QByteArray *err, const QByteArray &text, int timeoutMs)
{
    // Each poll appends the newly arrived error text to *err, so text split across reads still
    // matches. Error text is read before the state is checked, so a message written just before
    // exiting still counts. The final contains() separates success from an end or a timeout.
    return QTest::qWaitFor(
               [&] {
                   *err += tool.readAllStandardError();
                   return err->contains(text) || tool.state() == QProcess::NotRunning;
               },
               timeoutMs) &&
           err->contains(text);
}
