// The subcommands that transfer data to instruments: upload-table and upgrade.
#include "cli.h"

#include "calibration-table.h"
#include "device-info.h"
#include "device-serial.h"
#include "firmware.h"
#include "transfer-texts.h"
#include "version-compare.h"

#include <QCommandLineParser>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <unistd.h>

namespace {

// This text passes through QString::fromLatin1, so it must stay Latin-1.
const char uploadTableDescription[] =
    "Uploads a custom sensor calibration table to each instrument. FILE is read as the window reads it: two numbers "
    "per line, temperature in K and voltage in V; other lines are skipped. A table without points is refused, and so "
    "is one with problems (lines skipped, temperatures repeated or out of order, values not positive) unless --force.";

// upgradeCommand fills %1 with defaultRestartTimeoutMs in whole seconds; this is the only
// placeholder, so arg() fills nothing else.
const char upgradeDescription[] =
    "Upgrades the firmware of every instrument at the same time from a signed image (.crp). The image is verified "
    "first: a file that is no firmware image, or whose signature does not verify with the key this program trusts "
    "(thermavik-cli --version names it), is refused, and so is a port whose hardware revision the image holds no "
    "firmware for. Shows the version change per port and asks once unless --yes. A port succeeds only when its unit "
    "identifies itself afterwards with the image's version, within the restart time-out (default %1 s) of the boot "
    "command.";

// An option that takes a number of seconds; its help ends with the default.
QCommandLineOption secondsOption(const QString &name, const QString &help, int defaultMs)
{
    // Integer division: a default of 30000 ms reads "(default 30 s)".
    return QCommandLineOption(name, QStringLiteral("%1 (default %2 s).").arg(help).arg(defaultMs / 1000),
                              QStringLiteral("seconds"));
}

// Both commands share this option, each with its own device default shown in the help.
QCommandLineOption stallTimeoutOption(int defaultMs)
{
    return secondsOption(QStringLiteral("stall-timeout"),
                         QStringLiteral("Gives a port up when its instrument does not answer the transfer's last "
                                        "command for this long; readings and other lines do not count"),
                         defaultMs);
}

// How long an upgraded unit may take from the boot command until it identifies itself with its new firmware.
constexpr int defaultRestartTimeoutMs = 30000;

QCommandLineOption restartTimeoutOption()
{
    return secondsOption(QStringLiteral("restart-timeout"),
                         QStringLiteral("Fails a port whose instrument does not identify itself with its new firmware "
                                        "this long after the boot command"),
                         defaultRestartTimeoutMs);
}

// The option's value in milliseconds, 0 when not given; -1 for a bad value.
int secondsOptionMs(const QCommandLineParser &parser, const QString &name)
{
    // An option that is not given yields 0, which the callers take as "use the default":
    // stallTimeoutMs then leaves the device's own timeouts, and upgradeCommand turns restartMs
    // into defaultRestartTimeoutMs.
    if (!parser.isSet(name))
        return 0;
    double seconds = 0;
    if (!parseSeconds(parser.value(name), &seconds))
        return -1;
    return clampedMilliseconds(seconds);
}

int stallTimeoutMs(const QCommandLineParser &parser)
{
    return secondsOptionMs(parser, QStringLiteral("stall-timeout"));
}

// An open that fails and a read that fails after opening both give "cannot read PATH: reason",
// which both commands report as a usage error.
bool readWholeFile(const QString &path, QByteArray *content, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Base of the two transfers: the progress display and the stall watchdog's verdict.
class TransferJob : public PortJob
{
public:
    // index is this port's row in the shared ProgressDisplay. transfer is the kind of transfer
    // whose finish counts as this job's own.
    TransferJob(const QString &port, Device::Transfer transfer, int stallMs, ProgressDisplay *progress, int index)
        : PortJob(port), transfer(transfer), stallMs(stallMs), progress(progress), index(index)
    {
    }

protected:
    // Connects progress and failure reports; then calls started() once the transfer is under way.
    void watchTransfer()
    {
        // With 0 (no --stall-timeout) the device keeps its own stall timeouts. Both timeouts are
        // set because the value does not depend on the job's kind.
        if (stallMs > 0) {
            device->setUploadStallTimeout(stallMs);
            device->setUpgradeStallTimeout(stallMs);
        }
        // Every progress report moves only this port's row of the shared display.
        connect(device, &Device::progress, this,
                [this](int state, int maxState) { progress->update(index, progressPercent(state, maxState)); });
        // A failure of either kind of transfer ends the job with its text.
        connect(device, &Device::transferFailed, this,
                [this](Device::Transfer failed, Device::TransferFailure failure, const QString &position) {
                    fail(transferFailureText(failed, failure, position));
                });
        // A finish counts only for this job's own kind of transfer; any other finish is ignored.
        connect(device, &Device::transferFinished, this, [this](Device::Transfer finished) {
            if (finished == transfer)
                transferDone();
        });
    }
    // Called when the transfer finishes. The subclass either succeeds at once or goes on waiting,
    // as an upgrade does for the restart.
    virtual void transferDone() = 0;

    Device::Transfer transfer;
    int stallMs;
    ProgressDisplay *progress;
    int index;
};

class UploadJob : public TransferJob
{
public:
    UploadJob(const QString &port, const QByteArray &image, int points, const QString &name, int stallMs,
              ProgressDisplay *progress, int index)
        : TransferJob(port, Device::Transfer::CalibrationUpload, stallMs, progress, index), image(image),
          points(points), name(name)
    {
    }

protected:
    // The signals are connected before the upload starts, so no progress, failure or finish report
    // is missed.
    void instrumentIdentified() override
    {
        watchTransfer();
        if (!device->uploadCalibration(image))
            fail(QStringLiteral("a firmware upgrade is running"));
    }
    // The upload is done once its transfer finishes: the point count and the name go into both the
    // JSON result and the text line.
    void transferDone() override
    {
        result.insert(QStringLiteral("points"), points);
        result.insert(QStringLiteral("name"), name);
        lines << QStringLiteral("uploaded %1 points as \"%2\"").arg(points).arg(name);
        succeed();
    }

private:
    QByteArray image;
    int points;
    QString name;
};

class UpgradeJob : public TransferJob
{
public:
    UpgradeJob(const QString &port, const QByteArray &imageData, int stallMs, int restartMs, ProgressDisplay *progress,
               int index, const std::function<void()> &onReady)
        : TransferJob(port, Device::Transfer::FirmwareUpgrade, stallMs, progress, index), imageData(imageData),
          onReady(onReady)
    {
        // The timer is made here but started only in transferDone(), so the restart time counts
        // from the end of the written image.
        restartTimer = new QTimer(this);
        restartTimer->setSingleShot(true);
        restartTimer->setInterval(restartMs);
        connect(restartTimer, &QTimer::timeout, this, [this] {
            // Dividing by 1000.0 keeps fractions: 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
            fail(QStringLiteral("the instrument did not identify itself within %1 s of the boot command")
                     .arg(restartTimer->interval() / 1000.0));
        });
    }

    // ready is set only when the image holds firmware for this unit's revision. A job that has
    // finished, for example after being declined, is no longer ready.
    bool isReady() const { return ready && !isFinished(); }
    // The versions come from instrumentIdentified(), so this is only meaningful once isReady() is
    // true.
    QString question() const { return upgradeQuestion(fromVersion, toVersion); }

    void begin()
    {
        // UpgradeQuestion calls begin() on every job after a yes, so a job that is not ready
        // returns here without sending.
        if (!isReady())
            return;
        watchTransfer();
        connect(device, &Device::identified, this, [this] {
            // An identification before transferDone() has set restarting is ignored: only the one
            // after the restart decides the upgrade.
            if (!restarting)
                return;
            // Stopping the timer keeps it from failing a job that has already been decided.
            restartTimer->stop();
            result.insert(QStringLiteral("from"), fromVersion);
            result.insert(QStringLiteral("version"), device->version);
            // Written is not yet running: only the image's version, reported by the new firmware, is success.
            const QString problem = upgradeOutcomeProblem(*device, toVersion);
            if (!problem.isEmpty()) {
                // On failure, "image" holds the expected version next to the "version" the unit
                // reported.
                result.insert(QStringLiteral("image"), toVersion);
                fail(problem);
                return;
            }
            lines << QStringLiteral("upgraded from version %1 to version %2").arg(fromVersion, device->version);
            succeed();
        });
        if (!device->upgradeFirmware(blob))
            fail(QStringLiteral("a calibration upload is running"));
    }
    // Only ready jobs are declined, so nothing has been sent to their units.
    void decline() { fail(QStringLiteral("the upgrade was not confirmed; nothing was sent")); }

protected:
    bool needsApplication() const override { return false; }
    // The image is matched to this unit's revision. Either way onReady() follows, so that
    // UpgradeQuestion counts this port as settled, whether ready or failed.
    void instrumentIdentified() override
    {
        // The firmware lives only in this scope, and the blob is kept from it before it goes.
        const std::unique_ptr<Firmware> firmware(Firmware::fromFileData(imageData, device->compat));
        if (!firmware->valid()) {
            fail(QStringLiteral("the image holds no firmware for this hardware revision (%1)")
                     .arg(compatibilityText(device->compat)));
        } else {
            ready = true;
            fromVersion = device->version;
            toVersion = firmware->version();
            blob = firmware->blob();
        }
        onReady();
    }
    // The written image is followed by the restart; the job succeeds or fails only when the unit
    // identifies itself or the timer runs out.
    void transferDone() override
    {
        // The boot loader starts the new application, which identifies itself with its version.
        restarting = true;
        restartTimer->start();
    }

private:
    QByteArray imageData;
    std::function<void()> onReady;
    bool ready = false;
    bool restarting = false;
    QString fromVersion;
    QString toVersion;
    QByteArray blob;
    QTimer *restartTimer;
};

// Asks once on standard error and reads the answer from standard input without blocking the event loop.
class Confirmation : public QObject
{
public:
    Confirmation(const QString &question, std::function<void(bool)> answered) : answered(std::move(answered))
    {
        Output::message(question);
        // The notifier watches standard input, so the event loop keeps running while the answer is
        // typed.
        notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &Confirmation::readAnswer);
    }

private:
    // One byte is read per activation and kept until a newline. A newline, end of input (0) or a
    // read error (-1) ends the answer. For example "Yes\n" gives "yes".
    void readAnswer()
    {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1 && c != '\n') {
            answer.append(c);
            return;
        }
        // The notifier is disabled so that input after the answer is neither read nor answered a
        // second time.
        notifier->setEnabled(false);
        const QString text = QString::fromLocal8Bit(answer).trimmed().toLower();
        // Only "y" or "yes", in any case, confirms. An empty line or a closed standard input
        // declines, as [y/N] says.
        answered(text == QLatin1String("y") || text == QLatin1String("yes"));
    }

    std::function<void(bool)> answered;
    QSocketNotifier *notifier;
    QByteArray answer;
};

// One question for every upgrade of a run: once every unit is identified (or has failed), the version changes are
// shown and the question asked once; the answer begins or declines every upgrade that is ready.
class UpgradeQuestion
{
public:
    // withoutAsking: --yes, which begins them at once.
    explicit UpgradeQuestion(bool withoutAsking) : withoutAsking(withoutAsking) {}
    // Every upgrade job of the run must be added before the first call to ask().
    void add(UpgradeJob *job) { upgrades << job; }
    // Whenever an upgrade is ready or has finished; asks once all are.
    void ask()
    {
        // ask() runs from each onReady and each jobFinished, so it is called many times; asked
        // lets it act only once.
        if (asked)
            return;
        QStringList questions;
        for (UpgradeJob *job : qAsConst(upgrades)) {
            // Any job that is neither finished nor ready means a unit is still being identified,
            // so the question waits for the last one.
            if (!job->isFinished() && !job->isReady())
                return;
            // Jobs that have already failed, for example on a wrong revision, are left out of both
            // the list and the count.
            if (job->isReady())
                questions << QStringLiteral("%1: %2").arg(job->port, job->question());
        }
        asked = true;
        // With no ready job there is nothing to ask, and asked stays true so no later call asks.
        if (questions.isEmpty())
            return;
        Output::message(questions.join(QLatin1Char('\n')));
        if (withoutAsking) {
            answered(true);
            return;
        }
        // The Confirmation is kept as a member so that its notifier lives until the answer. With 3
        // of 4 ports ready the question reads "Upgrade 3 instrument(s)? [y/N]".
        confirmation =
            std::make_unique<Confirmation>(QStringLiteral("Upgrade %1 instrument(s)? [y/N]").arg(questions.size()),
                                           [this](bool confirmed) { answered(confirmed); });
    }

private:
    void answered(bool confirmed)
    {
        // On yes begin() is called for every job, and it skips those that are not ready. On no
        // only ready jobs are declined, because the others have already finished.
        for (UpgradeJob *job : qAsConst(upgrades)) {
            if (confirmed)
                job->begin();
            else if (job->isReady())
                job->decline();
        }
    }

    const bool withoutAsking;
    bool asked = false;
    QVector<UpgradeJob *> upgrades;
    std::unique_ptr<Confirmation> confirmation;
};

} // namespace

// Everything about the table is checked before any port is opened, so a bad file fails as a usage
// error without touching an instrument.
int uploadTableCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("upload-table");
    const QCommandLineOption nameOption(QStringLiteral("name"),
                                        QStringLiteral("The sensor's name, at most %1 characters (default %2).")
                                            .arg(SensorName::maxLength)
                                            .arg(SensorName::defaultName),
                                        QStringLiteral("name"), SensorName::defaultName);
    const QCommandLineOption transpose(QStringLiteral("transpose"),
                                       QStringLiteral("Swaps the file's two columns, as the window's Transpose does."));
    const QCommandLineOption force(QStringLiteral("force"),
                                   QStringLiteral("Uploads a table with problems all the same."));
    parser.addOptions({nameOption, transpose, force, stallTimeoutOption(Device::defaultUploadStallTimeoutMs)});
    const int parsed = parseCommandLine(command, QStringLiteral("PORT... FILE [--name NAME] [--transpose] [--force]"),
                                        QString::fromLatin1(uploadTableDescription), parser, arguments);
    if (parsed >= 0)
        return parsed;
    QStringList ports = parser.positionalArguments();
    // The last positional argument is the file: "a b table.txt" gives the ports a and b.
    if (ports.size() < 2)
        return Output::usageError(command, QStringLiteral("give the ports and then the table file"));
    const QString file = ports.takeLast();
    QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(command, problem);
    const QString name = parser.value(nameOption);
    // The name is checked before the file is read.
    if (name.size() > SensorName::maxLength)
        return Output::usageError(
            command,
            QStringLiteral("the sensor name %1 is longer than %2 characters").arg(name).arg(SensorName::maxLength));
    const int stallMs = stallTimeoutMs(parser);
    if (stallMs < 0)
        return Output::usageError(command, QStringLiteral("--stall-timeout takes a number of seconds"));

    QByteArray content;
    if (!readWholeFile(file, &content, &problem))
        return Output::usageError(command, problem);
    QVector<double> temperatures;
    QVector<double> voltages;
    CalibrationFileReport report;
    parseCalibrationTable(content, temperatures, voltages, &report);
    if (temperatures.isEmpty())
        return Output::usageError(command, QStringLiteral("%1 holds no calibration points").arg(file));
    // Swapping after parsing but before the problem check means the checks see the columns as they
    // will be uploaded.
    if (parser.isSet(transpose))
        temperatures.swap(voltages);
    const QStringList tableProblems = calibrationTableProblems(temperatures, voltages, report);
    // Each problem appears on its own indented line below the refusal.
    if (!tableProblems.isEmpty() && !parser.isSet(force))
        return Output::usageError(command, QStringLiteral("%1 has problems; --force uploads it all the same:\n  %2")
                                               .arg(file, tableProblems.join(QStringLiteral("\n  "))));
    // The image is built once and shared by every port's job.
    const QByteArray image = buildCalibrationImage(name, temperatures, voltages);

    // The jobs are children of owner and are deleted when this function returns, after runJobs.
    QObject owner;
    ProgressDisplay progress(ports);
    QVector<PortJob *> jobs;
    for (int i = 0; i < ports.size(); ++i) {
        // i is the job's row in the progress display, and the number of temperatures is the point
        // count it reports.
        auto *job = new UploadJob(ports.at(i), image, temperatures.size(), name, stallMs, &progress, i);
        job->setParent(&owner);
        jobs << job;
    }
    return runJobs(jobs, parser.isSet(QStringLiteral("json")));
}

int upgradeCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString command = QStringLiteral("upgrade");
    const QCommandLineOption yes(QStringLiteral("yes"), QStringLiteral("Upgrades without asking."));
    parser.addOptions({yes, stallTimeoutOption(Device::defaultUpgradeStallTimeoutMs), restartTimeoutOption()});
    const int parsed = parseCommandLine(command, QStringLiteral("IMAGE PORT... [--yes]"),
                                        QString::fromLatin1(upgradeDescription).arg(defaultRestartTimeoutMs / 1000),
                                        parser, arguments);
    if (parsed >= 0)
        return parsed;
    QStringList ports = parser.positionalArguments();
    if (ports.size() < 2)
        return Output::usageError(command, QStringLiteral("give the image file and then the ports"));
    // The first positional argument is the image: "fw.crp a b" gives the ports a and b.
    const QString imagePath = ports.takeFirst();
    QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(command, problem);
    const int stallMs = stallTimeoutMs(parser);
    if (stallMs < 0)
        return Output::usageError(command, QStringLiteral("--stall-timeout takes a number of seconds"));
    int restartMs = secondsOptionMs(parser, QStringLiteral("restart-timeout"));
    if (restartMs < 0)
        return Output::usageError(command, QStringLiteral("--restart-timeout takes a number of seconds"));
    if (restartMs == 0)
        restartMs = defaultRestartTimeoutMs;

    QByteArray imageData;
    if (!readWholeFile(imagePath, &imageData, &problem))
        return Output::usageError(command, problem);
    // The image is verified once, before any port is opened. Each port later picks its own
    // firmware from it by revision.
    const Status image = checkFirmwareImage(imageData);
    if (!image)
        return Output::usageError(command, QStringLiteral("%1 is refused: %2").arg(imagePath, image.text()));

    QObject owner;
    ProgressDisplay progress(ports);
    UpgradeQuestion question(parser.isSet(yes));
    // question is held by reference, so it must outlive every job that can still call onReady.
    const auto onReady = [&question] { question.ask(); };
    QVector<PortJob *> jobs;
    for (int i = 0; i < ports.size(); ++i) {
        auto *job = new UpgradeJob(ports.at(i), imageData, stallMs, restartMs, &progress, i, onReady);
        job->setParent(&owner);
        // jobFinished also calls ask(), so a port that fails before it is identified still lets
        // the question be asked for the others.
        QObject::connect(job, &PortJob::jobFinished, &owner, onReady);
        question.add(job);
        jobs << job;
    }
    return runJobs(jobs, parser.isSet(QStringLiteral("json")));
}
