// thermavik-cli: the headless tool on the window's library. Every subcommand that takes ports runs one
// PortJob (one Device) per port, all at the same time on one event loop, and prints one result per port.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class Device;
class QCommandLineParser;
class QSocketNotifier;
class QTimer;

// Exit statuses: all ports succeeded, an instrument failed, the command was wrong (nothing was sent).
enum ExitStatus { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

// Results go to standard output, as text or as one JSON object per line; messages go to standard error.
// A message's first line carries a time stamp where standard error is no terminal, or its priority ("<4>") in
// journald's way when standard error is the journal (JOURNAL_STREAM): the journal stamps lines itself and
// filters by priority, while a file or a pipe keeps nothing but the text.
namespace Output {
void line(const QString &text);
void object(const QJsonObject &object);
// What a person should know: progress, a state that changed, a health line.
void message(const QString &text);
// Something went wrong: a reading lost, a port failed.
void warning(const QString &text);
// "thermavik-cli: <problem>" and a hint at --help; returns ExitUsage.
int usageError(const QString &subcommand, const QString &problem);
} // namespace Output

// "--verbose", before the subcommand or among its options: the diagnostics log on standard error.
constexpr char verboseOption[] = "--verbose";
// Without it, the library's diagnostics stay off and standard error carries only what a user must read;
// QT_LOGGING_RULES still overrides both.
void setVerboseLog(bool verbose);

// Parses arguments (the subcommand's own, without the program and subcommand names) with parser, which
// gets --help, --json and --verbose added to the subcommand's options. Prints the help and returns
// ExitSuccess for --help; returns ExitUsage (after the message) for a bad option; -1 when the command may go
// on.
int parseCommandLine(const QString &subcommand, const QString &synopsis, const QString &description,
                     QCommandLineParser &parser, const QStringList &arguments);
// Ports are device paths: an argument holding a "/".
bool isPortArgument(const QString &argument);
// The usage error for ports that are no device paths, are named twice or not at all; empty when the list is fine.
QString portListProblem(const QStringList &ports);

// SIGINT and SIGTERM arrive through a pipe on the event loop, where stopping is safe; each one is told.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

signals:
    void stopRequested();

private:
    QSocketNotifier *notifier = nullptr;
};

// One port's work: opens the port, waits for the unit to identify itself, then hands over to the
// subcommand. Ends with succeed() or fail(); the port is closed then.
class PortJob : public QObject
{
    Q_OBJECT

public:
    explicit PortJob(const QString &port, QObject *parent = nullptr);

    const QString port;
    // Opens the port at portPath().
    void start();
    bool isFinished() const { return finished; }
    bool succeeded() const { return ok; }
    QString errorText() const { return error; }
    // The serial number of the instrument once it identified itself; empty before.
    QString serialNumber() const { return serial; }
    // Ends the job early on SIGINT or SIGTERM.
    virtual void interrupt() { fail(QStringLiteral("interrupted")); }

    // The result: the object printed with --json (with "port" and "ok" added) and the text lines.
    QJsonObject result;
    QStringList lines;

signals:
    void jobFinished();

protected:
    Device *device = nullptr;
    // Called once, when the unit's identity and compatibility identifier are known.
    virtual void instrumentIdentified() = 0;
    virtual bool needsApplication() const { return true; }
    // The link closed itself; the default fails the job.
    virtual void portLost(const QString &reason);
    // The port could not be opened at the start; the default fails the job with errorText.
    virtual void openFailed(const QString &errorText);
    // While true, a missing identification is no failure: the job waits for its port to come (back).
    virtual bool awaitingPort() const { return false; }
    // The port as opened: a relative path as seen from the working folder (Qt would look for it under /dev).
    QString portPath() const;
    void succeed();
    void fail(const QString &reason);
    // For a time-out: an instrument that sends a line without an end is not silent, and the reason says so.
    void failWaiting(const QString &reason);

private:
    void identified();
    void end();

    bool finished = false;
    bool ok = false;
    bool identifiedOnce = false;
    QString error;
    QString serial;
};

// Asks for settings one after another, each on the previous reply as the window's read-back does, but
// takes a reply only by its key. A query without a reply within the identification time-out fails.
class SettingsReader : public QObject
{
    Q_OBJECT

public:
    SettingsReader(Device *device, QObject *parent);
    void read(const QStringList &keys);
    QVector<QPair<QString, QString>> values;

signals:
    void done();
    void failed(const QString &reason);

private:
    void askNext();
    void received(const QString &key, const QString &value);

    Device *device;
    QStringList pending;
    QTimer *timer;
};

// A progress bar per port on a terminal, plain lines in steps of 10 % elsewhere; on standard error.
class ProgressDisplay
{
public:
    explicit ProgressDisplay(const QStringList &ports);
    void update(int index, int percent);
    void finish();

private:
    void draw();

    QStringList ports;
    QVector<int> percents;
    bool terminal;
    int drawnLines = 0;
};

// Runs the jobs to their end on the event loop and prints their results in the order of the ports: each text
// line after its port ("/dev/ttyUSB0: "), however many ports there are, and each JSON object with its port, its
// serial number (once known), "ok" and the error of a failed port. A failed port's lines are printed too, its
// error after them. onStop replaces the default reaction to SIGINT/SIGTERM (interrupting every running job).
int runJobs(const QVector<PortJob *> &jobs, bool json, const std::function<void()> &onStop = {});

// Makes the folder and the parents it lacks, as mkdir -p does; false with the step that failed and its cause
// ("/data/run: Permission denied").
bool makeFolder(const QString &folder, QString *error);

// A positive number of seconds.
bool parseSeconds(const QString &text, double *seconds);
// Seconds as whole milliseconds, rounded up; a time beyond what a timer takes (some 24 days) is that longest time.
int clampedMilliseconds(double seconds);

// Said before a workbook is built from its ".tmp", which takes a while for a long recording.
QString buildingWorkbookText(const QString &workbook, const QString &tmp);

int portsCommand(const QStringList &arguments);
int infoCommand(const QStringList &arguments);
int getCommand(const QStringList &arguments);
int setCommand(const QStringList &arguments);
int uploadTableCommand(const QStringList &arguments);
int upgradeCommand(const QStringList &arguments);
int recordCommand(const QStringList &arguments);
int buildWorkbookCommand(const QStringList &arguments);
int reportCommand(const QStringList &arguments);
