#include "cli.h"

#include "device-serial.h"
#include "settings-commands.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QLoggingCategory>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int signalNumber)
{
    const char byte = static_cast<char>(signalNumber);
    // Nothing but a write is safe here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Scripts and logs read results as they come, also through a pipe.
    std::fflush(stream);
}

enum class LogStyle { Terminal, Stamped, Journal };

// journald names the stream it reads as "device:inode" in JOURNAL_STREAM; a child whose standard error went
// elsewhere inherits the variable all the same, so only a match counts.
LogStyle logStyle()
{
    static const LogStyle style = [] {
        struct stat status
        {
        };
        const QByteArray journal = qgetenv("JOURNAL_STREAM");
        if (!journal.isEmpty() && ::fstat(STDERR_FILENO, &status) == 0 &&
            journal == QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino)))
            return LogStyle::Journal;
        return ::isatty(STDERR_FILENO) == 1 ? LogStyle::Terminal : LogStyle::Stamped;
    }();
    return style;
}

// Syslog priorities, as journald reads them from a line's "<N>".
constexpr int errorPriority = 3;
constexpr int warningPriority = 4;
constexpr int noticePriority = 5;

void log(int priority, const QString &text)
{
    switch (logStyle()) {
    case LogStyle::Terminal:
        write(stderr, text);
        return;
    case LogStyle::Stamped:
        write(stderr,
              QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) + text);
        return;
    case LogStyle::Journal:
        // Every line is an entry of its own in the journal.
        QStringList lines = text.split(QLatin1Char('\n'));
        for (QString &line : lines)
            line.prepend(QStringLiteral("<%1>").arg(priority));
        write(stderr, lines.join(QLatin1Char('\n')));
        return;
    }
}

constexpr int debugPriority = 7;

// The diagnostics log (--verbose, QT_LOGGING_RULES): every line stamped to the millisecond also on a terminal,
// as the timing of an exchange is what it is read for, and under journald at its own priority.
void logDiagnostic(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    int priority = debugPriority;
    if (type == QtWarningMsg)
        priority = warningPriority;
    else if (type == QtCriticalMsg || type == QtFatalMsg)
        priority = errorPriority;
    QString text = message;
    if (context.category && std::strcmp(context.category, "default") != 0)
        text.prepend(QLatin1String(context.category) + QStringLiteral(": "));
    if (logStyle() != LogStyle::Stamped)
        text.prepend(QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")));
    log(priority, text);
}

} // namespace

void Output::line(const QString &text)
{
    write(stdout, text);
}

void Output::object(const QJsonObject &object)
{
    line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void Output::message(const QString &text)
{
    log(noticePriority, text);
}

void Output::warning(const QString &text)
{
    log(warningPriority, text);
}

int Output::usageError(const QString &subcommand, const QString &problem)
{
    const QString command = subcommand.isEmpty() ? QString() : subcommand + QLatin1Char(' ');
    log(errorPriority,
        QStringLiteral("thermavik-cli: %1%2").arg(subcommand.isEmpty() ? QString() : subcommand + ": ", problem));
    log(errorPriority, QStringLiteral("Try 'thermavik-cli %1--help'.").arg(command));
    return ExitUsage;
}

void setVerboseLog(bool verbose)
{
    // Every diagnostics category of the program is "thermavik.<area>"; the device log is the one that matters
    // most, with every line exchanged.
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("*.debug=false\nthermavik.*.debug=true")
                                             : QStringLiteral("*.debug=false"));
    qInstallMessageHandler(logDiagnostic);
}

int parseCommandLine(const QString &subcommand, const QString &synopsis, const QString &description,
                     QCommandLineParser &parser, const QStringList &arguments)
{
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Shows this help."));
    parser.addOption(help);
    parser.addOption({QStringLiteral("json"), QStringLiteral("Prints one JSON object per line instead of text.")});
    const QCommandLineOption verbose(
        QString::fromLatin1(verboseOption).mid(2),
        QStringLiteral("Logs every line exchanged with the instruments, received and sent, each with its port and "
                       "a time stamp, on standard error."));
    parser.addOption(verbose);
    if (!parser.parse(QStringList{QStringLiteral("thermavik-cli")} + arguments))
        return Output::usageError(subcommand, parser.errorText());
    if (parser.isSet(verbose))
        setVerboseLog(true);
    if (parser.isSet(help)) {
        // Qt's usage line cannot name the subcommand, so only its option list is kept.
        const QString options = parser.helpText().section(QStringLiteral("Options:"), 1);
        Output::line(QStringLiteral("Usage: thermavik-cli %1 %2\n\n%3\n\nOptions:%4")
                         .arg(subcommand, synopsis, description, options.trimmed().prepend(QStringLiteral("\n  "))));
        return ExitSuccess;
    }
    return -1;
}

bool isPortArgument(const QString &argument)
{
    return argument.contains(QLatin1Char('/'));
}

QString portListProblem(const QStringList &ports)
{
    if (ports.isEmpty())
        return QStringLiteral("no port given (ports are device paths such as /dev/ttyUSB0)");
    QSet<QString> seen;
    for (const QString &port : ports) {
        if (!isPortArgument(port))
            return QStringLiteral("%1 is no device path").arg(port);
        if (seen.contains(port))
            return QStringLiteral("%1 is named twice").arg(port);
        seen.insert(port);
    }
    return QString();
}

bool parseSeconds(const QString &text, double *seconds)
{
    bool ok = false;
    *seconds = text.toDouble(&ok);
    return ok && std::isfinite(*seconds) && *seconds > 0;
}

int clampedMilliseconds(double seconds)
{
    return int(qMin(std::ceil(seconds * 1000.0), double(std::numeric_limits<int>::max())));
}

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (signalPipe[0] < 0 && ::pipe(signalPipe) == 0) {
        for (int fd : signalPipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (signalPipe[0] < 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        // One emission per signal: two that came close together are two (a second one may mean more).
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1)
            emit stopRequested();
    });
}

StopSignals::~StopSignals()
{
    // Back to the default: a signal after the work is done ends the process as usual.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

PortJob::PortJob(const QString &port, QObject *parent) : QObject(parent), port(port) {}

void PortJob::start()
{
    device = new Device(this);
    connect(device, &Device::identified, this, &PortJob::identified);
    connect(device, &Device::noAnswer, this, [this] {
        if (!identifiedOnce && !awaitingPort())
            failWaiting(QStringLiteral("no instrument answered"));
    });
    connect(device, &Device::portLost, this, &PortJob::portLost);
    // A unit that answers the identification but never reports its compatibility identifier is no use either;
    // the Device's own time-out ends with the identification reply.
    QTimer::singleShot(2 * Device::identificationTimeoutMs, this, [this] {
        if (!identifiedOnce && !awaitingPort())
            failWaiting(QStringLiteral("the instrument did not report its compatibility identifier"));
    });
    if (!device->openPort(portPath()))
        openFailed(device->errorString());
}

QString PortJob::portPath() const
{
    return QFileInfo(port).absoluteFilePath();
}

void PortJob::openFailed(const QString &errorText)
{
    fail(QStringLiteral("cannot open the port: %1").arg(errorText));
}

void PortJob::identified()
{
    if (identifiedOnce || finished)
        return;
    identifiedOnce = true;
    serial = device->serialNumber;
    if (needsApplication() && device->bootloader) {
        fail(
            QStringLiteral("the boot loader answered (%1 %2), not the application firmware; upgrade the firmware first")
                .arg(device->model, device->version));
        return;
    }
    // From the event loop: the Device goes on with the identification reply after emitting identified(), and a
    // transfer started inside it would be taken for one that waits for the boot loader.
    QTimer::singleShot(0, this, [this] {
        if (!finished)
            instrumentIdentified();
    });
}

void PortJob::portLost(const QString &reason)
{
    fail(QStringLiteral("port lost: %1").arg(reason));
}

void PortJob::succeed()
{
    if (finished)
        return;
    ok = true;
    end();
}

void PortJob::fail(const QString &reason)
{
    if (finished)
        return;
    error = reason;
    end();
}

void PortJob::failWaiting(const QString &reason)
{
    const qint64 overlong = device ? device->overlongLineLength() : -1;
    if (overlong < 0) {
        fail(reason);
        return;
    }
    fail(QStringLiteral("the instrument sent a line longer than %1 KiB (%2 bytes so far, without an end) "
                        "instead of answering")
             .arg(Device::maxLineLength / 1024)
             .arg(overlong));
}

void PortJob::end()
{
    finished = true;
    // Closing writes what is still on its way out (a commit, a save) first. Scheduled, not deleted: this may
    // run inside the Device's own line parser.
    device->close();
    device->deleteLater();
    device = nullptr;
    emit jobFinished();
}

SettingsReader::SettingsReader(Device *device, QObject *parent) : QObject(parent), device(device)
{
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(Device::identificationTimeoutMs);
    connect(timer, &QTimer::timeout, this, [this] {
        emit failed(QStringLiteral("no answer to %1").arg(findSetting(pending.first())->query().trimmed()));
    });
    connect(device, &Device::parameterReceived, this, &SettingsReader::received);
}

void SettingsReader::read(const QStringList &keys)
{
    pending = keys;
    values.clear();
    askNext();
}

void SettingsReader::askNext()
{
    if (pending.isEmpty()) {
        timer->stop();
        emit done();
        return;
    }
    device->serialSendCommand(findSetting(pending.first())->query());
    timer->start();
}

void SettingsReader::received(const QString &key, const QString &value)
{
    if (pending.isEmpty() || key != pending.first())
        return;
    values.append({key, value});
    pending.removeFirst();
    askNext();
}

ProgressDisplay::ProgressDisplay(const QStringList &ports)
    : ports(ports), percents(ports.size(), -1), terminal(::isatty(STDERR_FILENO) == 1)
{
}

void ProgressDisplay::update(int index, int percent)
{
    const int previous = percents.at(index);
    if (percent == previous)
        return;
    percents[index] = percent;
    if (terminal) {
        draw();
        return;
    }
    // A log gets a line every ten percent, not one per block.
    if (previous < 0 || percent / 10 != previous / 10)
        Output::message(QStringLiteral("%1: %2 %").arg(ports.at(index)).arg(percent));
}

void ProgressDisplay::draw()
{
    constexpr int barWidth = 40;
    int nameWidth = 0;
    for (const QString &port : qAsConst(ports))
        nameWidth = qMax(nameWidth, port.size());
    QString text;
    if (drawnLines > 0)
        text += QStringLiteral("\x1b[%1A").arg(drawnLines);
    // A port gets its bar with its first percent (not every port of a recording builds a workbook); once shown,
    // a bar stays, so the lines drawn before are all drawn again.
    drawnLines = 0;
    for (int i = 0; i < ports.size(); ++i) {
        const int percent = percents.at(i);
        if (percent < 0)
            continue;
        const int filled = percent * barWidth / 100;
        text += QStringLiteral("\r\x1b[K%1 [%2%3] %4 %\n")
                    .arg(ports.at(i), -nameWidth)
                    .arg(QString(filled, QLatin1Char('#')), QString(barWidth - filled, QLatin1Char(' ')))
                    .arg(percent, 3);
        ++drawnLines;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString buildingWorkbookText(const QString &workbook, const QString &tmp)
{
    return QStringLiteral("building the workbook %1 from %2").arg(workbook, tmp);
}

int runJobs(const QVector<PortJob *> &jobs, bool json, const std::function<void()> &onStop)
{
    QEventLoop loop;
    StopSignals stopSignals;
    int running = jobs.size();
    for (PortJob *job : jobs) {
        QObject::connect(job, &PortJob::jobFinished, &loop, [&running, &loop] {
            if (--running == 0)
                loop.quit();
        });
    }
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &loop, [&jobs, &onStop] {
        if (onStop) {
            onStop();
            return;
        }
        for (PortJob *job : jobs) {
            if (!job->isFinished())
                job->interrupt();
        }
    });
    for (PortJob *job : jobs)
        job->start();
    if (running > 0)
        loop.exec();

    bool allSucceeded = true;
    for (PortJob *job : jobs) {
        allSucceeded = allSucceeded && job->succeeded();
        if (json) {
            QJsonObject object = job->result;
            object.insert(QStringLiteral("port"), job->port);
            if (!job->serialNumber().isNull() && !object.contains(QStringLiteral("serial")))
                object.insert(QStringLiteral("serial"), job->serialNumber());
            object.insert(QStringLiteral("ok"), job->succeeded());
            if (!job->succeeded())
                object.insert(QStringLiteral("error"), job->errorText());
            Output::object(object);
            continue;
        }
        for (const QString &text : qAsConst(job->lines))
            Output::line(job->port + QStringLiteral(": ") + text);
        if (!job->succeeded())
            Output::warning(QStringLiteral("thermavik-cli: %1: %2").arg(job->port, job->errorText()));
    }
    return allSucceeded ? ExitSuccess : ExitFailure;
}
