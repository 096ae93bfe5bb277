/*
 * Renders a RecordSummary in two forms. json() puts every field into one object and adds the
 * optional keys only when they apply. text() builds one line that names only the counts and alarm
 * kinds that are not zero. Both only read the summary's fields, so either may be called any number
 * of times.
 */
#include "record-summary.h"

#include "mqtt-publisher.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

QJsonObject RecordSummary::json() const
{
    QJsonObject object{{QStringLiteral("file"), file},
                       {QStringLiteral("readings"), readings},
                       {QStringLiteral("connected"), lostAt.isNull()}};
    // "total" needs before to be known, which covers a file that held 0 readings: before 200 and
    // readings 80 give a total of 280.
    if (before >= 0)
        object.insert(QStringLiteral("total"), before + readings);
    if (publishing)
        object.insert(QStringLiteral("published"), published);
    // The counts become top-level keys in their vector's order, and QJsonObject::insert replaces
    // an earlier key of the same name.
    for (const auto &count : counts)
        object.insert(count.first, count.second);
    if (!lostAt.isNull())
        object.insert(QStringLiteral("lostAt"), isoTimestamp(lostAt));
    if (watchingAlarms) {
        QJsonObject kinds;
        for (const AlarmTally &tally : alarms) {
            // Seconds are rounded to thousandths: 62.51249 gives 62.512. Every tally appears, even
            // one whose count is 0.
            kinds.insert(tally.kind, QJsonObject{{QStringLiteral("count"), tally.count},
                                                 {QStringLiteral("seconds"), std::round(tally.seconds * 1000) / 1000},
                                                 {QStringLiteral("raised"), tally.raised}});
        }
        object.insert(QStringLiteral("alarms"), kinds);
    }
    return object;
}

QString RecordSummary::text() const
{
    QString text = QStringLiteral("%1 readings in %2").arg(readings).arg(file);
    // The test is > 0 here but >= 0 in json(): a file new to this run gets no "appended" note in
    // the text line.
    if (before > 0)
        text += QStringLiteral(" (appended: %1 in the file)").arg(before + readings);
    if (publishing)
        text += QStringLiteral(", %1 published").arg(published);
    QStringList nonZero;
    for (const auto &count : counts) {
        if (count.second != 0)
            nonZero << QStringLiteral("%1 %2").arg(count.first).arg(count.second);
    }
    if (!nonZero.isEmpty())
        text += QStringLiteral("; ") + nonZero.join(QStringLiteral(", "));
    QStringList raised;
    for (const AlarmTally &tally : alarms) {
        if (tally.count > 0)
            raised << QStringLiteral("%1 %2 (%3 s%4)")
                          .arg(tally.kind)
                          .arg(tally.count)
                          .arg(QString::number(tally.seconds, 'f', 1),
                               tally.raised ? QStringLiteral(", raised at the end") : QString());
    }
    if (!raised.isEmpty())
        text += QStringLiteral("; alarms ") + raised.join(QStringLiteral(", "));
    // The C locale and a fixed pattern keep the time stamp the same whatever the system's language
    // is; json() uses isoTimestamp instead.
    if (!lostAt.isNull())
        text += QStringLiteral("; not connected at the end (lost at %1)")
                    .arg(QLocale::c().toString(lostAt, QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    return text;
}
