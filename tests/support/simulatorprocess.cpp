#include "simulatorprocess.h"

#include "testfiles.h"

#include <QRegularExpression>
#include <QTest>

SimulatorProcess::~SimulatorProcess()
{
    kill();
}

bool SimulatorProcess::start(const QString &tracePath, const QStringList &options, QString *error)
{
    trace = tracePath;
    simulator.setProcessChannelMode(QProcess::SeparateChannels);
    simulator.start(QStringLiteral(THERMAVIK_SIM_PATH), QStringList{QStringLiteral("--trace"), tracePath} + options);
    if (!simulator.waitForStarted(startTimeoutMs)) {
        *error = simulator.errorString();
        return false;
    }
    // The port is announced before its path is printed.
    const bool printed = QTest::qWaitFor(
        [this] { return simulator.canReadLine() || simulator.state() == QProcess::NotRunning; }, startTimeoutMs);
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
    static const QRegularExpression reading(QStringLiteral("\\A\\*T = (\\d+\\.\\d{3}) K\\z"));
    for (const QString &line : sent()) {
        const QRegularExpressionMatch match = reading.match(line);
        if (match.hasMatch())
            readings << match.captured(1);
    }
    return readings;
}

bool SimulatorProcess::traceHas(const QString &entry) const
{
    return readFile(trace).split('\n').contains(entry.toUtf8());
}

void SimulatorProcess::kill()
{
    if (simulator.state() != QProcess::NotRunning) {
        simulator.kill();
        simulator.waitForFinished(startTimeoutMs);
    }
}
