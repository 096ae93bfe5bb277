// The instrument's automatic output during a recording: readings come only while it is on. check() asks for its
// period and says at once when it is off, or switches it to the period the user asked for; restore() puts back
// the period it had, so that the instrument is left as the recording found it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class Device;

class AutomaticOutput : public QObject
{
    Q_OBJECT

public:
    // periodMs 0 leaves the period as it is.
    AutomaticOutput(Device *device, const QString &port, int periodMs, QObject *parent);

    // Once the instrument has identified itself.
    void check();
    // At the end of the recording, before the port closes: a period switched by check() goes back (and it says
    // so), or, with the port lost, it says that it could not. Later answers to check() are ignored.
    void restore();

    static constexpr char periodKey[] = "rs232:period";
    // The period the hint for an instrument whose automatic output is off suggests.
    static constexpr int suggestedPeriodMs = 500;

private:
    QPointer<Device> device;
    const QString port;
    const int periodMs;
    bool ended = false;
    // The period the instrument had before it was switched, as it said it; empty while not switched.
    QString previous;
    double previousMs = 0;
};
