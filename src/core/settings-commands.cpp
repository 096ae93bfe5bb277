/*
 * Holds the table of instrument settings and turns each entry's description into queries,
 * commands, help text and parsed values. instrumentSettings builds the table once as a
 * function-local static, and findSetting and settingCommand look entries up in it by reply key,
 * returning pointers into that static vector. Each SettingDescription member branches on kind:
 * Choice goes through its choices, Decimal through a double, and Integer and Period through an int
 * truncation. parseUserValue checks typed text against the same range and decimals that
 * allowedValues describes, and replyMatches compares a reply with a sent value through parseReply.
 */
#include "settings-commands.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

using Kind = SettingDescription::Kind;

// The words here are empty, so command and parseReply put the item data, 0 or 1, on the wire.
const QVector<SettingChoice> offOn = {{"Off", 0, ""}, {"On", 1, ""}};
const QVector<SettingChoice> disabledEnabled = {{"Disabled", 0, ""}, {"Enabled", 1, ""}};

// The form's spin boxes: relay set points and hystereses, the output periods and the display period.
constexpr double relayMinimum = 0.1;
constexpr double relayMaximum = 1000.0;
constexpr int relayDecimals = 3;
constexpr double periodMinimum = 100.0;
constexpr double periodMaximum = 1000.0;
constexpr double displayMinimum = 100.0;
constexpr double displayMaximum = 10000.0;

QString formatNumber(double value)
{
    return QString::number(value, 'g', 10);
}

// Joins the texts as "ZQT, DT-400, DT-670, ASC or Custom": all but the last by commas, the last
// after " or ".
QString choiceList(const QVector<SettingChoice> &choices)
{
    QStringList texts;
    for (const SettingChoice &choice : choices)
        texts << QString::fromLatin1(choice.text);
    const QString last = texts.takeLast();
    return texts.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

} // namespace

const QVector<SettingDescription> &instrumentSettings()
{
    // Built on the first call and kept for the program's life, so the pointers that findSetting
    // and choiceForData return stay valid. The "cal" entry sends words: item data 16 gives ":cal
    // user\n".
    static const QVector<SettingDescription> settings = {
        {"cal",
         ":cal %s\n",
         Kind::Choice,
         0,
         0,
         0,
         {{"ZQT", 0, "zqt"},
          {"DT-400", 1, "dt-400"},
          {"DT-670", 2, "dt-670"},
          {"ASC", 3, "asc"},
          {"Custom", 16, "user"}}},
        {"rs232:period", ":rs232:period %d\n", Kind::Period, periodMinimum, periodMaximum, 0, disabledEnabled},
        {"rs485:period", ":rs485:period %d\n", Kind::Period, periodMinimum, periodMaximum, 0, disabledEnabled},
        {"relay1:default", ":relay1:default %d\n", Kind::Choice, 0, 0, 0, offOn},
        {"relay1:temp", ":relay1:temp %5.3lf\n", Kind::Decimal, relayMinimum, relayMaximum, relayDecimals, {}},
        {"relay1:hyst", ":relay1:hyst %5.3lf\n", Kind::Decimal, relayMinimum, relayMaximum, relayDecimals, {}},
        {"relay2:default", ":relay2:default %d\n", Kind::Choice, 0, 0, 0, offOn},
        {"relay2:temp", ":relay2:temp %5.3lf\n", Kind::Decimal, relayMinimum, relayMaximum, relayDecimals, {}},
        {"relay2:hyst", ":relay2:hyst %5.3lf\n", Kind::Decimal, relayMinimum, relayMaximum, relayDecimals, {}},
        {"display:period", ":display:period %d\n", Kind::Integer, displayMinimum, displayMaximum, 0, {}},
    };
    return settings;
}

const SettingDescription *findSetting(const QString &key)
{
    for (const SettingDescription &setting : instrumentSettings()) {
        if (key == QLatin1String(setting.key))
            return &setting;
    }
    return nullptr;
}

QString settingCommand(const char *key, double value)
{
    const SettingDescription *setting = findSetting(QLatin1String(key));
    // A key that is not in the table gives an empty command.
    return setting ? setting->command(value) : QString();
}

QString SettingDescription::query() const
{
    return QStringLiteral(":%1?\n").arg(QLatin1String(key));
}

const SettingChoice *SettingDescription::choiceForData(int data) const
{
    for (const SettingChoice &choice : choices) {
        if (choice.data == data)
            return &choice;
    }
    return nullptr;
}

QString SettingDescription::command(double value) const
{
    switch (kind) {
    case Kind::Choice: {
        // The value is truncated to int and must equal an entry's item data; otherwise the command
        // is empty.
        const SettingChoice *choice = choiceForData(static_cast<int>(value));
        if (!choice)
            return QString();
        // An entry with a word fills the format's %s with it, and otherwise its item data fills
        // %d: 1 for relay1:default gives ":relay1:default 1\n".
        return *choice->word ? QString::asprintf(commandFormat, choice->word)
                             : QString::asprintf(commandFormat, choice->data);
    }
    case Kind::Decimal:
        // Decimal formats use %5.3lf, so 12.3456 is sent as 12.346.
        return QString::asprintf(commandFormat, value);
    case Kind::Integer:
    case Kind::Period:
        // The period spin boxes hold doubles that show no decimals; the window truncates them.
        return QString::asprintf(commandFormat, static_cast<int>(value));
    }
    return QString();
}

QString SettingDescription::allowedValues() const
{
    if (kind == Kind::Choice)
        return choiceList(choices);
    // For the relay settings this gives "0.1 to 1000 with at most 3 decimals"; 'g' with 10 digits
    // drops trailing zeros.
    const QString range = QStringLiteral("%1 to %2").arg(formatNumber(minimum), formatNumber(maximum));
    const QString decimalsText =
        decimals == 0 ? QStringLiteral("no decimals") : QStringLiteral("at most %1 decimals").arg(decimals);
    // A Period also takes 0 for its disabled state: "0 (disabled) or 100 to 1000 with no
    // decimals".
    if (kind == Kind::Period)
        return QStringLiteral("0 (disabled) or %1 with %2").arg(range, decimalsText);
    return QStringLiteral("%1 with %2").arg(range, decimalsText);
}

StatusOr<double> SettingDescription::parseUserValue(const QString &text) const
{
    const QString trimmed = text.trimmed();
    // The refusal quotes the text as given, before trimming.
    const auto refuse = [&] {
        return Status::invalid(
            QStringLiteral("%1 takes %2, not \"%3\"").arg(QLatin1String(key), allowedValues(), text));
    };
    if (kind == Kind::Choice) {
        for (const SettingChoice &choice : choices) {
            // A choice matches by its text in any case, by its word in any case when it has one,
            // or by its item data as digits only when it has no word. So "16" is refused for cal,
            // while "1" is taken for relay1:default.
            if (trimmed.compare(QLatin1String(choice.text), Qt::CaseInsensitive) == 0 ||
                (*choice.word && trimmed.compare(QLatin1String(choice.word), Qt::CaseInsensitive) == 0) ||
                (!*choice.word && trimmed == QString::number(choice.data)))
                return double(choice.data);
        }
        return refuse();
    }
    if (kind == Kind::Period && trimmed.compare(QLatin1String("disabled"), Qt::CaseInsensitive) == 0)
        return 0.0;
    // An optional sign, digits, then an optional point with optional digits in group 1. "1e3" and
    // ".5" are refused, while "5." matches with an empty fraction.
    static const QRegularExpression numberPattern(QStringLiteral("^[+-]?\\d+(?:\\.(\\d*))?$"));
    const QRegularExpressionMatch match = numberPattern.match(trimmed);
    bool ok = match.hasMatch();
    const double number = ok ? trimmed.toDouble(&ok) : 0.0;
    QString fraction = match.captured(1);
    // Trailing zeros say nothing beyond the spin box's decimals, but a setting without decimals takes whole
    // numbers only, as its help says: "150.0" is refused like "150.5".
    if (decimals > 0) {
        // With 3 decimals, "0.1500" trims to the fraction "15" of size 2 and is taken, while
        // "0.1505" keeps 4 digits and is refused.
        while (fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
    } else if (match.capturedStart(1) >= 0) {
        return refuse();
    }
    const bool inRange = number >= minimum && number <= maximum;
    // A Period takes 0 outside its range: "0" gives 0, while "50" is refused since it is below
    // 100.
    if (!ok || fraction.size() > decimals || !(inRange || (kind == Kind::Period && number == 0)))
        return refuse();
    return number;
}

bool SettingDescription::parseReply(const QString &reply, double *value) const
{
    bool ok = false;
    switch (kind) {
    case Kind::Choice:
        for (const SettingChoice &choice : choices) {
            // Replies are compared exactly, without trimming or case folding: an entry with a word
            // must match that word, and others their item data as digits.
            if (*choice.word ? reply == QLatin1String(choice.word) : reply == QString::number(choice.data)) {
                *value = choice.data;
                return true;
            }
        }
        return false;
    case Kind::Decimal:
        *value = reply.toDouble(&ok);
        return ok;
    case Kind::Integer:
    case Kind::Period:
        *value = reply.toInt(&ok, 10);
        return ok;
    }
    return false;
}

bool SettingDescription::replyMatches(const QString &reply, double value) const
{
    double reported = 0;
    if (!parseReply(reply, &reported))
        return false;
    if (kind == Kind::Decimal)
        return QString::asprintf("%.*f", decimals, reported) == QString::asprintf("%.*f", decimals, value);
    // Choice, Integer and Period values compare as truncated ints.
    return static_cast<int>(reported) == static_cast<int>(value);
}
