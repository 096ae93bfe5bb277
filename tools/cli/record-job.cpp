#include "record-job.h"

#include "automatic-output.h"
#include "build-signals.h"
#include "device-info.h"
#include "device-serial.h"
#include "ha-discovery.h"
#include "logging.h"
#include "mqtt-publisher.h"
#include "port-reconnector.h"
#include "record-alarms.h"
#include "record-summary.h"
#include "recording-names.h"
#include "recording-session.h"
#include "stale-watch.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>

namespace {

// How long the end of a recording waits for the broker to take what is still queued.
constexpr int mqttGraceMs = 5000;

// Seconds as a person reads them: "5 s", "2.5 s".
QString secondsText(qint64 milliseconds)
{
    return QStringLiteral("%1 s").arg(QString::number(milliseconds / 1000.0, 'g', 6));
}

const char *stateName(RecordJob::State state)
{
    switch (state) {
    case RecordJob::State::Waiting:
        return "waiting";
    case RecordJob::State::Recording:
        return "recording";
    case RecordJob::State::Away:
        return "away";
    case RecordJob::State::Ending:
        return "ending";
    case RecordJob::State::Ended:
        return "ended";
    }
    return "?";
}

bool isMove(RecordJob::State from, RecordJob::State to)
{
    using State = RecordJob::State;
    switch (from) {
    case State::Waiting:
        // Ended without recording: the port failed, no instrument answered, its file was refused, or a stop.
        return to == State::Recording || to == State::Ended;
    case State::Recording:
        return to == State::Away || to == State::Ending;
    case State::Away:
        return to == State::Recording || to == State::Ending;
    case State::Ending:
        return to == State::Ended;
    case State::Ended:
        return false;
    }
    return false;
}

} // namespace

RecordJob::RecordJob(const QString &port, int index, const RecordSettings &settings, RecordShared *shared)
    : PortJob(port), index(index), settings(settings), shared(shared), staleWatch(new StaleWatch(this)),
      healthTimer(new QTimer(this)), durationTimer(new QTimer(this))
{
    staleWatch->setFixedTimeout(settings.staleAfterMs);
    connect(staleWatch, &StaleWatch::staleChanged, this, &RecordJob::staleChanged);
    connect(healthTimer, &QTimer::timeout, this, &RecordJob::reportHealth);
    durationTimer->setSingleShot(true);
    connect(durationTimer, &QTimer::timeout, this, &RecordJob::stopRecording);
    // However the port's work ends: with the summary, or with a failure before the recording began.
    connect(this, &PortJob::jobFinished, this, [this] { enter(State::Ended); });
}

void RecordJob::enter(State next)
{
    if (!isMove(state, next)) {
        qCWarning(lcRecording, "%s: the recording does not go from %s to %s", qUtf8Printable(port), stateName(state),
                  stateName(next));
        return;
    }
    const State previous = state;
    state = next;
    qCDebug(lcRecording, "%s: %s -> %s", qUtf8Printable(port), stateName(previous), stateName(next));
    switch (next) {
    case State::Recording:
        if (previous == State::Away)
            resumeRecording();
        else
            beginRecording();
        return;
    case State::Away:
        rideOutLoss();
        return;
    case State::Ending:
        endRecording();
        return;
    case State::Waiting:
    case State::Ended:
        return;
    }
}

void RecordJob::stopRecording()
{
    if (reconnector)
        reconnector->stop();
    switch (state) {
    case State::Waiting:
        fail(QStringLiteral("stopped before the instrument answered"));
        return;
    case State::Recording:
    case State::Away:
        enter(State::Ending);
        return;
    case State::Ending:
    case State::Ended:
        return;
    }
}

bool RecordJob::isBuilding() const
{
    return session && session->isBuilding();
}

void RecordJob::leaveBuild()
{
    if (!isBuilding())
        return;
    buildLeft = true;
    session->cancelBuild();
}

void RecordJob::instrumentIdentified()
{
    serial = device->serialNumber;
    fileName = settings.folder
                   ? QDir(settings.output).filePath(serialFileBaseName(serial) + QLatin1Char('.') + settings.format)
                   : settings.output;
    if (shared->files.contains(fileName)) {
        fail(QStringLiteral("another instrument with serial number %1 records to %2").arg(serial, fileName));
        return;
    }
    shared->files.insert(fileName);
    // Taken while the device is there: once it is lost, nothing tells it from whatever takes its name.
    watcher()->rememberIdentity(portPath());
    if (!startSession())
        return;
    if (const AlarmLimitsText *limits = settings.alarmsFor(serial))
        alarms = new RecordAlarms(port, serial, *limits, settings, shared->alarmLog, &runClock, this);
    if (settings.mqtt && !startPublisher())
        return;
    enter(State::Recording);
}

// Each port's "seconds since start" begins when its instrument has identified itself.
bool RecordJob::startSession()
{
    session = new RecordingSession(&runClock, this);
    session->setBuildPool(shared->builds);
    session->setSyncPool(shared->syncs);
    // Opening and closing a file for every reading of many instruments costs more than all the rest.
    session->setFileHandling(RecordingSession::FileHandling::KeptOpen);
    // Only a workbook without its ".tmp" is forcible, not a file another recording holds.
    const bool forcible =
        !RecordingSession::startProblem(fileName).isEmpty() && RecordingSession::startProblem(fileName, true).isEmpty();
    if (!session->start(fileName, settings.force)) {
        fail(session->startError() + (forcible ? QStringLiteral(" (--force records all the same)") : QString()));
        return false;
    }
    // A long file takes a while to count: off the event loop, which takes the other instruments' readings, and
    // only as far as the file reached before this run's first reading.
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
    // The lost reading names the holder in the summary; the port goes no further into that file. Once the reading
    // has been handled.
    connect(session, &RecordingSession::refused, this, &RecordJob::stopRecording, Qt::QueuedConnection);
    return true;
}

bool RecordJob::startPublisher()
{
    publisher = new MqttPublisher(settings.mqttUrl, serial, this);
    publisher->setCaFile(settings.mqttCaFile);
    publisher->setPassword(qEnvironmentVariable(MqttPublisher::passwordVariable));
    publisher->setQueueLimit(settings.mqttQueue);
    publisher->setKeepAlive(settings.mqttKeepAliveSeconds);
    connect(publisher, &MqttPublisher::logMessage, this, [this](const QString &text, MqttPublisher::Severity severity) {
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
    if (alarms)
        alarms->setPublisher(publisher);
    if (!settings.haDiscoveryPrefix.isEmpty())
        publishDiscovery();
    return true;
}

void RecordJob::publishDiscovery()
{
    HaDiscovery::Instrument instrument;
    instrument.serial = serial;
    instrument.manufacturer = device->vendor;
    instrument.model = device->model;
    instrument.firmwareVersion = device->version;
    instrument.temperatureTopic = publisher->topic(QStringLiteral("temperature"));
    instrument.statusTopic = publisher->topic(QStringLiteral("status"));
    if (alarms)
        instrument.alarmTopic = alarms->alarmTopic();
    for (const HaDiscovery::Message &message : HaDiscovery::messages(settings.haDiscoveryPrefix, instrument))
        publisher->publishRetained(message.topic, message.payload);
}

void RecordJob::beginRecording()
{
    connect(device, &Device::temperatureChanged, this, &RecordJob::reading);
    sinceReading.start();
    staleWatch->start();
    if (settings.quiet)
        healthTimer->start(settings.healthMs);
    if (settings.durationMs > 0)
        durationTimer->start(settings.durationMs);
    automaticOutput = new AutomaticOutput(device, port, settings.periodMs, this);
    automaticOutput->check();
}

void RecordJob::resumeRecording()
{
    lostAt = QDateTime();
    if (alarms)
        alarms->watch()->setBack();
    if (publisher)
        publisher->setStatus(MqttPublisher::Status::Online);
    sinceReading.start();
    staleWatch->start();
}

// The recording rides the loss out: the same session, file and clock when the instrument is back.
void RecordJob::rideOutLoss()
{
    ++losses;
    staleWatch->stop();
    if (alarms)
        alarms->watch()->setLost();
    if (publisher)
        publisher->setStatus(MqttPublisher::Status::Disconnected);
    watcher()->start(serial);
}

void RecordJob::endRecording()
{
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
                Output::message(
                    QStringLiteral("%1: %2").arg(port, buildingWorkbookText(session->fileName(), session->filePath())));
            buildAnnounced = true;
            shared->buildProgress->update(index, percent);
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
    // The alarm program's runs that are due are not cut short by the end.
    if (alarms && !alarms->isIdle()) {
        ++pendingEnds;
        connect(alarms, &RecordAlarms::idle, this, &RecordJob::endPart);
    }
    if (pendingEnds == 0)
        done();
}

void RecordJob::portLost(const QString &reason)
{
    // An attempt of the wait failed; it goes on.
    if (awaitingPort())
        return;
    lostAt = QDateTime::currentDateTime();
    switch (state) {
    case State::Recording:
        enter(State::Away);
        Output::warning(QStringLiteral("%1: port lost: %2; %3").arg(port, reason, reconnector->waitText()));
        return;
    case State::Waiting:
        problems << QStringLiteral("port lost: %1").arg(reason);
        fail(problems.join(QStringLiteral("; ")));
        return;
    case State::Ending:
        problems << QStringLiteral("port lost: %1").arg(reason);
        return;
    case State::Away:
    case State::Ended:
        return;
    }
}

void RecordJob::openFailed(const QString &errorText)
{
    if (QFileInfo::exists(portPath())) {
        PortJob::openFailed(errorText);
        return;
    }
    // An adapter not enumerated yet, as at boot: awaited as a lost one is, for whichever instrument answers.
    Output::message(QStringLiteral("%1: no such port yet; waiting for it to appear").arg(port));
    watcher()->awaitAppearance(portPath());
}

bool RecordJob::awaitingPort() const
{
    return reconnector && reconnector->isWaiting();
}

PortReconnector *RecordJob::watcher()
{
    if (reconnector)
        return reconnector;
    reconnector = new PortReconnector(device, this);
    reconnector->setTimeout(settings.reconnectTimeoutMs);
    connect(reconnector, &PortReconnector::reconnected, this, &RecordJob::reconnected);
    connect(reconnector, &PortReconnector::otherInstrument, this, [this](const QString &name, const QString &other) {
        Output::warning(QStringLiteral("%1: another instrument (serial number %2) answered on %3; it is not "
                                       "recorded into %4; waiting for %5")
                            .arg(port, other, name, fileName, serial));
    });
    connect(reconnector, &PortReconnector::timedOut, this, &RecordJob::reconnectTimedOut);
    return reconnector;
}

void RecordJob::reconnected(const QString &name, qint64 awayMs)
{
    if (state == State::Waiting) {
        Output::message(QStringLiteral("%1: appeared after %2").arg(port, secondsText(awayMs)));
        return;
    }
    Output::message(
        QStringLiteral("%1: back after %2 away%3")
            .arg(port, secondsText(awayMs), name == portPath() ? QString() : QStringLiteral(" (as %1)").arg(name)));
    enter(State::Recording);
    // Readings that came before the identification reply waited for it, so that none of the instrument's is lost
    // and none of another's is recorded.
    for (const double kelvin : reconnector->takeHeldReadings())
        reading(kelvin);
}

void RecordJob::reconnectTimedOut()
{
    const bool appearing = state == State::Waiting;
    const QString text = QStringLiteral("the port did not %1 within %2")
                             .arg(appearing ? QStringLiteral("appear") : QStringLiteral("come back"),
                                  secondsText(settings.reconnectTimeoutMs));
    if (appearing) {
        fail(text);
        return;
    }
    problems << text;
    stopRecording();
}

void RecordJob::reading(double kelvin)
{
    // On a busy machine a reading may be handled before the late duration timer: it came after the end.
    if (settings.durationMs > 0 && runClock.elapsed() >= settings.durationMs) {
        stopRecording();
        return;
    }
    // The reconnector holds what comes before the instrument has identified itself; nothing comes after the end.
    if (state != State::Recording)
        return;
    lastSilenceMs = sinceReading.restart();
    staleWatch->takeReading();
    ++seen;
    // A reading that cannot be written still goes to the broker and the output.
    const RecordingSession::Reading taken = session->append(kelvin);
    if (!settings.quiet)
        printReading(taken.stamp, taken.secondsSinceStart, kelvin);
    if (publisher)
        publisher->publishReading(taken.stamp, kelvin);
    // After the reading's own publication, which a subscriber sees first.
    if (alarms)
        alarms->watch()->takeReading(kelvin, taken.stamp, taken.secondsSinceStart);
    if (settings.count > 0 && seen >= settings.count)
        stopRecording();
}

void RecordJob::printReading(const QDateTime &stamp, double seconds, double kelvin)
{
    if (settings.json) {
        Output::object({{QStringLiteral("port"), port},
                        {QStringLiteral("serial"), serial},
                        {QStringLiteral("time"), isoTimestamp(stamp)},
                        {QStringLiteral("seconds"), seconds},
                        {QStringLiteral("kelvin"), kelvin}});
        return;
    }
    const QByteArray line = recordingDataLine(RecordingFormat::TabSeparated, stamp, seconds, kelvin);
    Output::line(port + QLatin1Char('\t') + QString::fromUtf8(line).trimmed());
}

void RecordJob::staleChanged(bool stale)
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
    // The reading that ends a silence ends its alarm too.
    if (alarms && stale)
        alarms->watch()->setSilent();
}

void RecordJob::reportHealth()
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

void RecordJob::endPart()
{
    if (--pendingEnds == 0)
        done();
}

void RecordJob::done()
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
    if (publisher)
        summary.counts.append({QStringLiteral("undelivered"), publisher->pendingReadings()});
    addEndProblems(unwritten);
    if (alarms)
        alarms->addTo(&summary, &problems);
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

void RecordJob::addEndProblems(qint64 unwritten)
{
    if (unwritten > 0)
        problems.prepend(QStringLiteral("%1 readings could not be written to %2 (the first: %3)")
                             .arg(unwritten)
                             .arg(fileName, session->firstWriteError()));
    if (publisher) {
        // Dropped readings never reach the broker either: the queue for it was full (--mqtt-queue).
        if (publisher->droppedReadings() > 0)
            problems << QStringLiteral("%1 readings were dropped, the oldest beyond the %2 kept for the broker")
                            .arg(publisher->droppedReadings())
                            .arg(settings.mqttQueue);
        if (publisher->pendingReadings() > 0)
            problems
                << QStringLiteral("%1 readings were not delivered to the broker").arg(publisher->pendingReadings());
    }
    if (seen == 0)
        problems << QStringLiteral("no reading arrived");
}
