// What the simulated instrument keeps in its settings memory, and the commands that set and query it: the ten
// settings the peer reads back, and the converters' calibrations, which are set but never answered.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

struct InstrumentSettings
{
    QByteArray sensor = "zqt";
    int rs232Period = 0;
    int rs485Period = 0;
    int relayDefault[2] = {0, 0};
    double relayTemperature[2] = {100.0, 50.0};
    double relayHysteresis[2] = {1.0, 1.0};
    int displayPeriod = 500;
    qint32 adcOffset = 0;
    qint32 adcGain = 0;
    bool dacFollowsTemperature = true;
    int dacRaw = 0;
    qint32 dacOffset = 0;
    qint32 dacGain = 0;
};

// Applies one settings command (":rs232:period 100", ":relay1:temp?", ":volt:cal 000f4240 00800000") to
// settings; a query's answer line goes to *answer, a setting has none. False when the command is no setting or
// its value is one the instrument refuses: settings are then left as they were.
bool applySettingCommand(InstrumentSettings *settings, const QByteArray &command, const QList<QByteArray> &args,
                         QByteArray *answer);

// Every setting as its key and the words that set it (":" + key, then the words as arguments), in the order
// the instrument keeps them.
QList<QPair<QByteArray, QByteArray>> settingValues(const InstrumentSettings &settings);
