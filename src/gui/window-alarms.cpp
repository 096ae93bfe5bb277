/*
 * Ties the alarm watch to the main window. Each identified instrument gets its own LiveAlarmWatch,
 * but only when the limits stored for it watch anything. Readings, silence and port loss are
 * passed on to that watch. Its state shows in a permanent status-bar label, an Acknowledge button
 * and the readout's colour. Alarm events are appended to alarms.csv in the application data
 * folder, and raised ones also alert the window. Changing the limits stores them under the serial
 * and replaces the watch through startWatch.
 */
#include "window-alarms.h"

#include "alarm-settings.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

#include <cmath>

namespace {

QString upperKindName(AlarmKind kind)
{
    return alarmKindName(kind).toUpper();
}

} // namespace

WindowAlarms::WindowAlarms(QWidget *window, QLabel *readout, QStatusBar *statusBar, QSettings *settings,
                           const QElapsedTimer *clock, QObject *parent)
    : QObject(parent), window(window), readout(readout), statusBar(statusBar), settings(settings), clock(clock),
      alarmStatus(new QLabel(statusBar)), acknowledgeButton(new QPushButton(tr("Acknowledge..."), statusBar))
{
    alarmStatus->setObjectName(QStringLiteral("alarmStatus"));
    acknowledgeButton->setObjectName(QStringLiteral("alarmAcknowledgeButton"));
    QPalette palette = alarmStatus->palette();
    palette.setColor(QPalette::WindowText, alarmColour());
    alarmStatus->setPalette(palette);
    // Permanent, so that no passing message hides a raised alarm.
    statusBar->addPermanentWidget(alarmStatus);
    statusBar->addPermanentWidget(acknowledgeButton);
    connect(acknowledgeButton, &QPushButton::clicked, this, &WindowAlarms::askAcknowledgement);
    refresh();
}

QString WindowAlarms::logPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/alarms.csv");
}

QString WindowAlarms::loginName()
{
    // The account's name, which a changed environment cannot pass off as someone else's.
    if (const passwd *account = getpwuid(geteuid()))
        return QString::fromLocal8Bit(account->pw_name);
    return qEnvironmentVariable("USER");
}

void WindowAlarms::instrumentIdentified(const QString &serial, const QString &port)
{
    watchedPort = port;
    // When the same instrument comes back, the watch keeps its alarms and acknowledgements, and
    // only the port is updated. If the port had been lost, the watch is told it is back.
    if (watch && serial == watchedSerial) {
        watch->setInstrument(serial, port);
        if (lost) {
            lost = false;
            watch->setBack();
        }
        return;
    }
    watchedSerial = serial;
    // A new serial, or an instrument whose limits watched nothing, starts afresh with the limits
    // stored for that serial.
    startWatch(storedAlarmLimits(*settings, serial));
}

void WindowAlarms::stopWatching()
{
    watchedSerial.clear();
    startWatch(AlarmLimits());
}

void WindowAlarms::startWatch(const AlarmLimits &limits)
{
    // The old watch is destroyed first, which also removes its connections. The previous
    // instrument's last reading is forgotten.
    watch.reset();
    lost = false;
    lastKelvin = AlarmLogEntry::none;
    // With limits that watch nothing, no watch exists. state() and limits() then return empty
    // values, and the readings are only remembered.
    if (limits.watchesAnything()) {
        watch = std::make_unique<LiveAlarmWatch>(limits, clock);
        watch->setInstrument(watchedSerial, watchedPort);
        connect(watch.get(), &LiveAlarmWatch::alarmEvent, this, &WindowAlarms::alarmEvent);
        connect(watch.get(), &LiveAlarmWatch::stateChanged, this, &WindowAlarms::refresh);
    }
    refresh();
    // Emitted on every restart, including the empty limits from stopWatching.
    emit limitsChanged(limits);
}

void WindowAlarms::takeReading(double kelvin)
{
    // Kept even without a watch, so stateText can measure the distance from a limit.
    lastKelvin = kelvin;
    if (!watch)
        return;
    watch->takeReading(kelvin);
    // The distance from the limit follows the readings.
    if (state().kind)
        refresh();
}

void WindowAlarms::setSilent()
{
    if (watch)
        watch->setSilent();
}

void WindowAlarms::setLost()
{
    if (!watch)
        return;
    // The flag lets instrumentIdentified tell the same watch that the port is back.
    lost = true;
    watch->setLost();
}

AlarmLimits WindowAlarms::limits() const
{
    return watch ? watch->limits() : AlarmLimits();
}

void WindowAlarms::setLimits(const AlarmLimits &limits)
{
    // Limits are stored per serial, so with no instrument identified they are neither stored nor
    // applied.
    if (watchedSerial.isEmpty())
        return;
    storeAlarmLimits(*settings, watchedSerial, limits);
    // A new watch replaces the old one, so its alarms start afresh under the new limits.
    startWatch(limits);
}

AlarmState WindowAlarms::state() const
{
    return watch ? watch->state() : AlarmState();
}

QVector<AlarmRecord> WindowAlarms::unacknowledged() const
{
    QVector<AlarmRecord> records;
    if (!watch)
        return records;
    for (const AlarmRecord &record : watch->raisedAlarms()) {
        if (!watch->isAcknowledged(record.kind))
            records.append(record);
    }
    return records;
}

bool WindowAlarms::acknowledge(const QString &person, const QString &comment)
{
    // The list is taken before acknowledging, because acknowledging changes what unacknowledged()
    // returns. With no watch the list is empty and the loop does not touch the null watch.
    const QVector<AlarmRecord> records = unacknowledged();
    for (const AlarmRecord &record : records)
        watch->acknowledge(record.kind, person, comment);
    refresh();
    return !records.isEmpty();
}

void WindowAlarms::askAcknowledgement()
{
    const QVector<AlarmRecord> records = unacknowledged();
    if (records.isEmpty())
        return;
    QStringList kinds;
    for (const AlarmRecord &record : records)
        kinds.append(upperKindName(record.kind));
    QDialog dialog(window);
    dialog.setObjectName(QStringLiteral("alarmAcknowledgeDialog"));
    dialog.setWindowTitle(tr("Acknowledge alarm"));
    auto *label = new QLabel(tr("%1 alarm of %2, acknowledged by %3.\nComment (optional):")
                                 .arg(kinds.join(QStringLiteral(", ")), watchedSerial, loginName()),
                             &dialog);
    auto *comment = new QLineEdit(&dialog);
    comment->setObjectName(QStringLiteral("alarmAcknowledgeComment"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Acknowledge"));
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(label);
    layout->addWidget(comment);
    layout->addWidget(buttons);
    // Cancelling leaves everything unacknowledged. On acceptance the person recorded is the login
    // name read again at that moment.
    if (dialog.exec() == QDialog::Accepted)
        acknowledge(loginName(), comment->text());
}

void WindowAlarms::alarmEvent(const AlarmLogEntry &entry)
{
    // Only a raised alarm alerts the window, beeps and asks for attention; other events are just
    // logged.
    if (entry.event == AlarmEventType::Raised) {
        QApplication::alert(window);
        QApplication::beep();
        emit attentionAsked();
    }
    Status logged;
    // The log is opened on the first event, creating its folder if needed. If the log is already
    // open, logged keeps its default value, and that value decides whether the append runs.
    if (!log.isOpen()) {
        const QString path = logPath();
        QDir().mkpath(QFileInfo(path).path());
        logged = log.open(path);
    }
    if (logged)
        logged = log.append(entry);
    // An event that did not reach the log must not pass for logged: the user is told at once.
    if (!logged) {
        statusBar->showMessage(
            tr("Alarm log %1: %2 (%3 alarm %4)")
                .arg(logPath(), logged.text(), alarmKindName(entry.kind), alarmEventName(entry.event)));
        return;
    }
    // Sent only for an event that reached the log.
    emit eventLogged(entry);
}

QString WindowAlarms::stateText() const
{
    const AlarmState current = state();
    if (!current.kind)
        return QString();
    const AlarmKind kind = *current.kind;
    QString text = tr("%1 since %2").arg(upperKindName(kind), current.since.toString(QStringLiteral("hh:mm:ss")));
    // For example, with a high limit of 300 and a last reading of 302.5, beyond is 2.5, giving
    // "2.5 K above 300.00 K". A reading of 299 while the alarm is still raised gives "1.0 K below
    // 300.00 K".
    if ((kind == AlarmKind::High || kind == AlarmKind::Low) && !std::isnan(lastKelvin)) {
        const double beyond = kind == AlarmKind::High ? lastKelvin - current.limit : current.limit - lastKelvin;
        const QString side = beyond >= 0.0 ? (kind == AlarmKind::High ? tr("above") : tr("below"))
                                           : (kind == AlarmKind::High ? tr("below") : tr("above"));
        text += tr(", %1 K %2 %3 K")
                    .arg(QString::number(std::abs(beyond), 'f', 1), side, QString::number(current.limit, 'f', 2));
    } else if (kind == AlarmKind::Stale) {
        text += tr(", no readings");
    } else if (kind == AlarmKind::Disconnected) {
        text += tr(", port lost");
    }
    if (watch->isAcknowledged(kind))
        text += tr(" (acknowledged)");
    return text;
}

void WindowAlarms::refresh()
{
    const QString text = stateText();
    alarmStatus->setText(text);
    alarmStatus->setVisible(!text.isEmpty());
    // The button and the acknowledgeAvailable signal follow whether any raised alarm is still
    // unacknowledged.
    const bool canAcknowledge = !unacknowledged().isEmpty();
    acknowledgeButton->setVisible(canAcknowledge);
    emit acknowledgeAvailable(canAcknowledge);

    const bool raised = state().kind.has_value();
    // The readout's palette is only changed when the raised state flips; colouredReadout remembers
    // the last one.
    if (raised == colouredReadout)
        return;
    colouredReadout = raised;
    QPalette palette;
    if (raised) {
        // Also while greyed as no live reading: a silent instrument's last reading is what the alarm is about.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::WindowText, alarmColour());
    }
    // When no alarm is raised, the default-constructed palette puts the readout back to the normal
    // colours.
    readout->setPalette(palette);
}
