// The subcommands that list, identify and configure instruments: ports, info, get and set.
#include "cli.h"

#include "device-info.h"
#include "device-serial.h"
#include "port-info.h"
#include "port-list.h"
#include "settings-commands.h"

#include <QCommandLineParser>
#include <QJsonArray>

namespace {

const char portsDescription[] =
    "Lists the serial ports present and the announced simulators, as the window's port list shows them: the device "
    "path, then the list's text, then the port's /dev/serial/by-id link and its USB vendor and product identifiers "
    "(\"USB 0403:6001\") when it has them. The text tells ports apart: a port's manufacturer, description, USB serial "
    "number and by-id link name, a simulator's instrument serial number. With --json also a port's description, "
    "manufacturer and USB serial number, and a simulator's serialNumber.";

const char infoDescription[] =
    "Identifies the instrument on each port: vendor, model, version, serial number, compatibility identifier, and "
    "whether its application firmware or its boot loader answered. A port where no instrument answers within a few "
    "seconds fails.";

// Followed by the keys and what each takes.
const char setDescription[] =
    "Changes settings with the commands the window sends, then reads them back and fails a port whose instrument "
    "does not report the new values. Values are checked first, against what the window's settings page allows; one "
    "bad value refuses the whole command:\n";

// Turns read-back pairs into the "settings" JSON member; a key met twice would keep its last
// value, which the callers avoid by dropping or refusing repeated keys.
QJsonObject settingsObject(const QVector<QPair<QString, QString>> &values)
{
    QJsonObject object;
    for (const auto &value : values)
        object.insert(value.first, value.second);
    return object;
}

// The same pairs as "key = value" text lines, in the order the replies were read, which is the
// order the keys were asked.
QStringList settingsLines(const QVector<QPair<QString, QString>> &values)
{
    QStringList lines;
    for (const auto &value : values)
        lines << value.first + QStringLiteral(" = ") + value.second;
    return lines;
}

// Reports the identity the Device gathered while identifying the unit; it sends no command of its
// own and succeeds as soon as identification is done.
class InfoJob : public PortJob
{
public:
    using PortJob::PortJob;

protected:
    // Accepting the boot loader lets info describe a unit whose boot loader answered, which
    // PortJob otherwise fails as not the application firmware.
    bool needsApplication() const override { return false; }
    void instrumentIdentified() override
    {
        result = deviceInfoJson(*device);
        // Text output shows these six keys in a fixed order; a key missing from the object prints
        // an empty value, as QJsonValue::toString gives an empty string for an undefined value.
        for (const char *key : {"vendor", "model", "version", "serial", "compat", "firmware"})
            lines << QLatin1String(key) + QStringLiteral(" = ") + result.value(QLatin1String(key)).toString();
        succeed();
    }
};

// Reads the requested settings one after another once the unit is identified, through a
// SettingsReader the job owns.
class GetJob : public PortJob
{
public:
    GetJob(const QString &port, const QStringList &keys) : PortJob(port), keys(keys) {}

protected:
    void instrumentIdentified() override
    {
        // Parented to the job, so the reader and its time-out timer go when the job is deleted.
        auto *reader = new SettingsReader(device, this);
        // A query left without a reply ends the job with "no answer to ..."; fail() does nothing
        // once the job has finished.
        connect(reader, &SettingsReader::failed, this, &GetJob::fail);
        connect(reader, &SettingsReader::done, this, [this, reader] {
            result.insert(QStringLiteral("settings"), settingsObject(reader->values));
            lines = settingsLines(reader->values);
            succeed();
        });
        // Starts with the first key; done fires only after every key has had its reply, so values
        // then holds one pair per key in the same order.
        reader->read(keys);
    }

private:
    QStringList keys;
};

// One checked KEY=VALUE from the command line: the setting it names and the value parseUserValue
// accepted, both known before any port is opened.
struct Assignment
{
    const SettingDescription *setting;
    double value;
};

// Writes settings, optionally has the instrument store them, and checks them by reading them back.
class SetJob : public PortJob
{
public:
    SetJob(const QString &port, const QVector<Assignment> &assignments, bool save)
        : PortJob(port), assignments(assignments), save(save)
    {
    }

protected:
    void instrumentIdentified() override
    {
        QStringList keys;
        for (const Assignment &assignment : assignments) {
            // Commands go out back to back without waiting for anything; the read-back queries
            // follow them on the same port.
            device->serialSendCommand(assignment.setting->command(assignment.value));
            keys << QLatin1String(assignment.setting->key);
        }
        if (save)
            device->serialSendCommand(QStringLiteral(":save\n"));

        // The instrument does not answer a setting: only reading it back shows that it took the value.
        auto *reader = new SettingsReader(device, this);
        connect(reader, &SettingsReader::failed, this, &SetJob::fail);
        connect(reader, &SettingsReader::done, this, [this, reader] {
            // values.at(i) pairs with assignments.at(i) because keys were built in assignment
            // order, setCommand refuses a setting named twice, and done comes only when every key
            // has its reply.
            QStringList refused;
            for (int i = 0; i < assignments.size(); ++i) {
                const Assignment &assignment = assignments.at(i);
                const QString &reply = reader->values.at(i).second;
                // replyMatches decides whether the text read back stands for the assigned value;
                // every mismatch is collected, so one failure names each refused setting.
                if (!assignment.setting->replyMatches(reply, assignment.value))
                    refused << QStringLiteral("%1 reads back as %2").arg(QLatin1String(assignment.setting->key), reply);
            }
            // The settings and the saved flag go into the result before the check, so --json shows
            // what was read back even for a failed port.
            result.insert(QStringLiteral("settings"), settingsObject(reader->values));
            result.insert(QStringLiteral("saved"), save);
            if (!refused.isEmpty()) {
                fail(QStringLiteral("the instrument did not take the new values: %1").arg(refused.join(", ")));
                return;
            }
            // Text lines are set only on success; a failed port prints just its error.
            lines = settingsLines(reader->values);
            succeed();
        });
        reader->read(keys);
    }

private:
    QVector<Assignment> assignments;
    bool save;
};

// Every setting key in the order of instrumentSettings(); used as the default for get, for
// --list-keys and in help and error texts.
QStringList allKeys()
{
    QStringList keys;
    for (const SettingDescription &setting : instrumentSettings())
        keys << QLatin1String(setting.key);
    return keys;
}

// One line per setting: its key and what it takes.
QString valueHelp()
{
    QStringList lines;
    for (const SettingDescription &setting : instrumentSettings())
        lines << QStringLiteral("  %1 %2").arg(QLatin1String(setting.key), -16).arg(setting.allowedValues());
    return lines.join(QLatin1Char('\n'));
}

// Gives the jobs a parent on the caller's stack, so they are deleted when the command returns
// after runJobs; the pointers come back unchanged.
QVector<PortJob *> ownedJobs(QObject *owner, const QVector<PortJob *> &jobs)
{
    for (PortJob *job : jobs)
        job->setParent(owner);
    return jobs;
}

// Every detail Qt knows of a port, each only when known.
void addPortDetails(QJsonObject *object, const PortInfo &port)
{
    // Skips empty strings, so the JSON holds only the details Qt reported.
    const auto put = [object](const char *key, const QString &value) {
        if (!value.isEmpty())
            object->insert(QLatin1String(key), value);
    };
    put("description", port.description);
    put("manufacturer", port.manufacturer);
    put("usbSerialNumber", port.usbSerialNumber);
    put("byId", port.byIdPath);
    // Identifiers print as four lowercase hex digits, zero-padded: a vendor identifier of 0x403
    // becomes "0403".
    if (port.hasVendorId)
        object->insert(QStringLiteral("vendorId"), QStringLiteral("%1").arg(port.vendorId, 4, 16, QLatin1Char('0')));
    if (port.hasProductId)
        object->insert(QStringLiteral("productId"), QStringLiteral("%1").arg(port.productId, 4, 16, QLatin1Char('0')));
}

} // namespace

// Lists ports without opening any of them; no instrument is asked.
int portsCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const int parsed =
        parseCommandLine(QStringLiteral("ports"), QString(), QString::fromLatin1(portsDescription), parser, arguments);
    // parseCommandLine returns -1 when the command should go on, otherwise the exit status for
    // --help (ExitSuccess) or a bad option (ExitUsage).
    if (parsed >= 0)
        return parsed;
    if (!parser.positionalArguments().isEmpty())
        return Output::usageError(QStringLiteral("ports"),
                                  QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    const bool json = parser.isSet(QStringLiteral("json"));
    // Taken once, so the list and the details looked up for each entry come from the same
    // snapshot.
    const QVector<PortInfo> details = systemPortInfos();
    for (const PortListEntry &entry : portListEntries(details, liveSimulatedInstruments())) {
        // Null for an entry with no system port behind it, such as a simulator, which then gets no
        // Qt details.
        const PortInfo *info = findPort(details, entry.path);
        if (json) {
            QJsonObject object{{QStringLiteral("port"), entry.path},
                               {QStringLiteral("name"), entry.portName},
                               {QStringLiteral("text"), entry.text}};
            if (info)
                addPortDetails(&object, *info);
            if (!entry.simulatedSerialNumber.isEmpty())
                object.insert(QStringLiteral("serialNumber"), entry.simulatedSerialNumber);
            Output::object(object);
        } else {
            // Tab-separated columns; the by-id link and the USB identifiers are added only when
            // known, so a line has two to four fields.
            QString text = entry.path + QLatin1Char('\t') + entry.text;
            if (info && !info->byIdPath.isEmpty())
                text += QLatin1Char('\t') + info->byIdPath;
            if (info && !usbIdText(*info).isEmpty())
                text += QStringLiteral("\tUSB ") + usbIdText(*info);
            Output::line(text);
        }
    }
    return ExitSuccess;
}

int infoCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString name = QStringLiteral("info");
    const int parsed =
        parseCommandLine(name, QStringLiteral("PORT..."), QString::fromLatin1(infoDescription), parser, arguments);
    if (parsed >= 0)
        return parsed;
    const QStringList ports = parser.positionalArguments();
    // Empty, non-path or repeated ports are refused as a usage error before any port is opened.
    const QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(name, problem);

    // Must outlive runJobs: it owns the jobs and destroys them when the command returns.
    QObject owner;
    QVector<PortJob *> jobs;
    for (const QString &port : ports)
        jobs << new InfoJob(port);
    return runJobs(ownedJobs(&owner, jobs), parser.isSet(QStringLiteral("json")));
}

// Reads settings from each port; an argument holding "/" is a port, any other must be a key.
int getCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString name = QStringLiteral("get");
    // For the shell completion, which takes the keys from the tool rather than from a copy of its own.
    QCommandLineOption listKeys(QStringLiteral("list-keys"), QStringLiteral("Lists the setting keys, one per line."));
    listKeys.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(listKeys);
    const int parsed = parseCommandLine(
        name, QStringLiteral("PORT... [KEY...]"),
        QStringLiteral("Reads the instrument's settings by the keys of its replies, all ten when none is named:\n") +
            allKeys().join(QStringLiteral(", ")) +
            QStringLiteral(".\nPrints \"key = value\" as the instrument says it."),
        parser, arguments);
    if (parsed >= 0)
        return parsed;
    // Checked before the ports, so --list-keys works with no port given.
    if (parser.isSet(listKeys)) {
        for (const QString &key : allKeys())
            Output::line(key);
        return ExitSuccess;
    }
    QStringList ports;
    QStringList keys;
    for (const QString &argument : parser.positionalArguments()) {
        if (isPortArgument(argument)) {
            ports << argument;
        } else if (!findSetting(argument)) {
            return Output::usageError(
                name,
                QStringLiteral("unknown key %1 (the keys are %2)").arg(argument, allKeys().join(QStringLiteral(", "))));
        } else if (!keys.contains(argument)) {
            keys << argument;
        }
    }
    const QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(name, problem);
    if (keys.isEmpty())
        keys = allKeys();

    QObject owner;
    QVector<PortJob *> jobs;
    for (const QString &port : ports)
        jobs << new GetJob(port, keys);
    return runJobs(ownedJobs(&owner, jobs), parser.isSet(QStringLiteral("json")));
}

// Writes KEY=VALUE settings to every named port; all values are parsed and checked before any port
// is opened.
int setCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QString name = QStringLiteral("set");
    const QCommandLineOption save(QStringLiteral("save"),
                                  QStringLiteral("Also makes the instrument store its settings (\":save\")."));
    parser.addOption(save);
    const int parsed = parseCommandLine(name, QStringLiteral("PORT... KEY=VALUE... [--save]"),
                                        QString::fromLatin1(setDescription) + valueHelp(), parser, arguments);
    if (parsed >= 0)
        return parsed;
    QStringList ports;
    QVector<Assignment> assignments;
    for (const QString &argument : parser.positionalArguments()) {
        // Split at the first '=', so "k=a=b" gives the key "k" and the value "a=b"; an argument
        // holding both '/' and '=' counts as an assignment.
        const int equals = argument.indexOf(QLatin1Char('='));
        if (equals < 0) {
            if (!isPortArgument(argument))
                return Output::usageError(name,
                                          QStringLiteral("%1 is neither a device path nor KEY=VALUE").arg(argument));
            ports << argument;
            continue;
        }
        const QString key = argument.left(equals);
        const SettingDescription *setting = findSetting(key);
        if (!setting)
            return Output::usageError(
                name,
                QStringLiteral("unknown key %1 (the keys are %2)").arg(key, allKeys().join(QStringLiteral(", "))));
        // A repeated setting is refused rather than dropped, since SetJob pairs the i-th reply
        // with the i-th assignment.
        for (const Assignment &assignment : qAsConst(assignments)) {
            if (assignment.setting == setting)
                return Output::usageError(name, QStringLiteral("%1 is set twice").arg(key));
        }
        // A value outside what the setting allows fails here, and its text becomes the usage
        // error.
        const StatusOr<double> value = setting->parseUserValue(argument.mid(equals + 1));
        if (!value)
            return Output::usageError(name, value.text());
        assignments.append({setting, value.value()});
    }
    const QString problem = portListProblem(ports);
    if (!problem.isEmpty())
        return Output::usageError(name, problem);
    // Ports alone are refused: set with nothing to write exits with ExitUsage.
    if (assignments.isEmpty())
        return Output::usageError(name, QStringLiteral("no KEY=VALUE given"));

    QObject owner;
    QVector<PortJob *> jobs;
    for (const QString &port : ports)
        jobs << new SetJob(port, assignments, parser.isSet(save));
    return runJobs(ownedJobs(&owner, jobs), parser.isSet(QStringLiteral("json")));
}
