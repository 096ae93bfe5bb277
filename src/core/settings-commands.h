// The instrument's ten settings as data: reply key, query, the command the window sends, and the values the
// settings page lets a user choose. The window and thermavik-cli build every query and command from here.
#pragma once

#include "status.h"

#include <QString>
#include <QVector>

// One entry of a settings combo box: its text, its item data, and the word the instrument uses for it
// (empty where the item data itself goes on the wire).
struct SettingChoice
{
    const char *text;
    int data;
    const char *word;
};

struct SettingDescription
{
    enum class Kind {
        Choice,  // one of the combo entries; the command carries the entry's word or item data
        Decimal, // a floating-point spin box; the command carries the value with three decimals
        Integer, // an integer spin box
        Period,  // a period spin box behind a "Disabled"/"Enabled" combo: 0 on the wire is "Disabled"
    };

    const char *key;           // the key of the instrument's reply, and the path of query and command
    const char *commandFormat; // printf format of the command the window sends
    Kind kind;
    double minimum;
    double maximum;
    int decimals;
    QVector<SettingChoice> choices; // Choice: the values; Period: the combo box beside the spin box

    // ":relay1:temp?\n"
    QString query() const;
    // The window's command for a value: item data for a Choice, the period (0 for "Disabled") for a Period.
    // Empty for item data that is no entry.
    QString command(double value) const;
    // The choice with this item data; null when there is none.
    const SettingChoice *choiceForData(int data) const;

    // What a user may give: "Off or On", "0.1 to 1000 with at most 3 decimals".
    QString allowedValues() const;
    // Reads a value typed by a user as the settings page would take it: a Choice by an entry's text
    // (any letter case), its word or its item data; a number within the spin box's range with no more
    // decimals than it shows; a Period as 0 or "disabled" too. Fails Invalid, saying what it takes, otherwise.
    StatusOr<double> parseUserValue(const QString &text) const;
    // Reads a value from the instrument's reply; false when the reply does not convert.
    bool parseReply(const QString &reply, double *value) const;
    // Whether a reply reports the value, to the decimals the command carried.
    bool replyMatches(const QString &reply, double value) const;
};

// The ten settings in the order of the window's read-back.
const QVector<SettingDescription> &instrumentSettings();
// The setting with this reply key; null when there is none.
const SettingDescription *findSetting(const QString &key);
// Shorthand for the window: findSetting(key)->command(value).
QString settingCommand(const char *key, double value);
