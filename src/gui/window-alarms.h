// WindowAlarms: the alarms of the instrument connected to the main window. The limits remembered for its serial
// number are watched from its identification on, with the core's live watch on the window's monotonic clock, so
// the window raises, clears and logs exactly what the tool would. While an alarm is raised the readout takes the
// alarm colour and the status bar says what and since when, with "Acknowledge..." beside it; each raise asks for
// the user's attention once. Every event goes into the alarm log in the program's data folder.
#pragma once

#include "alarm-log.h"
#include "live-alarm-watch.h"

#include <QColor>
#include <QObject>

#include <memory>

class QElapsedTimer;
class QLabel;
class QPushButton;
class QSettings;
class QStatusBar;
class QWidget;

class WindowAlarms : public QObject
{
    Q_OBJECT

public:
    // clock is the window's, never restarted while it lives; readout is the big temperature label.
    WindowAlarms(QWidget *window, QLabel *readout, QStatusBar *statusBar, QSettings *settings,
                 const QElapsedTimer *clock, QObject *parent);

    static QColor alarmColour() { return QColor(0xd0, 0x00, 0x00); }
    // The alarm log of the window: alarms.csv in the program's data folder.
    static QString logPath();
    // The name of the user logged in, who acknowledges.
    static QString loginName();

    // The instrument identified itself on port: its remembered limits are watched from now on. The same
    // instrument again (back on a lost port, after an upgrade) keeps its alarms, and a lost link comes back.
    void instrumentIdentified(const QString &serial, const QString &port);
    // The user closed the port: nothing is watched until an instrument identifies itself.
    void stopWatching();
    void takeReading(double kelvin);
    // The instrument went silent; its port was lost.
    void setSilent();
    void setLost();

    // The identified instrument's serial number, empty when none.
    QString serial() const { return watchedSerial; }
    // The limits watched now (none when no instrument is identified).
    AlarmLimits limits() const;
    // Remembers limits for the identified instrument and watches them from now on.
    void setLimits(const AlarmLimits &limits);

    AlarmState state() const;
    // The raised alarms that nobody acknowledged yet.
    QVector<AlarmRecord> unacknowledged() const;
    // Logs an acknowledgement of each of them by person; false when there was none.
    bool acknowledge(const QString &person, const QString &comment);
    // Asks for the comment and acknowledges, as "Acknowledge..." does.
    void askAcknowledgement();

    QLabel *statusLabel() const { return alarmStatus; }

signals:
    void limitsChanged(const AlarmLimits &limits);
    // An event was written to the alarm log.
    void eventLogged(const AlarmLogEntry &entry);
    // A raise asked for the user's attention (the window alerted, the bell rung).
    void attentionAsked();
    void acknowledgeAvailable(bool available);

private:
    void startWatch(const AlarmLimits &limits);
    void alarmEvent(const AlarmLogEntry &entry);
    void refresh();
    QString stateText() const;

    QWidget *window;
    QLabel *readout;
    QStatusBar *statusBar;
    QSettings *settings;
    const QElapsedTimer *clock;
    QLabel *alarmStatus;
    QPushButton *acknowledgeButton;
    std::unique_ptr<LiveAlarmWatch> watch;
    QString watchedSerial;
    QString watchedPort;
    bool lost = false;
    double lastKelvin = AlarmLogEntry::none;
    AlarmLog log;
    bool colouredReadout = false;
};
