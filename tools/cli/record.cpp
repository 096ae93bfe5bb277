// The record subcommand: readings to files in the window's formats, to standard output and to MQTT.
#include "cli.h"

#include "automatic-output.h"
#include "build-signals.h"
#include "device-info.h"
#include "device-serial.h"
#include "mqtt-publisher.h"
#include "port-reconnector.h"
#include "record-summary.h"
#include "recording-session.h"
#include "settings-commands.h"
#include "stale-watch.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <future>
#include <limits>

namespace {

// How long the end of a recording waits for the broker to take what is still queued.
constexpr int mqttGraceMs = 5000;
// How often a quiet recording says that it is alive.
constexpr double healthIntervalSeconds = 3600.0;
// From this many ports on, the event loop naps this long before it waits: a wake-up costs a look at every port's
// and broker connection's descriptor, so one wake-up then serves what arrived during the nap instead of one per
// reading (for 128 instruments the nap saves two thirds of the CPU time). A reading waits at most the nap, less than a
// USB serial adapter's own latency, before it is handled and stamped.
constexpr int napFromPorts = 8;
constexpr unsigned long loopNapUs = 10000;
const QStringList folderFormats = {QStringLiteral("csv"), QStringLiteral("xlsx"), QStringLiteral("tsv"),
                                   QStringLiteral("dat"), QStringLiteral("txt")};

struct RecordSettings
{
    QString output;
    bool folder = false;
    QString format;
    qint64 count = 0;
    int durationMs = 0;
    bool json = false;
    // No line per reading: a service's journal keeps the results, the messages and a health line.
    bool quiet = false;
    int healthMs = 0;
    bool force = false;
    // A fixed time for the stale-instrument watchdog; 0 for StaleWatch's rule.
    int staleAfterMs = 0;
    // The automatic output period to switch the instruments to; 0 leaves it as it is.
    int periodMs = 0;
    bool mqtt = false;
    MqttUrl mqttUrl;
    QString mqttCaFile;
    int mqttQueue = MqttPublisher::defaultQueueLimit;
    int mqttKeepAliveSeconds = MqttPublisher::defaultKeepAliveSeconds;
    // How long a lost or missing port is waited for; 0 for ever.
    int reconnectTimeoutMs = 0;
    // The files taken so far: two instruments with one serial number must not share a file.
    QSet<QString> files;
    // Where the workbooks are built, at most one per core at a time, beside the event loop that takes the
    // other instruments' readings.
    QThreadPool *builds = nullptr;
    // Where the files are synced, so that the event loop never waits for the disk.
    QThreadPool *syncs = nullptr;
    ProgressDisplay *buildProgress = nullptr;
};

// The serial number is the instrument's word: whatever it holds, the file it names stays in the folder.
QString fileNameFor(const QString &serial)
{
    QString name = serial;
    for (QChar &c : name) {
        if (c.unicode() >= 128 ||
            !(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.')))
            c = QLatin1Char('_');
    }
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    return name;
}

// Seconds as a person reads them: "5 s", "2.5 s".
QString secondsText(qint64 milliseconds)
{
    return QStringLiteral("%1 s").arg(QString::number(milliseconds / 1000.0, 'g', 6));
}

int clampedMilliseconds(double seconds)
{
    return int(qMin(std::ceil(seconds * 1000.0), double(std::numeric_limits<int>::max())));
}

struct FileCount
{
    qint64 readings = 0;
    QString error;
};

class RecordJob : public PortJob
{
public:
    RecordJob(const QString &port, int index, RecordSettings *settings)
        : PortJob(port), index(index), settings(settings), staleWatch(new StaleWatch(this)),
          healthTimer(new QTimer(this)), durationTimer(new QTimer(this))
    {
        staleWatch->setFixedTimeout(settings->staleAfterMs);
        connect(staleWatch, &StaleWatch::staleChanged, this, &RecordJob::staleChanged);
        connect(healthTimer, &QTimer::timeout, this, &RecordJob::reportHealth);
        durationTimer->setSingleShot(true);
        connect(durationTimer, &QTimer::timeout, this, &RecordJob::stopRecording);
    }

    void interrupt() override { stopRecording(); }
    void stopRecording()
    {
        if (reconnector)
            reconnector->stop();
        if (!recording) {
            fail(QStringLiteral("stopped before the instrument answered"));
            return;
        }
        if (stopping)
            return;
        stopping = true;
        // The instrument is left as the recording found it, whatever ends the recording.
        if (automaticOutput)
            automaticOutput->restore();
        staleWatch->stop();
        healthTimer->stop();
        durationTimer->stop();
        disconnect(device, &Device::temperatureChanged, this, nullptr);
        // The workbook and the broker's last readings are waited for together; the job ends when both are done.
        if (session->stop()) {
            ++pendingEnds;
            // A large workbook takes seconds after the signal to stop: the user learns why the tool goes on.
            connect(session, &RecordingSession::buildProgress, this, [this](int percent) {
                if (!buildAnnounced)
                    Output::message(QStringLiteral("%1: %2").arg(
                        port, buildingWorkbookText(session->fileName(), session->filePath())));
                buildAnnounced = true;
                settings->buildProgress->update(index, percent);
            });
            connect(session, &RecordingSession::buildFinished, this, [this] {
                if (session->buildResult() == WorkbookResult::Failed)
                    problems << (buildLeft ? workbookLeftText(session->fileName(), session->filePath())
                                           : session->buildError());
                endPart();
            });
        }
        if (publisher) {
            ++pendingEnds;
            connect(publisher, &MqttPublisher::finished, this, &RecordJob::endPart);
            publisher->finish(mqttGraceMs);
        }
        if (pendingEnds == 0)
            done();
    }

    bool isBuilding() const { return session && session->isBuilding(); }
    // A second signal during the builds: the workbook stays unbuilt, its rows in the ".tmp".
    void leaveBuild()
    {
        if (!isBuilding())
            return;
        buildLeft = true;
        session->cancelBuild();
    }

protected:
    void instrumentIdentified() override
    {
        serial = device->serialNumber;
        fileName = settings->folder
                       ? QDir(settings->output).filePath(fileNameFor(serial) + QLatin1Char('.') + settings->format)
                       : settings->output;
        if (settings->files.contains(fileName)) {
            fail(QStringLiteral("another instrument with serial number %1 records to %2").arg(serial, fileName));
            return;
        }
        settings->files.insert(fileName);
        // Taken while the device is there: once it is lost, nothing tells it from whatever takes its name.
        watcher()->rememberIdentity(portPath());
        // Each port's "seconds since start" begins when its instrument has identified itself.
        session = new RecordingSession(&runClock, this);
        session->setBuildPool(settings->builds);
        session->setSyncPool(settings->syncs);
        // Opening and closing a file for every reading of many instruments costs more than all the rest.
        session->setFileHandling(RecordingSession::FileHandling::KeptOpen);
        // Only a workbook without its ".tmp" is forcible, not a file another recording holds.
        const bool forcible = !RecordingSession::startProblem(fileName).isEmpty() &&
                              RecordingSession::startProblem(fileName, true).isEmpty();
        if (!session->start(fileName, settings->force)) {
            fail(session->startError() + (forcible ? QStringLiteral(" (--force records all the same)") : QString()));
            return;
        }
        // A long file takes a while to count: off the event loop, which takes the other instruments' readings,
        // and only as far as the file reached before this run's first reading.
        const qint64 sizeBefore = QFileInfo(session->filePath()).size();
        countBefore = std::async(std::launch::async, [name = fileName, sizeBefore] {
            FileCount count;
            count.readings = countRecordedReadings(name, &count.error, sizeBefore);
            return count;
        });
        connect(session, &RecordingSession::writeFailed, this,
                [this](const QString &error) { Output::warning(QStringLiteral("%1: %2").arg(port, error)); });
        connect(session, &RecordingSession::writeResumed, this,
                [this](const QString &text) { Output::message(QStringLiteral("%1: %2").arg(port, text)); });
        connect(session, &RecordingSession::fileMovedAway, this,
                [this](const QString &text) { Output::message(QStringLiteral("%1: %2").arg(port, text)); });
        // The lost reading names the holder in the summary; the port goes no further into that file. Once the
        // reading has been handled.
        connect(session, &RecordingSession::refused, this, &RecordJob::stopRecording, Qt::QueuedConnection);
        if (settings->mqtt && !startPublisher())
            return;
        recording = true;
        connect(device, &Device::temperatureChanged, this, &RecordJob::reading);
        sinceReading.start();
        staleWatch->start();
        if (settings->quiet)
            healthTimer->start(settings->healthMs);
        if (settings->durationMs > 0)
            durationTimer->start(settings->durationMs);
        automaticOutput = new AutomaticOutput(device, port, settings->periodMs, this);
        automaticOutput->check();
    }

    void portLost(const QString &reason) override
    {
        // An attempt of the wait failed; it goes on.
        if (awaitingPort())
            return;
        lostAt = QDateTime::currentDateTime();
        if (!recording || stopping) {
            problems << QStringLiteral("port lost: %1").arg(reason);
            if (recording)
                stopRecording();
            else
                fail(problems.join(QStringLiteral("; ")));
            return;
        }
        // The recording rides the loss out: the same session, file and clock when the instrument is back.
        ++losses;
        staleWatch->stop();
        if (publisher)
            publisher->setStatus(MqttPublisher::Status::Disconnected);
        watcher()->start(serial);
        Output::warning(QStringLiteral("%1: port lost: %2; %3").arg(port, reason, reconnector->waitText()));
    }

    void openFailed(const QString &errorText) override
    {
        if (QFileInfo::exists(portPath())) {
            PortJob::openFailed(errorText);
            return;
        }
        // An adapter not enumerated yet, as at boot: awaited as a lost one is, for whichever instrument answers.
        Output::message(QStringLiteral("%1: no such port yet; waiting for it to appear").arg(port));
        watcher()->awaitAppearance(portPath());
    }

    bool awaitingPort() const override { return reconnector && reconnector->isWaiting(); }

private:
    PortReconnector *watcher()
    {
        if (reconnector)
            return reconnector;
        reconnector = new PortReconnector(device, this);
        reconnector->setTimeout(settings->reconnectTimeoutMs);
        connect(reconnector, &PortReconnector::reconnected, this, &RecordJob::reconnected);
        connect(
            reconnector, &PortReconnector::otherInstrument, this, [this](const QString &name, const QString &other) {
                Output::warning(QStringLiteral("%1: another instrument (serial number %2) answered on %3; it is not "
                                               "recorded into %4; waiting for %5")
                                    .arg(port, other, name, fileName, serial));
            });
        connect(reconnector, &PortReconnector::timedOut, this, [this] {
            const QString text = QStringLiteral("the port did not %1 within %2")
                                     .arg(recording ? QStringLiteral("come back") : QStringLiteral("appear"),
                                          secondsText(settings->reconnectTimeoutMs));
            if (!recording) {
                fail(text);
                return;
            }
            problems << text;
            stopRecording();
        });
        return reconnector;
    }

    void reconnected(const QString &name, qint64 awayMs)
    {
        if (!recording) {
            Output::message(QStringLiteral("%1: appeared after %2").arg(port, secondsText(awayMs)));
            return;
        }
        Output::message(
            QStringLiteral("%1: back after %2 away%3")
                .arg(port, secondsText(awayMs), name == portPath() ? QString() : QStringLiteral(" (as %1)").arg(name)));
        lostAt = QDateTime();
        if (publisher)
            publisher->setStatus(MqttPublisher::Status::Online);
        sinceReading.start();
        staleWatch->start();
        // Readings that came before the identification reply waited for it, so that none of the instrument's is
        // lost and none of another's is recorded.
        for (const double kelvin : reconnector->takeHeldReadings())
            reading(kelvin);
    }

    bool startPublisher()
    {
        publisher = new MqttPublisher(settings->mqttUrl, serial, this);
        publisher->setCaFile(settings->mqttCaFile);
        publisher->setPassword(qEnvironmentVariable(MqttPublisher::passwordVariable));
        publisher->setQueueLimit(settings->mqttQueue);
        publisher->setKeepAlive(settings->mqttKeepAliveSeconds);
        connect(publisher, &MqttPublisher::logMessage, this,
                [this](const QString &text, MqttPublisher::Severity severity) {
                    const QString line = QStringLiteral("%1: %2").arg(port, text);
                    if (severity == MqttPublisher::Severity::Warning)
                        Output::warning(line);
                    else
                        Output::message(line);
                });
        QString error;
        if (!publisher->start(&error)) {
            fail(error);
            return false;
        }
        QJsonObject info = deviceInfoJson(*device);
        info.insert(QStringLiteral("port"), port);
        publisher->publishInfo(QJsonDocument(info).toJson(QJsonDocument::Compact));
        return true;
    }

    void reading(double kelvin)
    {
        // On a busy machine a reading may be handled before the late duration timer: it came after the end.
        if (settings->durationMs > 0 && runClock.elapsed() >= settings->durationMs) {
            stopRecording();
            return;
        }
        // The reconnector holds what comes before the instrument has identified itself.
        if (awaitingPort())
            return;
        lastSilenceMs = sinceReading.restart();
        staleWatch->takeReading();
        ++seen;
        // A reading that cannot be written still goes to the broker and the output.
        const RecordingSession::Reading taken = session->append(kelvin);
        const QDateTime &stamp = taken.stamp;
        const double seconds = taken.secondsSinceStart;
        if (!settings->quiet) {
            if (settings->json) {
                Output::object({{QStringLiteral("port"), port},
                                {QStringLiteral("serial"), serial},
                                {QStringLiteral("time"), isoTimestamp(stamp)},
                                {QStringLiteral("seconds"), seconds},
                                {QStringLiteral("kelvin"), kelvin}});
            } else {
                const QByteArray line = recordingDataLine(RecordingFormat::TabSeparated, stamp, seconds, kelvin);
                Output::line(port + QLatin1Char('\t') + QString::fromUtf8(line).trimmed());
            }
        }
        if (publisher)
            publisher->publishReading(stamp, kelvin);
        if (settings->count > 0 && seen >= settings->count)
            stopRecording();
    }

    void staleChanged(bool stale)
    {
        if (stale) {
            ++stalePeriods;
            Output::warning(QStringLiteral("%1: no reading for %2; the instrument is connected but silent")
                                .arg(port, secondsText(staleWatch->timeout())));
        } else {
            Output::message(
                QStringLiteral("%1: readings arrive again after %2 of silence").arg(port, secondsText(lastSilenceMs)));
        }
        if (publisher)
            publisher->setStatus(stale ? MqttPublisher::Status::Stale : MqttPublisher::Status::Online);
    }

    void reportHealth()
    {
        QString text =
            QStringLiteral("%1: %2 readings written to %3").arg(port).arg(session->writtenReadings()).arg(fileName);
        if (session->unwrittenReadings() > 0)
            text += QStringLiteral(", %1 lost").arg(session->unwrittenReadings());
        if (publisher)
            text += QStringLiteral(", %1 queued for the broker, %2 dropped")
                        .arg(publisher->pendingReadings())
                        .arg(publisher->droppedReadings());
        text += QStringLiteral(", %1 stale periods").arg(stalePeriods);
        Output::message(text);
    }

    void endPart()
    {
        if (--pendingEnds == 0)
            done();
    }

    void done()
    {
        const FileCount before = countBefore.get();
        if (before.readings < 0)
            Output::warning(QStringLiteral("%1: %2; the file's total is not known").arg(port, before.error));
        const qint64 unwritten = session->unwrittenReadings();
        RecordSummary summary;
        summary.file = fileName;
        summary.readings = session->writtenReadings();
        summary.before = before.readings;
        summary.lostAt = lostAt;
        summary.counts = {{QStringLiteral("lost"), losses}, {QStringLiteral("stale"), stalePeriods}};
        if (publisher) {
            summary.publishing = true;
            summary.published = publisher->deliveredReadings();
            summary.counts.append({QStringLiteral("dropped"), publisher->droppedReadings()});
        }
        summary.counts.append({QStringLiteral("unwritten"), unwritten});
        if (unwritten > 0)
            problems.prepend(QStringLiteral("%1 readings could not be written to %2 (the first: %3)")
                                 .arg(unwritten)
                                 .arg(fileName, session->firstWriteError()));
        if (publisher) {
            const int undelivered = publisher->pendingReadings();
            summary.counts.append({QStringLiteral("undelivered"), undelivered});
            // Dropped readings never reach the broker either: the queue for it was full (--mqtt-queue).
            if (publisher->droppedReadings() > 0)
                problems << QStringLiteral("%1 readings were dropped, the oldest beyond the %2 kept for the broker")
                                .arg(publisher->droppedReadings())
                                .arg(settings->mqttQueue);
            if (undelivered > 0)
                problems << QStringLiteral("%1 readings were not delivered to the broker").arg(undelivered);
        }
        if (seen == 0)
            problems << QStringLiteral("no reading arrived");
        const QJsonObject counts = summary.json();
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
            result.insert(it.key(), it.value());
        result.insert(QStringLiteral("serial"), serial);
        lines << summary.text();
        if (problems.isEmpty())
            succeed();
        else
            fail(problems.join(QStringLiteral("; ")));
    }

    const int index;
    RecordSettings *settings;
    MqttPublisher *publisher = nullptr;
    StaleWatch *staleWatch;
    QTimer *healthTimer;
    QTimer *durationTimer;
    QElapsedTimer sinceReading;
    // The session's clock for "Seconds since start", which also bounds --duration.
    QElapsedTimer runClock;
    RecordingSession *session = nullptr;
    PortReconnector *reconnector = nullptr;
    AutomaticOutput *automaticOutput = nullptr;
    // When the port went, while it is away.
    QDateTime lostAt;
    int losses = 0;
    int pendingEnds = 0;
    QString serial;
    QString fileName;
    QStringList problems;
    bool recording = false;
    bool stopping = false;
    bool buildAnnounced = false;
    bool buildLeft = false;
    std::future<FileCount> countBefore;
    qint64 seen = 0;
    qint64 lastSilenceMs = 0;
    int stalePeriods = 0;
};

// The ending of a recording name, when it is one that chooses a format.
bool hasRecordingEnding(const QString &name)
{
    for (const QString &format : folderFormats) {
        if (name.endsWith(QLatin1Char('.') + format, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

int recordCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("record");
    const QCommandLineOption output(
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("The recording file; its ending chooses the format as in the window (.csv, .xlsx, "
                       ".tsv/.dat/.txt or anything else: tab-separated). A folder (an existing one, or a name ending "
                       "in \"/\") gets one file per serial number; with several ports it must be a folder. A "
                       "missing folder is made (and said so). An existing file is appended to, as the window does."),
        QStringLiteral("path"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("The format of the files in a folder: %1 (default csv). With a file "
                                                   "name it must agree with the name's ending.")
                                        .arg(folderFormats.join(QStringLiteral(", "))),
                                    QStringLiteral("ending"));
    const QCommandLineOption duration(
        QStringLiteral("duration"), QStringLiteral("Stops each port this long after its instrument identified itself."),
        QStringLiteral("seconds"));
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("Stops each port after this many readings."),
                                   QStringLiteral("n"));
    const QCommandLineOption staleAfter(
        QStringLiteral("stale-after"),
        QStringLiteral("An instrument that sends no reading for this long is stale: logged once, MQTT status "
                       "\"stale\", and \"online\" again (logged) when readings return; counted in the summary. "
                       "Default: five times the median interval of the recent readings, at least %1 s.")
            .arg(StaleWatch::minimumTimeoutMs / 1000),
        QStringLiteral("seconds"));
    const QCommandLineOption period(
        QStringLiteral("period"),
        QStringLiteral("Switches the instrument's automatic output to a reading every MS milliseconds (100 to 1000) "
                       "when it is off or at another period, and says so; not saved in the instrument, and put back "
                       "to the instrument's own period at the end (also on SIGINT or SIGTERM). Without it, an "
                       "instrument whose automatic output is off is reported at once."),
        QStringLiteral("ms"));
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("Records to an XLSX workbook that exists without its \".tmp\" all the same: the workbook is "
                       "then built anew from this run's readings only, and its earlier rows are lost."));
    const QCommandLineOption mqtt(
        QStringLiteral("mqtt"),
        QStringLiteral("Also publishes every reading to an MQTT broker: mqtt://[user@]host[:port][/prefix] "
                       "(port 1883, prefix \"thermavik\"), mqtts:// for TLS (port 8883). The password comes from "
                       "$%1 and needs a user in the URL. Readings go to <prefix>/<serial>/temperature with QoS 1, "
                       "in order; QoS 1 may deliver a reading twice. <prefix>/<serial>/status "
                       "is \"online\" while readings arrive, \"stale\" while the instrument is silent, "
                       "\"disconnected\" while its port is lost and awaited and \"offline\" after the end (also as the "
                       "last will), <prefix>/<serial>/info holds the "
                       "identity; both are retained. While the broker is away readings wait, up to %2 per "
                       "instrument (an hour at the fastest period; beyond that the oldest are dropped, logged and "
                       "counted as \"dropped\"), and leave in order when it is back, those sent but not "
                       "acknowledged first. A broker that cannot be reached, refuses the login (with its reason) or "
                       "stops answering is logged as a warning at once, again at most once a minute while it lasts, "
                       "and retried; readings the broker has not acknowledged at the end count as undelivered.")
            .arg(QLatin1String(MqttPublisher::passwordVariable))
            .arg(MqttPublisher::defaultQueueLimit),
        QStringLiteral("url"));
    const QCommandLineOption caFile(QStringLiteral("mqtt-cafile"),
                                    QStringLiteral("Certificate authorities for mqtts:// instead of the system's."),
                                    QStringLiteral("file"));
    const QCommandLineOption queue(QStringLiteral("mqtt-queue"),
                                   QStringLiteral("Readings kept per instrument while the broker is away (default %1); "
                                                  "beyond that the oldest are dropped, which fails the run.")
                                       .arg(MqttPublisher::defaultQueueLimit),
                                   QStringLiteral("n"));
    const QCommandLineOption quiet(
        QStringLiteral("quiet"),
        QStringLiteral("Prints no line per reading; the results and messages stay, and every hour a health line per "
                       "instrument (readings written, queued for the broker, dropped, stale periods)."));
    // For the tests, which cannot wait an hour for a health line.
    QCommandLineOption healthInterval(QStringLiteral("health-interval"),
                                      QStringLiteral("Seconds between the health lines of --quiet."),
                                      QStringLiteral("seconds"));
    healthInterval.setFlags(QCommandLineOption::HiddenFromHelp);
    // For the shell completion of --format.
    QCommandLineOption listFormats(QStringLiteral("list-formats"),
                                   QStringLiteral("Lists the formats --format takes, one per line."));
    listFormats.setFlags(QCommandLineOption::HiddenFromHelp);
    // For the tests, which would wait three quarters of a minute for a frozen broker's connection to end.
    QCommandLineOption keepAlive(QStringLiteral("mqtt-keep-alive"),
                                 QStringLiteral("Seconds of the MQTT keep-alive (at least 5)."),
                                 QStringLiteral("seconds"));
    keepAlive.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption reconnectTimeout(
        QStringLiteral("reconnect-timeout"),
        QStringLiteral("Gives up a lost or missing port after this long (exit status 1). Default: waits for ever."),
        QStringLiteral("seconds"));
    parser.addOptions({output, format, duration, count, staleAfter, period, force, mqtt, caFile, queue, quiet,
                       reconnectTimeout, healthInterval, keepAlive, listFormats});
    const int parsed = parseCommandLine(
        command, QStringLiteral("PORT... --output PATH [--duration SECONDS | --count N] [--mqtt URL]"),
        QStringLiteral(
            "Records the readings of every instrument until the duration or count is reached or until SIGINT or "
            "SIGTERM; files are complete at every moment, and an XLSX workbook is built at the end from the "
            "\".tmp\" file beside it (with a message and its progress). Every reading is also printed: port, "
            "time stamp, seconds since start, kelvin.\n"
            "An existing file is appended to, as the window does: \"Seconds since start\" starts again from 0 at "
            "every start, which marks the new run; the summary gives this run's readings and the file's total.\n"
            "A lost port is waited for: logged once, MQTT status \"disconnected\", and checked once a second. "
            "Nothing is opened until it is known to be the lost device: the link the port was named by (a "
            "/dev/serial/by-id link, a simulator's --link) once it is made anew, a USB adapter whose identity in "
            "sysfs is the lost one's under whatever name, or a simulator announcing the same instrument. A name "
            "alone (a pseudo-terminal's number, a ttyUSB) is never opened again, as another device may be given "
            "it: name a /dev/serial/by-id link to have a port reopened. When the same instrument (the same "
            "serial number) answers, the recording goes on into the same file, \"Seconds since start\" "
            "continuing so that the gap shows, with a line saying how long it was away and the status "
            "\"online\" again; another instrument there is said once and not recorded. A port missing at the "
            "start is opened when its name appears.\n"
            "Exit status 1, with \"ok\": false and the reason in the summary, when any reading could not be "
            "written to its file (\"unwritten\" counts them, with the first error), when readings remain "
            "undelivered to the broker at the end (\"undelivered\") or were dropped from the queue for it "
            "(\"dropped\"), when a lost port did not come back within "
            "--reconnect-timeout, or when no reading arrived at all. A write "
            "failure is reported at once and again at most once a minute while it lasts, and its end too. The text "
            "summary names the counts that are not zero (lost, stale, dropped, unwritten, undelivered), and both "
            "name a port still lost at the end (\"connected\": false, \"lostAt\"), which leaves the exit status of "
            "a stop as it is.\n"
            "SIGINT or SIGTERM while workbooks are built is acknowledged and the builds go on; a second one leaves "
            "every unfinished workbook unbuilt, its rows in the \".tmp\" for build-workbook (exit status 1).\n"
            "Files are synced to the disk at most once a second and at the end, so that a power cut loses at "
            "most the last second. They stay open between readings: a file removed or replaced under its name "
            "is a write failure, and recording goes on into what the name then leads to; a file moved away "
            "keeps its readings, and a new one is started under the name. Each file is locked for the run: one "
            "that another recording holds fails its port, naming the holder. After a killed run, "
            "build-workbook makes an XLSX workbook from its \".tmp\"."),
        parser, arguments);
    if (parsed >= 0)
        return parsed;
    if (parser.isSet(listFormats)) {
        for (const QString &name : folderFormats)
            Output::line(name);
        return ExitSuccess;
    }

    RecordSettings settings;
    const QStringList ports = parser.positionalArguments();
    const QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(command, problem);
    if (!parser.isSet(output))
        return Output::usageError(command, QStringLiteral("--output is required"));
    settings.output = parser.value(output);
    settings.folder = QFileInfo(settings.output).isDir() || settings.output.endsWith(QLatin1Char('/'));
    if (ports.size() > 1 && !settings.folder) {
        return Output::usageError(
            command,
            hasRecordingEnding(settings.output)
                ? QStringLiteral("with several ports --output names a folder, not the file %1").arg(settings.output)
                : QStringLiteral("with several ports --output names a folder: %1 is none; end it in \"/\" to "
                                 "have it made")
                      .arg(settings.output));
    }
    settings.format = parser.isSet(format) ? parser.value(format).toLower() : QStringLiteral("csv");
    if (!folderFormats.contains(settings.format))
        return Output::usageError(command, QStringLiteral("--format takes %1").arg(folderFormats.join(", ")));
    if (!settings.folder && parser.isSet(format) &&
        recordingFormatFor(QStringLiteral("x.") + settings.format) != recordingFormatFor(settings.output))
        return Output::usageError(
            command,
            QStringLiteral("--format %1 disagrees with the ending of %2").arg(settings.format, settings.output));

    if (parser.isSet(duration) && parser.isSet(count))
        return Output::usageError(command, QStringLiteral("give --duration or --count, not both"));
    double seconds = 0;
    if (parser.isSet(duration)) {
        if (!parseSeconds(parser.value(duration), &seconds))
            return Output::usageError(command, QStringLiteral("--duration takes a number of seconds"));
        settings.durationMs = clampedMilliseconds(seconds);
    }
    if (parser.isSet(count)) {
        bool ok = false;
        settings.count = parser.value(count).toLongLong(&ok);
        if (!ok || settings.count < 1)
            return Output::usageError(command, QStringLiteral("--count takes a whole number of at least 1"));
    }
    if (parser.isSet(staleAfter)) {
        if (!parseSeconds(parser.value(staleAfter), &seconds))
            return Output::usageError(command, QStringLiteral("--stale-after takes a number of seconds"));
        settings.staleAfterMs = clampedMilliseconds(seconds);
    }
    settings.healthMs = clampedMilliseconds(healthIntervalSeconds);
    if (parser.isSet(healthInterval)) {
        if (!parseSeconds(parser.value(healthInterval), &seconds))
            return Output::usageError(command, QStringLiteral("--health-interval takes a number of seconds"));
        settings.healthMs = clampedMilliseconds(seconds);
    }
    if (parser.isSet(period)) {
        double value = 0;
        QString error;
        if (!findSetting(QLatin1String(AutomaticOutput::periodKey))
                 ->parseUserValue(parser.value(period), &value, &error) ||
            value <= 0)
            return Output::usageError(
                command,
                QStringLiteral("--period takes 100 to 1000 ms with no decimals, not \"%1\"").arg(parser.value(period)));
        settings.periodMs = int(value);
    }
    settings.force = parser.isSet(force);

    settings.mqtt = parser.isSet(mqtt);
    QString error;
    if (settings.mqtt && !MqttUrl::parse(parser.value(mqtt), &settings.mqttUrl, &error))
        return Output::usageError(command, error);
    // A password that no login would carry would leave the broker's refusal unexplained.
    if (settings.mqtt && settings.mqttUrl.user.isEmpty() &&
        !qEnvironmentVariableIsEmpty(MqttPublisher::passwordVariable))
        return Output::usageError(command, QStringLiteral("%1 holds a password, but the MQTT URL names no user "
                                                          "(mqtt://user@host/...)")
                                               .arg(QLatin1String(MqttPublisher::passwordVariable)));
    if (parser.isSet(caFile)) {
        if (!settings.mqtt || !settings.mqttUrl.tls)
            return Output::usageError(command, QStringLiteral("--mqtt-cafile needs an mqtts:// URL"));
        settings.mqttCaFile = parser.value(caFile);
        if (!QFileInfo(settings.mqttCaFile).isReadable())
            return Output::usageError(command, QStringLiteral("cannot read %1").arg(settings.mqttCaFile));
    }
    if (parser.isSet(queue)) {
        bool ok = false;
        settings.mqttQueue = parser.value(queue).toInt(&ok);
        if (!ok || settings.mqttQueue < 1)
            return Output::usageError(command, QStringLiteral("--mqtt-queue takes a whole number of at least 1"));
    }
    if (parser.isSet(keepAlive)) {
        bool ok = false;
        settings.mqttKeepAliveSeconds = parser.value(keepAlive).toInt(&ok);
        if (!ok || settings.mqttKeepAliveSeconds < 5)
            return Output::usageError(command, QStringLiteral("--mqtt-keep-alive takes a whole number of at least 5"));
    }
    if (parser.isSet(reconnectTimeout)) {
        if (!parseSeconds(parser.value(reconnectTimeout), &seconds))
            return Output::usageError(command, QStringLiteral("--reconnect-timeout takes a number of seconds"));
        settings.reconnectTimeoutMs = clampedMilliseconds(seconds);
    }
    settings.json = parser.isSet(QStringLiteral("json"));
    settings.quiet = parser.isSet(quiet);

    // Last, once the command is known to be right: a missing folder is made, as a new run's folder often is.
    const QString folder = settings.folder ? settings.output : QFileInfo(settings.output).path();
    if (!QFileInfo(folder).isDir()) {
        // No usage error: what keeps a folder from being made (a disk not mounted yet, its permissions) may pass,
        // and a service restarts only after a failure.
        if (!makeFolder(folder, &error)) {
            Output::warning(QStringLiteral("thermavik-cli: record: cannot make the folder %1 (%2)").arg(folder, error));
            return ExitFailure;
        }
        Output::message(QStringLiteral("thermavik-cli: made the folder %1").arg(folder));
    }

    QThreadPool builds;
    builds.setMaxThreadCount(QThread::idealThreadCount());
    settings.builds = &builds;
    QThreadPool syncs;
    syncs.setMaxThreadCount(RecordingSession::syncPoolThreads);
    settings.syncs = &syncs;
    ProgressDisplay buildProgress(ports);
    settings.buildProgress = &buildProgress;
    // Declared after the pools: the jobs' sessions wait for their builds and syncs when owner goes, before the
    // pools do.
    QObject owner;
    QVector<PortJob *> jobs;
    QVector<RecordJob *> recordJobs;
    for (const QString &port : ports) {
        auto *job = new RecordJob(port, jobs.size(), &settings);
        job->setParent(&owner);
        jobs << job;
        recordJobs << job;
    }
    if (ports.size() >= napFromPorts) {
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &owner,
                         [] { QThread::usleep(loopNapUs); });
    }
    // A signal ends the recordings; one while workbooks are built follows the rule of every build.
    BuildSignals buildSignals;
    const auto building = [&recordJobs] {
        int count = 0;
        for (const RecordJob *job : qAsConst(recordJobs))
            count += job->isBuilding() ? 1 : 0;
        return count;
    };
    const auto stop = [&] {
        const bool duringBuilds = building() > 0;
        for (PortJob *job : qAsConst(jobs)) {
            if (!job->isFinished())
                job->interrupt();
        }
        // The workbooks to finish are also those of recordings this signal has just ended.
        if (duringBuilds && buildSignals.signalled(building())) {
            for (RecordJob *job : qAsConst(recordJobs))
                job->leaveBuild();
        }
    };
    return runJobs(jobs, settings.json, stop);
}
