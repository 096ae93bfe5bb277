// The record subcommand: readings to files in the window's formats, to standard output and to MQTT.
#include "cli.h"

#include "device-info.h"
#include "device-serial.h"
#include "mqtt-publisher.h"
#include "recording-session.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <limits>

namespace {

// How long the end of a recording waits for the broker to take what is still queued.
constexpr int mqttGraceMs = 5000;
// Readings arrive only while the instrument's automatic output is on; a silent port gets a hint after this.
constexpr int quietWarningMs = 5000;
const QStringList folderFormats = {QStringLiteral("csv"), QStringLiteral("xlsx"), QStringLiteral("tsv"),
                                   QStringLiteral("dat"), QStringLiteral("txt")};

struct RecordSettings
{
    QString output;
    bool folder = false;
    QString format;
    qint64 count = 0;
    bool json = false;
    // No line per reading: a service's journal keeps the results and messages only.
    bool quiet = false;
    bool mqtt = false;
    MqttUrl mqttUrl;
    QString mqttCaFile;
    int mqttQueue = MqttPublisher::defaultQueueLimit;
    // The files taken so far: two instruments with one serial number must not share a file.
    QSet<QString> files;
    // Where the workbooks are built, at most one per core at a time, beside the event loop that takes the
    // other instruments' readings.
    QThreadPool *builds = nullptr;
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

class RecordJob : public PortJob
{
public:
    RecordJob(const QString &port, RecordSettings *settings) : PortJob(port), settings(settings)
    {
        quietTimer = new QTimer(this);
        quietTimer->setSingleShot(true);
        connect(quietTimer, &QTimer::timeout, this, [this] {
            Output::message(QStringLiteral("%1: no readings yet; is the instrument's automatic output on? "
                                           "(thermavik-cli set %1 rs232:period=500)")
                                .arg(this->port));
        });
    }

    void interrupt() override { stopRecording(); }
    void stopRecording()
    {
        if (!recording) {
            fail(QStringLiteral("stopped before the instrument answered"));
            return;
        }
        if (stopping)
            return;
        stopping = true;
        quietTimer->stop();
        disconnect(device, &Device::temperatureChanged, this, nullptr);
        // The workbook and the broker's last readings are waited for together; the job ends when both are done.
        if (session->stop()) {
            ++pendingEnds;
            connect(session, &RecordingSession::buildFinished, this, [this] {
                if (session->buildResult() == WorkbookResult::Failed)
                    problems << session->buildError();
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
        if (settings->mqtt && !startPublisher())
            return;
        // Each port's "seconds since start" begins when its instrument has identified itself.
        session = new RecordingSession(nullptr, this);
        session->setBuildPool(settings->builds);
        connect(session, &RecordingSession::writeFailed, this,
                [this](const QString &error) { Output::message(QStringLiteral("%1: %2").arg(port, error)); });
        connect(session, &RecordingSession::writeResumed, this,
                [this](const QString &text) { Output::message(QStringLiteral("%1: %2").arg(port, text)); });
        session->start(fileName);
        recording = true;
        connect(device, &Device::temperatureChanged, this, &RecordJob::reading);
        quietTimer->start(quietWarningMs);
    }

    void portLost(const QString &reason) override
    {
        problems << QStringLiteral("port lost: %1").arg(reason);
        if (recording)
            stopRecording();
        else
            fail(problems.join(QStringLiteral("; ")));
    }

private:
    bool startPublisher()
    {
        publisher = new MqttPublisher(settings->mqttUrl, serial, this);
        publisher->setCaFile(settings->mqttCaFile);
        publisher->setPassword(qEnvironmentVariable(MqttPublisher::passwordVariable));
        publisher->setQueueLimit(settings->mqttQueue);
        connect(publisher, &MqttPublisher::logMessage, this,
                [this](const QString &text) { Output::message(QStringLiteral("%1: %2").arg(port, text)); });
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
        quietTimer->stop();
        // A reading that cannot be written still goes to the broker and the output.
        const RecordingSession::Reading taken = session->append(kelvin);
        if (taken.written)
            ++written;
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
        if (settings->count > 0 && ++seen >= settings->count)
            stopRecording();
    }

    void endPart()
    {
        if (--pendingEnds == 0)
            done();
    }

    void done()
    {
        result.insert(QStringLiteral("serial"), serial);
        result.insert(QStringLiteral("file"), fileName);
        result.insert(QStringLiteral("readings"), written);
        QString text = QStringLiteral("%1 readings in %2").arg(written).arg(fileName);
        if (publisher) {
            result.insert(QStringLiteral("published"), publisher->deliveredReadings());
            result.insert(QStringLiteral("dropped"), publisher->droppedReadings());
            result.insert(QStringLiteral("undelivered"), publisher->pendingReadings());
            text += QStringLiteral(", %1 published").arg(publisher->deliveredReadings());
        }
        lines << text;
        if (problems.isEmpty())
            succeed();
        else
            fail(problems.join(QStringLiteral("; ")));
    }

    RecordSettings *settings;
    MqttPublisher *publisher = nullptr;
    QTimer *quietTimer;
    RecordingSession *session = nullptr;
    int pendingEnds = 0;
    QString serial;
    QString fileName;
    QStringList problems;
    bool recording = false;
    bool stopping = false;
    qint64 written = 0;
    qint64 seen = 0;
};

} // namespace

int recordCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("record");
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("The recording file; its ending chooses the format as in the "
                                                   "window (.csv, .xlsx, .tsv/.dat/.txt or anything else: "
                                                   "tab-separated). With several ports, or when it is a folder or "
                                                   "ends in \"/\", a folder with one file per serial number."),
                                    QStringLiteral("path"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("The format of the files in a folder: %1 (default csv).")
                                        .arg(folderFormats.join(QStringLiteral(", "))),
                                    QStringLiteral("ending"), QStringLiteral("csv"));
    const QCommandLineOption duration(QStringLiteral("duration"), QStringLiteral("Stops after this long."),
                                      QStringLiteral("seconds"));
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("Stops each port after this many readings."),
                                   QStringLiteral("n"));
    const QCommandLineOption mqtt(
        QStringLiteral("mqtt"),
        QStringLiteral("Also publishes every reading to an MQTT broker: mqtt://[user@]host[:port][/prefix] "
                       "(port 1883, prefix \"thermavik\"), mqtts:// for TLS (port 8883). The password comes from "
                       "$%1. Readings go to <prefix>/<serial>/temperature with QoS 1; <prefix>/<serial>/status "
                       "is \"online\" while recording and \"offline\" after (also as the last will), "
                       "<prefix>/<serial>/info holds the identity; both are retained. While the broker is away "
                       "readings wait, up to %2 per instrument (an hour at the fastest period; beyond that the "
                       "oldest are dropped and counted in the log), and leave in order when it is back.")
            .arg(QLatin1String(MqttPublisher::passwordVariable))
            .arg(MqttPublisher::defaultQueueLimit),
        QStringLiteral("url"));
    const QCommandLineOption caFile(QStringLiteral("mqtt-cafile"),
                                    QStringLiteral("Certificate authorities for mqtts:// instead of the system's."),
                                    QStringLiteral("file"));
    const QCommandLineOption queue(QStringLiteral("mqtt-queue"),
                                   QStringLiteral("Readings kept per instrument while the broker is away (default %1).")
                                       .arg(MqttPublisher::defaultQueueLimit),
                                   QStringLiteral("n"));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Prints no line per reading; the results and messages stay."));
    parser.addOptions({output, format, duration, count, mqtt, caFile, queue, quiet});
    const int parsed = parseCommandLine(
        command, QStringLiteral("PORT... --output PATH [--duration SECONDS | --count N] [--mqtt URL]"),
        QStringLiteral("Records the readings of every instrument until the duration or count is reached or until "
                       "SIGINT or SIGTERM; files are complete at every moment, and an XLSX workbook is built at the "
                       "end from the \".tmp\" file beside it. Every reading is also printed: port, time stamp, "
                       "seconds since start, kelvin."),
        parser, arguments);
    if (parsed >= 0)
        return parsed;

    RecordSettings settings;
    const QStringList ports = parser.positionalArguments();
    const QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(command, problem);
    if (!parser.isSet(output))
        return Output::usageError(command, QStringLiteral("--output is required"));
    settings.output = parser.value(output);
    settings.folder =
        ports.size() > 1 || QFileInfo(settings.output).isDir() || settings.output.endsWith(QLatin1Char('/'));
    settings.format = parser.value(format).toLower();
    if (!folderFormats.contains(settings.format))
        return Output::usageError(command, QStringLiteral("--format takes %1").arg(folderFormats.join(", ")));
    if (settings.folder && !QDir().mkpath(settings.output))
        return Output::usageError(command, QStringLiteral("cannot make the folder %1").arg(settings.output));
    if (!settings.folder && !QFileInfo(settings.output).absoluteDir().exists())
        return Output::usageError(command, QStringLiteral("the folder of %1 does not exist").arg(settings.output));

    if (parser.isSet(duration) && parser.isSet(count))
        return Output::usageError(command, QStringLiteral("give --duration or --count, not both"));
    double seconds = 0;
    if (parser.isSet(duration) && !parseSeconds(parser.value(duration), &seconds))
        return Output::usageError(command, QStringLiteral("--duration takes a number of seconds"));
    if (parser.isSet(count)) {
        bool ok = false;
        settings.count = parser.value(count).toLongLong(&ok);
        if (!ok || settings.count < 1)
            return Output::usageError(command, QStringLiteral("--count takes a whole number of at least 1"));
    }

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
    settings.json = parser.isSet(QStringLiteral("json"));
    settings.quiet = parser.isSet(quiet);

    QThreadPool builds;
    builds.setMaxThreadCount(QThread::idealThreadCount());
    settings.builds = &builds;
    // Declared after the pool: the jobs' sessions wait for their builds when owner goes, before the pool does.
    QObject owner;
    QVector<PortJob *> jobs;
    QVector<RecordJob *> recorders;
    for (const QString &port : ports) {
        auto *job = new RecordJob(port, &settings);
        job->setParent(&owner);
        jobs << job;
        recorders << job;
    }
    QTimer stopTimer;
    stopTimer.setSingleShot(true);
    QObject::connect(&stopTimer, &QTimer::timeout, &owner, [&recorders] {
        for (RecordJob *job : qAsConst(recorders)) {
            if (!job->isFinished())
                job->stopRecording();
        }
    });
    if (seconds > 0)
        stopTimer.start(int(qMin(seconds * 1000.0, double(std::numeric_limits<int>::max()))));
    return runJobs(jobs, settings.json);
}
