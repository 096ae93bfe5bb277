/*
 * Reads the instrument's automatic-output period once the instrument has identified itself. It
 * then either switches the period to the one asked for, remembering the old value, or warns when
 * the output is off and no period was asked for. restore() later sends the remembered period back.
 * The ended flag, set by restore(), makes late replies to check() be ignored. previous, set only
 * by check(), decides whether restore() has anything to put back.
 */
#include "automatic-output.h"

#include "cli.h"
#include "device-serial.h"
#include "settings-commands.h"

AutomaticOutput::AutomaticOutput(Device *device, const QString &port, int periodMs, QObject *parent)
    : QObject(parent), device(device), port(port), periodMs(periodMs)
{
}

void AutomaticOutput::check()
{
    auto *reader = new SettingsReader(device, this);
    connect(reader, &SettingsReader::failed, this, [this](const QString &reason) {
        if (!ended)
            Output::warning(QStringLiteral("%1: cannot tell whether the automatic output is on: %2").arg(port, reason));
    });
    connect(reader, &SettingsReader::done, this, [this, reader] {
        if (ended || !device)
            return;
        // This takes the reply to the single key asked for, which is empty if the reply has no
        // values.
        const QString value = reader->values.value(0).second;
        const SettingDescription *setting = findSetting(QLatin1String(periodKey));
        // period stays -1 when the reply does not parse, so it matches neither a requested period
        // nor 0.
        double period = -1;
        setting->parseReply(value, &period);
        // With periodMs 200 and a reply of 1000, the command for 200 is sent and previous becomes
        // the reply text, with previousMs 1000. An instrument that is off is also switched here
        // when a period was asked for.
        if (periodMs > 0 && int(period) != periodMs) {
            device->serialSendCommand(setting->command(periodMs));
            // Only a period the instrument said can be put back.
            if (period >= 0) {
                previous = value;
                previousMs = period;
            }
            Output::message(QStringLiteral("%1: automatic output switched to a reading every %2 ms (%3 = %4 before; "
                                           "not saved in the instrument)")
                                .arg(port)
                                .arg(periodMs)
                                .arg(QLatin1String(periodKey), value));
        } else if (int(period) == 0) {
            Output::warning(QStringLiteral("%1: the instrument's automatic output is off (%2 = 0), so no readings "
                                           "will come; turn it on with: thermavik-cli set %1 %2=%3")
                                .arg(port, QLatin1String(periodKey))
                                .arg(suggestedPeriodMs));
        }
    });
    reader->read({QLatin1String(periodKey)});
}

void AutomaticOutput::restore()
{
    if (ended)
        return;
    ended = true;
    // If nothing was switched, or the old period was unknown, restore() puts nothing back and says
    // nothing.
    if (previous.isEmpty())
        return;
    const QString setting = QStringLiteral("%1 = %2").arg(QLatin1String(periodKey), previous);
    // device is a QPointer, so it is null once the Device has been deleted.
    if (!device || !device->port || !device->port->isOpen()) {
        Output::warning(QStringLiteral("%1: the automatic output stays at a reading every %2 ms: the port is lost, "
                                       "so %3 could not be put back (thermavik-cli set %1 %4=%5)")
                            .arg(port)
                            .arg(periodMs)
                            .arg(setting, QLatin1String(periodKey), previous));
        return;
    }
    // The remembered number goes back through the setting's command, not the raw reply text.
    device->serialSendCommand(findSetting(QLatin1String(periodKey))->command(previousMs));
    Output::message(QStringLiteral("%1: automatic output put back to %2, as before the recording").arg(port, setting));
}
