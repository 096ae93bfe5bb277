/*
 * Turns a broker URL into an MqttUrl with one regular expression, then checks what the pattern
 * cannot express: a colon in the user, an empty user, the port's range, and wildcards or empty
 * levels in the prefix. *url is written only after every check passes, so a failed parse leaves it
 * as it was.
 */
#include "mqtt-url.h"

#include <QRegularExpression>

bool MqttUrl::parse(const QString &text, MqttUrl *url, QString *error)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(mqtts?)://(?:([^@/]*)@)?(\\[[^\\]/@]+\\]|[^:/@\\[\\]]+)(?::(\\d{1,5}))?(?:/(.*))?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        *error = QStringLiteral("%1 is no MQTT URL (mqtt://[user@]host[:port][/prefix] or mqtts://...)").arg(text);
        return false;
    }
    MqttUrl parsed;
    parsed.tls = match.captured(1) == QLatin1String("mqtts");
    parsed.user = match.captured(2);
    if (parsed.user.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("the MQTT password does not belong in the URL; set %1 instead")
                     .arg(QLatin1String(passwordVariable));
        return false;
    }
    if (match.capturedLength(2) == 0 && text.contains(QLatin1Char('@'))) {
        *error = QStringLiteral("the MQTT URL %1 names an empty user").arg(text);
        return false;
    }
    parsed.host = match.captured(3);
    if (parsed.host.startsWith(QLatin1Char('[')))
        parsed.host = parsed.host.mid(1, parsed.host.size() - 2);
    // Five digits allow up to 99999, which is why the range is checked after conversion; without a
    // port, TLS gets 8883 and plain 1883.
    parsed.port = parsed.tls ? 8883 : 1883;
    if (match.capturedLength(4) > 0) {
        parsed.port = match.captured(4).toInt();
        if (parsed.port < 1 || parsed.port > 65535) {
            *error = QStringLiteral("the MQTT port must be 1 to 65535, not %1").arg(match.captured(4));
            return false;
        }
    }
    // "lab//" becomes "lab"; a prefix that is empty or only slashes keeps the default "thermavik".
    QString prefix = match.captured(5);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!prefix.isEmpty())
        parsed.prefix = prefix;
    if (parsed.prefix.contains(QLatin1Char('+')) || parsed.prefix.contains(QLatin1Char('#')) ||
        parsed.prefix.contains(QStringLiteral("//"))) {
        *error = QStringLiteral("the MQTT topic prefix %1 holds a wildcard or an empty level").arg(parsed.prefix);
        return false;
    }
    *url = parsed;
    return true;
}
