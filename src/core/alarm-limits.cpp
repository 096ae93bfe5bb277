/*
 * Reads temperatures, temperature differences and the tool's alarm-limit text into AlarmLimits,
 * and writes limits back as a readable line. splitUnit() strips one optional K or C letter and
 * reads the number. parseTemperatureText() turns a Celsius value into kelvin and rejects anything
 * below absolute zero. parseTemperatureDifference() keeps the number whatever its unit.
 * parseAlarmLimits() splits an optional serial off before the first colon, then reads
 * comma-separated items, each key at most once, and finally checks that low is below high and that
 * something is watched.
 */
#include "alarm-limits.h"

#include <QSet>

#include <cmath>

namespace {

constexpr double zeroCelsius = 273.15;

// A number with one optional unit letter after it (K or C, either case); unit is 0 without one.
bool splitUnit(const QString &text, double *value, QChar *unit)
{
    QString number = text.trimmed();
    *unit = QChar();
    if (!number.isEmpty()) {
        // The unit letter is taken after trimming, so "8 C" and "8c" both read as 8 with unit C;
        // the number is trimmed again after the chop.
        const QChar last = number.back().toUpper();
        if (last == QLatin1Char('K') || last == QLatin1Char('C')) {
            *unit = last;
            number.chop(1);
        }
    }
    bool ok = false;
    // QString::toDouble reads the C locale's form whatever the user's locale is.
    *value = number.trimmed().toDouble(&ok);
    // Only finite numbers count, so every accepted value is a real temperature.
    return ok && std::isfinite(*value);
}

QString kelvinText(double kelvin)
{
    // Three decimals: 281.15 becomes "281.150 K".
    return QString::number(kelvin, 'f', 3) + QStringLiteral(" K");
}

} // namespace

QString AlarmLimits::describe() const
{
    QStringList parts;
    if (high)
        parts << QStringLiteral("high %1").arg(kelvinText(*high));
    if (low)
        parts << QStringLiteral("low %1").arg(kelvinText(*low));
    // Fifteen significant digits keep a delay as given: 600 prints as "600" and 0.25 as "0.25".
    parts << QStringLiteral("delay %1 s").arg(QString::number(delaySeconds, 'g', 15));
    parts << QStringLiteral("hysteresis %1").arg(kelvinText(hysteresis));
    if (stale)
        parts << QStringLiteral("stale");
    if (disconnected)
        parts << QStringLiteral("disconnected");
    return parts.join(QStringLiteral(", "));
}

bool parseTemperatureText(const QString &text, double *kelvin, bool *celsius)
{
    double value = 0.0;
    QChar unit;
    if (!splitUnit(text, &value, &unit))
        return false;
    // Without a unit letter, or with K, the number is kelvin.
    const bool isCelsius = unit == QLatin1Char('C');
    // Converted here and nowhere else, so every later figure is in kelvin.
    const double result = isCelsius ? value + zeroCelsius : value;
    // "-300C" would be -26.85 K and is rejected; "-273.15C" gives exactly 0 and passes.
    if (result < 0.0)
        return false;
    *kelvin = result;
    // The celsius pointer is optional; callers that only want kelvin pass none.
    if (celsius)
        *celsius = isCelsius;
    return true;
}

bool parseTemperatureDifference(const QString &text, double *kelvin)
{
    double value = 0.0;
    QChar unit;
    // The unit letter is ignored because a step of one degree Celsius equals one kelvin: "0.5C"
    // gives 0.5.
    if (!splitUnit(text, &value, &unit) || value < 0.0)
        return false;
    *kelvin = value;
    return true;
}

StatusOr<AlarmLimitsText> parseAlarmLimits(const QString &text)
{
    const auto fail = [](const QString &reason) { return Status::invalid(reason); };
    AlarmLimitsText parsed;
    QString items = text.trimmed();
    const int colon = items.indexOf(QLatin1Char(':'));
    // Only the first colon splits off the serial; any later colon stays in the items and fails
    // there as an unknown item or a bad value.
    if (colon >= 0) {
        parsed.serial = items.left(colon).trimmed();
        items = items.mid(colon + 1);
        if (parsed.serial.isEmpty())
            return fail(QStringLiteral("the serial number before \":\" in \"%1\" is empty").arg(text));
        // A serial may not hold characters that would confuse the item syntax: commas, equals
        // signs, spaces or unprintable characters.
        for (const QChar c : qAsConst(parsed.serial)) {
            if (c == QLatin1Char(',') || c == QLatin1Char('=') || c.isSpace() || !c.isPrint())
                return fail(QStringLiteral("\"%1\" is no serial number").arg(parsed.serial));
        }
    }
    if (items.trimmed().isEmpty())
        return fail(QStringLiteral("no alarm limits in \"%1\"").arg(text));

    QSet<QString> seen;
    AlarmLimits &limits = parsed.limits;
    // Every item must hold something, so "high=280," with its trailing comma fails as an empty
    // item.
    for (const QString &rawItem : items.split(QLatin1Char(','))) {
        const QString item = rawItem.trimmed();
        const int equals = item.indexOf(QLatin1Char('='));
        const QString key = (equals < 0 ? item : item.left(equals)).trimmed();
        const QString value = equals < 0 ? QString() : item.mid(equals + 1).trimmed();
        if (item.isEmpty())
            return fail(QStringLiteral("an empty item in \"%1\"").arg(text));
        // Keys are compared after trimming and are case-sensitive, so "high=280, high=290" fails
        // as given twice.
        if (seen.contains(key))
            return fail(QStringLiteral("\"%1\" is given twice in \"%2\"").arg(key, text));
        seen.insert(key);
        const bool flag = key == QLatin1String("stale") || key == QLatin1String("disconnected");
        // "stale=1" fails, since a flag takes no value.
        if (flag && equals >= 0)
            return fail(QStringLiteral("\"%1\" takes no value").arg(item));
        // A bare valued key such as "high" fails here, while "high=" with an empty value reaches
        // its parser and fails there.
        if (!flag && equals < 0 &&
            (key == QLatin1String("high") || key == QLatin1String("low") || key == QLatin1String("delay") ||
             key == QLatin1String("hysteresis")))
            return fail(QStringLiteral("\"%1\" needs a value: %1=...").arg(key));

        if (key == QLatin1String("high") || key == QLatin1String("low")) {
            double kelvin = 0.0;
            bool celsius = false;
            // "high=8C" stores 281.15 K and records "high=8C is 281.150 K" for the caller to
            // state.
            if (!parseTemperatureText(value, &kelvin, &celsius))
                return fail(QStringLiteral("\"%1\" is no temperature: kelvin, or degrees Celsius with a C suffix "
                                           "(%2=8C), not below absolute zero")
                                .arg(item, key));
            (key == QLatin1String("high") ? limits.high : limits.low) = kelvin;
            if (celsius)
                parsed.conversions << QStringLiteral("%1 is %2").arg(item, kelvinText(kelvin));
        } else if (key == QLatin1String("delay")) {
            bool ok = false;
            // A delay is a plain number of seconds with no unit letter, so "10s" fails.
            limits.delaySeconds = value.toDouble(&ok);
            if (!ok || !std::isfinite(limits.delaySeconds) || limits.delaySeconds < 0.0)
                return fail(QStringLiteral("\"%1\" is no delay: seconds, 0 or more").arg(item));
        } else if (key == QLatin1String("hysteresis")) {
            if (!parseTemperatureDifference(value, &limits.hysteresis))
                return fail(QStringLiteral("\"%1\" is no hysteresis: kelvin, 0 or more").arg(item));
        } else if (key == QLatin1String("stale")) {
            limits.stale = true;
        } else if (key == QLatin1String("disconnected")) {
            limits.disconnected = true;
        } else {
            // An empty key such as "=5" also lands here.
            return fail(QStringLiteral("unknown item \"%1\" (known: high=, low=, delay=, hysteresis=, stale, "
                                       "disconnected)")
                            .arg(item));
        }
    }
    // Equal limits are rejected as well: low must be strictly below high.
    if (limits.high && limits.low && !(*limits.low < *limits.high))
        return fail(QStringLiteral("the low limit (%1) is not below the high limit (%2)")
                        .arg(kelvinText(*limits.low), kelvinText(*limits.high)));
    // Items giving only a delay or a hysteresis watch nothing and fail.
    if (!limits.watchesAnything())
        return fail(QStringLiteral("no alarm in \"%1\": give high=, low=, stale or disconnected").arg(text));
    return parsed;
}
