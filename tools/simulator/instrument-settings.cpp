/*
 * Applies and reports the instrument's settings. applySettingCommand first tries the converter
 * calibration commands. It then maps ":key value" and ":key?" onto a Field, which points at the
 * member of InstrumentSettings that the key names and carries its allowed range. A query answers
 * "key = value", a set answers nothing, and a refused value leaves the settings untouched.
 * settingValues walks the ten answered keys through the same lookup, then appends the four
 * calibration entries.
 */
#include "instrument-settings.h"

#include "instrument-words.h"

#include <limits>

namespace {

// The only values that "cal" accepts.
const QByteArray sensorWords[] = {"zqt", "dt-400", "dt-670", "asc", "user"};

// The settings that are answered, in the order the peer reads them back.
const QByteArray answeredKeys[] = {"cal",         "rs232:period",   "rs485:period", "relay1:default", "relay1:temp",
                                   "relay1:hyst", "relay2:default", "relay2:temp",  "relay2:hyst",    "display:period"};

// Where an answered setting lives and which values it takes: a sensor word, a whole number from 0 (periods, and
// the relays' default states up to 1), or a decimal from 0 (set points and hystereses).
struct Field
{
    // For a known key, field() sets exactly one of word, integer and decimal; for an unknown key
    // it sets none.
    QByteArray *word = nullptr;
    int *integer = nullptr;
    // Lowered to 1 only for the relays' default states; every other whole number has no upper
    // bound.
    int integerMaximum = std::numeric_limits<int>::max();
    double *decimal = nullptr;

    bool exists() const { return word || integer || decimal; }
};

Field field(InstrumentSettings *settings, const QByteArray &key)
{
    Field found;
    if (key == "cal")
        found.word = &settings->sensor;
    else if (key == "rs232:period")
        found.integer = &settings->rs232Period;
    else if (key == "rs485:period")
        found.integer = &settings->rs485Period;
    else if (key == "display:period")
        found.integer = &settings->displayPeriod;
    for (int relay = 0; relay < 2; ++relay) {
        // Relay index 0 is "relay1" and index 1 is "relay2".
        const QByteArray name = "relay" + QByteArray::number(relay + 1);
        if (key == name + ":default") {
            found.integer = &settings->relayDefault[relay];
            found.integerMaximum = 1;
        } else if (key == name + ":temp") {
            found.decimal = &settings->relayTemperature[relay];
        } else if (key == name + ":hyst") {
            found.decimal = &settings->relayHysteresis[relay];
        }
    }
    return found;
}

QByteArray valueOf(const Field &field)
{
    if (field.word)
        return *field.word;
    if (field.integer)
        return QByteArray::number(*field.integer);
    return formatDecimal(*field.decimal);
}

bool setValue(const Field &field, const QByteArray &value)
{
    if (field.word) {
        for (const QByteArray &word : sensorWords) {
            if (value == word) {
                *field.word = word;
                return true;
            }
        }
        return false;
    }
    if (field.integer) {
        int number = 0;
        if (!parseInt(value, &number) || number < 0 || number > field.integerMaximum)
            return false;
        *field.integer = number;
        return true;
    }
    double number = 0;
    // parseDouble refuses infinity and NaN, and negatives are refused here, so "-1" and "inf" both
    // leave the value as it was.
    if (!parseDouble(value, &number) || number < 0)
        return false;
    *field.decimal = number;
    return true;
}

bool applyCalibrationCommand(InstrumentSettings *settings, const QByteArray &command, const QList<QByteArray> &args)
{
    if ((command == ":volt:cal" || command == ":dac:cal") && args.size() == 2) {
        qint32 offset = 0;
        qint32 gain = 0;
        // Both words are parsed before either is stored, so one bad word changes nothing.
        // "ffffffff" is stored as -1.
        if (!parseHexWord(args.at(0), &offset) || !parseHexWord(args.at(1), &gain))
            return false;
        const bool adc = command == ":volt:cal";
        (adc ? settings->adcOffset : settings->dacOffset) = offset;
        (adc ? settings->adcGain : settings->dacGain) = gain;
        return true;
    }
    if (command == ":dac:mode" && args.size() == 1) {
        if (args.at(0) != "raw" && args.at(0) != "temp")
            return false;
        settings->dacFollowsTemperature = args.at(0) == "temp";
        return true;
    }
    if (command == ":dac:raw" && args.size() == 1) {
        int value = 0;
        // Any int is taken, negative ones too.
        if (!parseInt(args.at(0), &value))
            return false;
        settings->dacRaw = value;
        return true;
    }
    return false;
}

} // namespace

bool applySettingCommand(InstrumentSettings *settings, const QByteArray &command, const QList<QByteArray> &args,
                         QByteArray *answer)
{
    // Cleared first, so only a query leaves an answer.
    answer->clear();
    if (applyCalibrationCommand(settings, command, args))
        return true;
    // A '?' command with arguments is not a query. It then needs one argument, and its key keeps
    // the '?', which names no field, so it is refused.
    const bool query = command.endsWith('?') && args.isEmpty();
    if (!command.startsWith(':') || (!query && args.size() != 1))
        return false;
    // ":relay1:temp?" gives the key "relay1:temp"; with default settings the answer is
    // "relay1:temp = 100.000".
    const QByteArray key = query ? command.mid(1, command.size() - 2) : command.mid(1);
    const Field target = field(settings, key);
    if (!target.exists())
        return false;
    if (query) {
        *answer = key + " = " + valueOf(target);
        return true;
    }
    return setValue(target, args.at(0));
}

QList<QPair<QByteArray, QByteArray>> settingValues(const InstrumentSettings &settings)
{
    // field() hands out pointers to write through; this copy is only read.
    InstrumentSettings readable = settings;
    QList<QPair<QByteArray, QByteArray>> values;
    for (const QByteArray &key : answeredKeys)
        values.append(qMakePair(key, valueOf(field(&readable, key))));
    // With the default zero calibration this gives "00000000 00000000".
    values.append(qMakePair(QByteArray("volt:cal"), hexWord(settings.adcOffset) + ' ' + hexWord(settings.adcGain)));
    values.append(qMakePair(QByteArray("dac:mode"), QByteArray(settings.dacFollowsTemperature ? "temp" : "raw")));
    values.append(qMakePair(QByteArray("dac:raw"), QByteArray::number(settings.dacRaw)));
    values.append(qMakePair(QByteArray("dac:cal"), hexWord(settings.dacOffset) + ' ' + hexWord(settings.dacGain)));
    return values;
}
