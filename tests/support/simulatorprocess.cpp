/*
 * Runs thermavik-sim child processes for tests and reads back what they wrote to their trace
 * files. SimulatorSet::start numbers each new simulator, gives it a serial number and a trace file
 * named after that number, and keeps it in its list; SimulatorProcess::start launches the program
 * and takes the first line of its standard output as the port. Every trace query rereads the whole
 * file, so it sees whatever the simulator has written by the time of the call. An unreadable trace
 * reads as the single line "<unreadable>", which none of the prefixes match.
 */
#include "simulatorprocess.h"

#include "testfiles.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

QStringList steadyCoolingOptions()
{
    return {QStringLiteral("--noise"),
            QStringLiteral("0"),
            QStringLiteral("--start-temperature"),
            QStringLiteral("300"),
            QStringLiteral("--base-temperature"),
            QStringLiteral("0"),
            QStringLiteral("--time-constant"),
            QStringLiteral("300")};
}

SimulatorProcess *SimulatorSet::start(const QStringList &options)
{
    // The number counts simulators kept so far, so the third gets serial SIM00003 (width 5, padded
    // with '0') and trace-3.txt; a failed start is not kept, so the next try reuses its number.
    const int number = int(simulators.size()) + 1;
    auto simulator = std::make_unique<SimulatorProcess>();
    QString error;
    const QStringList serial = {QStringLiteral("--serial"), QStringLiteral("SIM%1").arg(number, 5, 10, QChar('0'))};
    if (!simulator->start(QDir(folder).filePath(QStringLiteral("trace-%1.txt").arg(number)), serial + options,
                          &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    simulators.push_back(std::move(simulator));
    // The pointer stays valid until clear() or the set's end, because the vector moves only the
    // unique_ptrs, never the simulators.
    return simulators.back().get();
}

SimulatorProcess::~SimulatorProcess()
{
    kill();
}

bool SimulatorProcess::start(const QString &tracePath, const QStringList &options, QString *error)
{
    trace = tracePath;
    // Separate channels keep standard error out of the first standard-output line, which must be
    // the port alone.
    simulator.setProcessChannelMode(QProcess::SeparateChannels);
    simulator.start(QStringLiteral(THERMAVIK_SIM_PATH), QStringList{QStringLiteral("--trace"), tracePath} + options);
    if (!simulator.waitForStarted(startTimeoutMs)) {
        *error = simulator.errorString();
        return false;
    }
    // The port is announced before its path is printed.
    const bool printed = QTest::qWaitFor(
        [this] { return simulator.canReadLine() || simulator.state() == QProcess::NotRunning; }, startTimeoutMs);
    // The wait ends on a whole line or on the process exiting; on exit or timeout without a line
    // the port stays empty and the reason is taken from standard error.
    port = printed ? QString::fromLocal8Bit(simulator.readLine()).trimmed() : QString();
    if (port.isEmpty()) {
        *error = QString::fromLocal8Bit(simulator.readAllStandardError());
        return false;
    }
    return true;
}

QStringList SimulatorProcess::traceLines(const char *prefix) const
{
    QStringList lines;
    // mid(2) drops the two-character prefix ("< " or "> "), so prefixes of any other length would
    // cut the line wrongly.
    for (const QByteArray &line : readFile(trace).split('\n')) {
        if (line.startsWith(prefix))
            lines << QString::fromUtf8(line.mid(2));
    }
    return lines;
}

QStringList SimulatorProcess::received() const
{
    return traceLines("< ");
}

QStringList SimulatorProcess::sent() const
{
    return traceLines("> ");
}

QStringList SimulatorProcess::sentReadings() const
{
    QStringList readings;
    // Only lines that are exactly a reading match: "*T = 293.150 K" gives "293.150", while any
    // other sent line is skipped.
    static const QRegularExpression reading(QStringLiteral("\\A\\*T = (\\d+\\.\\d{3}) K\\z"));
    for (const QString &line : sent()) {
        const QRegularExpressionMatch match = reading.match(line);
        if (match.hasMatch())
            readings << match.captured(1);
    }
    return readings;
}

QString SimulatorProcess::replugPort() const
{
    const QByteArray marker = "# plugged in again on ";
    QString last;
    // Keeps the last marker, so after two replugs the port of the second is returned.
    for (const QByteArray &line : readFile(trace).split('\n')) {
        if (line.startsWith(marker))
            last = QString::fromLocal8Bit(line.mid(marker.size()));
    }
    return last;
}

bool SimulatorProcess::traceHas(const QString &entry) const
{
    // Whole-line match on the UTF-8 bytes: an entry matches only a line equal to it, not a line
    // containing it.
    return readFile(trace).split('\n').contains(entry.toUtf8());
}

bool SimulatorProcess::afterDroppedWrite(QStringList *transferCommands, int *readings) const
{
    const QList<QByteArray> lines = readFile(trace).split('\n');
    static const QRegularExpression dropped(QStringLiteral("\\A# write \\d+ dropped, not answered\\z"));
    // Only the first dropped write counts; whatever follows it, later drops included, is examined
    // below.
    const auto drop = std::find_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return dropped.match(QString::fromUtf8(line)).hasMatch();
    });
    if (drop == lines.end())
        return false;
    // Anchored at the start only, so "< :cal:write" followed by arguments matches, and mid(2)
    // keeps the command with its arguments.
    static const QRegularExpression transfer(QStringLiteral("\\A< (:cal:write|:cal:commit|@03|flash write|boot)"));
    transferCommands->clear();
    *readings = 0;
    // Counts from just after the drop to the end of the trace as it stands now.
    for (auto line = drop + 1; line != lines.end(); ++line) {
        const QString text = QString::fromUtf8(*line);
        if (transfer.match(text).hasMatch())
            *transferCommands << text.mid(2);
        else if (text.startsWith(QLatin1String("> *T = ")))
            ++*readings;
    }
    return true;
}

void SimulatorProcess::kill()
{
    // Waits after the kill so the process has ended before the object goes.
    if (simulator.state() != QProcess::NotRunning) {
        simulator.kill();
        simulator.waitForFinished(startTimeoutMs);
    }
}
