// Alarm limits: the text the tool takes them in, and what readings and link states raise and clear by them.
#include "alarm-evaluator.h"
#include "alarm-limits.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// NaN marks an absent limit in the table rows, a reading without a number, and an unused current
// time for duration().
constexpr double none = std::numeric_limits<double>::quiet_NaN();

// Ten significant digits print the tables' times and kelvins without float noise: 300.001 stays
// "300.001", 10.999 stays "10.999", and 301.0 prints as "301".
QString number(double value)
{
    return QString::number(value, 'g', 10);
}

// Builds the one line the event tables expect: a raise is timed by r.raised and a clear by r.end.
// High and low alarms add first and extreme values; link alarms add only their start; a clear also
// adds its duration.
QString eventText(const AlarmEvent &event)
{
    const AlarmRecord &r = event.record;
    const bool raised = event.type == AlarmEvent::Type::Raised;
    QString text = QStringLiteral("%1 %2 at %3")
                       .arg(raised ? QStringLiteral("raised") : QStringLiteral("cleared"), alarmKindName(r.kind))
                       .arg(number(raised ? r.raised : r.end));
    if (r.kind == AlarmKind::High || r.kind == AlarmKind::Low) {
        text += QStringLiteral(": start %1, first %2, extreme %3 at %4")
                    .arg(number(r.start), number(r.firstValue), number(r.extremeValue), number(r.extremeTime));
    } else {
        text += QStringLiteral(": start %1").arg(number(r.start));
    }
    if (!raised)
        text += QStringLiteral(", %1 s").arg(number(r.duration(none)));
    return text;
}

} // namespace

// Table tests of parseAlarmLimits' text and of AlarmEvaluator's raise and clear events, plus a
// check that wall-clock stamps ride along in records without deciding anything.
class TestAlarmLimits : public QObject
{
    Q_OBJECT

private slots:
    void parsesLimitText_data();
    void parsesLimitText();
    void raisesAndClears_data();
    void raisesAndClears();
    void stampsAreCarriedNotComputedWith();
};

// A good row lists every field the parse sets. A bad row keeps the defaults and gives only part of
// the error, which is matched with contains().
void TestAlarmLimits::parsesLimitText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<double>("high");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("delay");
    QTest::addColumn<double>("hysteresis");
    QTest::addColumn<bool>("stale");
    QTest::addColumn<bool>("disconnected");
    QTest::addColumn<QStringList>("conversions");
    // Empty when the text is good; otherwise a part of the error.
    QTest::addColumn<QString>("error");

    const QStringList noConversions;
    // Delay and hysteresis default to 0.0 and the flags to false when they are not given.
    QTest::newRow("high alone") << "high=281.15"
                                << "" << 281.15 << none << 0.0 << 0.0 << false << false << noConversions << "";
    QTest::newRow("everything in kelvin")
        << "high=281.15K,low=275.15,delay=600,hysteresis=0.5,stale,disconnected"
        << "" << 281.15 << 275.15 << 600.0 << 0.5 << true << true << noConversions << "";
    // Only converted temperatures are listed, as kelvin to three decimals: 8 + 273.15 = 281.15 and
    // −18.5 + 273.15 = 254.65. Hysteresis 1C is a difference, so it stays 1.0 and is not listed.
    QTest::newRow("Celsius converted once") << "high=8C,low=-18.5c,hysteresis=1C"
                                            << "" << 281.15 << 254.65 << 0.0 << 1.0 << false << false
                                            << QStringList{"high=8C is 281.150 K", "low=-18.5c is 254.650 K"} << "";
    // A serial before ":" scopes the limits; the text after it parses as an unscoped text would.
    QTest::newRow("for one serial number")
        << "SIM00001:low=2C,stale"
        << "SIM00001" << none << 275.15 << 0.0 << 0.0 << true << false << QStringList{"low=2C is 275.150 K"} << "";
    QTest::newRow("link states alone") << "disconnected,stale"
                                       << "" << none << none << 0.0 << 0.0 << true << true << noConversions << "";
    QTest::newRow("blanks around items") << " high = 300 , delay = 1.5 "
                                         << "" << 300.0 << none << 1.5 << 0.0 << false << false << noConversions << "";

    const auto bad = [&](const char *name, const char *text, const char *error) {
        QTest::newRow(name) << text << "" << none << none << 0.0 << 0.0 << false << false << noConversions << error;
    };
    bad("empty", "", "no alarm limits");
    bad("serial without limits", "SIM00001:", "no alarm limits");
    bad("empty serial", ":high=300", "serial number before \":\" in \":high=300\" is empty");
    bad("blank in serial", "SIM 1:high=300", "\"SIM 1\" is no serial number");
    bad("no number", "high=warm", "\"high=warm\" is no temperature");
    bad("below absolute zero", "low=-300C", "\"low=-300C\" is no temperature");
    bad("not finite", "high=inf", "\"high=inf\" is no temperature");
    bad("delay alone", "delay=5", "no alarm in \"delay=5\"");
    bad("given twice", "high=300,high=301", "\"high\" is given twice");
    bad("low above high", "low=300,high=290", "the low limit (300.000 K) is not below the high limit (290.000 K)");
    // Low must lie strictly below high: 8C is 281.15 K, equal to the high limit, so it is refused
    // as well.
    bad("low on high", "low=8C,high=281.15", "is not below the high limit");
    bad("unknown item", "high=300,alarm=1", "unknown item \"alarm=1\"");
    bad("flag with a value", "stale=1", "\"stale=1\" takes no value");
    bad("limit without a value", "high", "\"high\" needs a value");
    bad("empty item", "high=300,,low=200", "an empty item");
    bad("negative delay", "high=300,delay=-1", "\"delay=-1\" is no delay");
    bad("negative hysteresis", "high=300,hysteresis=-0.5", "\"hysteresis=-0.5\" is no hysteresis");
}

void TestAlarmLimits::parsesLimitText()
{
    QFETCH(QString, text);
    QFETCH(QString, serial);
    QFETCH(double, high);
    QFETCH(double, low);
    QFETCH(double, delay);
    QFETCH(double, hysteresis);
    QFETCH(bool, stale);
    QFETCH(bool, disconnected);
    QFETCH(QStringList, conversions);
    QFETCH(QString, error);

    AlarmLimitsText parsed;
    QString reason;
    const bool ok = parseAlarmLimits(text, &parsed, &reason);
    if (!error.isEmpty()) {
        // On a wrongly accepted text, the limits that were parsed are printed as the failure
        // message.
        QVERIFY2(!ok, qPrintable(parsed.limits.describe()));
        QVERIFY2(reason.contains(error), qPrintable(reason));
        return;
    }
    QVERIFY2(ok, qPrintable(reason));
    QCOMPARE(parsed.serial, serial);
    // Presence is checked against the NaN marker first, and values are compared only when present,
    // so NaN is never compared.
    QCOMPARE(bool(parsed.limits.high), !std::isnan(high));
    QCOMPARE(bool(parsed.limits.low), !std::isnan(low));
    if (parsed.limits.high)
        QCOMPARE(*parsed.limits.high, high);
    if (parsed.limits.low)
        QCOMPARE(*parsed.limits.low, low);
    QCOMPARE(parsed.limits.delaySeconds, delay);
    QCOMPARE(parsed.limits.hysteresis, hysteresis);
    QCOMPARE(parsed.limits.stale, stale);
    QCOMPARE(parsed.limits.disconnected, disconnected);
    QCOMPARE(parsed.conversions, conversions);
}

void TestAlarmLimits::raisesAndClears_data()
{
    QTest::addColumn<QString>("limits");
    // "t=kelvin" for a reading, "t=live", "t=stale" or "t=disconnected" for the link's state from then on.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("events");

    // Readings on a limit raise nothing; only a reading strictly beyond it does, as 300.001 shows
    // in the next row.
    QTest::newRow("touching the limit is no crossing")
        << "high=300,low=280" << QStringList{"0=299", "1=300", "2=300", "3=280", "4=290"} << QStringList();
    QTest::newRow("a thousandth beyond") << "high=300" << QStringList{"0=299", "1=300.001", "2=300"}
                                         << QStringList{
                                                "raised high at 1: start 1, first 300.001, extreme 300.001 at 1",
                                                "cleared high at 2: start 1, first 300.001, extreme 300.001 at 1, 1 s"};
    // The crossing starts at 1, and by 10.999 only 9.999 s of the 10 s delay have passed; 300 at
    // 11 is back on the limit, so nothing is raised.
    QTest::newRow("the delay swallows a short crossing")
        << "high=300,delay=10" << QStringList{"0=299", "1=301", "5=303", "10.999=301", "11=300"} << QStringList();
    // At 11 the crossing has lasted 11 − 1 = 10 s, meeting the delay, so the alarm is raised at
    // that reading. It keeps start 1 and the extreme 304 seen during the delay. Its duration of 12
    // − 1 = 11 s counts from the start, not from the raise.
    QTest::newRow("raised at the reading that ends the delay")
        << "high=300,delay=10" << QStringList{"0=299", "1=301", "6=304", "10.999=302", "11=301", "12=300"}
        << QStringList{"raised high at 11: start 1, first 301, extreme 304 at 6",
                       "cleared high at 12: start 1, first 301, extreme 304 at 6, 11 s"};
    // The raise at 11.001 requires 11.001 − 1.001 to count as the full 10 s delay; the clear at 12
    // then lasts 12 − 1.001 = 10.999 s.
    QTest::newRow("a delay of decimal times")
        << "high=300,delay=10" << QStringList{"1.001=301", "11.001=301", "12=299"}
        << QStringList{"raised high at 11.001: start 1.001, first 301, extreme 301 at 1.001",
                       "cleared high at 12: start 1.001, first 301, extreme 301 at 1.001, 10.999 s"};
    // The reading at 4 is inside the limit, which drops the crossing begun at 0. A new one starts
    // at 5 and reaches 5 s at 10, while 279.5 is still below 280.
    QTest::newRow("a dip back inside starts the delay again")
        << "low=280,delay=5" << QStringList{"0=279", "3=279", "4=281", "5=279", "9=278", "10=279.5", "11=281"}
        << QStringList{"raised low at 10: start 5, first 279, extreme 278 at 9",
                       "cleared low at 11: start 5, first 279, extreme 278 at 9, 6 s"};
    // Once raised, a high alarm clears only at or below high − hysteresis = 299: 299.5 and 299.001
    // keep it, 299 clears it, and 305 at 4 becomes the extreme.
    QTest::newRow("hysteresis holds the alarm to its edge")
        << "high=300,hysteresis=1" << QStringList{"1=301", "2=299.5", "3=299.001", "4=305", "5=299"}
        << QStringList{"raised high at 1: start 1, first 301, extreme 301 at 1",
                       "cleared high at 5: start 1, first 301, extreme 305 at 4, 4 s"};
    // A single reading clears one limit's alarm and raises the other's, clear listed first. With
    // no hysteresis, 280 touching the low limit clears the low alarm.
    QTest::newRow("from above high to below low in one reading")
        << "high=300,low=280" << QStringList{"1=301", "2=279", "3=280", "4=281"}
        << QStringList{"raised high at 1: start 1, first 301, extreme 301 at 1",
                       "cleared high at 2: start 1, first 301, extreme 301 at 1, 1 s",
                       "raised low at 2: start 2, first 279, extreme 279 at 2",
                       "cleared low at 3: start 2, first 279, extreme 279 at 2, 1 s"};
    // A reading without a number neither clears nor updates the extreme; the clear waits for 299
    // at 3.
    QTest::newRow("no number changes nothing")
        << "high=300" << QStringList{"1=301", "2=nan", "3=299"}
        << QStringList{"raised high at 1: start 1, first 301, extreme 301 at 1",
                       "cleared high at 3: start 1, first 301, extreme 301 at 1, 2 s"};
    // A link state does not clear a limit's alarm; the next reading does.
    QTest::newRow("a lost link keeps a limit's alarm")
        << "high=300" << QStringList{"1=301", "2=disconnected", "9=live", "10=299"}
        << QStringList{"raised high at 1: start 1, first 301, extreme 301 at 1",
                       "cleared high at 10: start 1, first 301, extreme 301 at 1, 9 s"};
    QTest::newRow("stale and back") << "stale" << QStringList{"0=300", "2=stale", "5=live"}
                                    << QStringList{"raised stale at 2: start 2", "cleared stale at 5: start 2, 3 s"};
    // With only stale watched, a disconnected link still counts as stale, so one alarm lasts from
    // 2 to 7.
    QTest::newRow("stale alone watched: a lost link stays stale")
        << "stale" << QStringList{"2=stale", "4=disconnected", "7=live"}
        << QStringList{"raised stale at 2: start 2", "cleared stale at 7: start 2, 5 s"};
    // With both watched, each change between stale and disconnected clears one alarm and raises
    // the other at the same second.
    QTest::newRow("stale turning into disconnected")
        << "stale,disconnected" << QStringList{"2=stale", "4=disconnected", "7=stale", "8=live"}
        << QStringList{"raised stale at 2: start 2",        "cleared stale at 4: start 2, 2 s",
                       "raised disconnected at 4: start 4", "cleared disconnected at 7: start 4, 3 s",
                       "raised stale at 7: start 7",        "cleared stale at 8: start 7, 1 s"};
    // With only disconnected watched, stale raises nothing, a repeated disconnected raises nothing
    // new, and stale after disconnected clears it.
    QTest::newRow("disconnected alone watched")
        << "disconnected" << QStringList{"2=stale", "4=disconnected", "6=disconnected", "7=stale", "8=live"}
        << QStringList{"raised disconnected at 4: start 4", "cleared disconnected at 7: start 4, 3 s"};
    // Without stale or disconnected in the text, link states raise nothing.
    QTest::newRow("link states not watched")
        << "high=300" << QStringList{"2=stale", "4=disconnected", "8=live"} << QStringList();
}

void TestAlarmLimits::raisesAndClears()
{
    QFETCH(QString, limits);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, events);

    AlarmLimitsText parsed;
    QString error;
    QVERIFY2(parseAlarmLimits(limits, &parsed, &error), qPrintable(error));
    AlarmEvaluator evaluator(parsed.limits);
    // The same steps with a reading's stamp given only when keepsStampOf() asks for it, and a wrong one otherwise:
    // its records must hold the same stamps.
    AlarmEvaluator sparing(parsed.limits);
    QStringList seen;
    for (const QString &step : qAsConst(steps)) {
        const double seconds = step.section(QLatin1Char('='), 0, 0).toDouble();
        // The offset of 1000000 ms keeps stamps apart from the monotonic seconds, so a record that
        // mixed one with the other would differ.
        const qint64 stamp = qint64(seconds * 1000) + 1000000;
        const QString what = step.section(QLatin1Char('='), 1);
        AlarmEvaluator::Events happened;
        AlarmEvaluator::Events spared;
        // Any other text is a reading, with "nan" read as a reading without a number.
        if (what == QLatin1String("live") || what == QLatin1String("stale") || what == QLatin1String("disconnected")) {
            const LinkState state = what == QLatin1String("live")    ? LinkState::Live
                                    : what == QLatin1String("stale") ? LinkState::Stale
                                                                     : LinkState::Disconnected;
            happened = evaluator.setLinkState(seconds, state, stamp);
            spared = sparing.setLinkState(seconds, state, stamp);
        } else {
            const double kelvin = what == QLatin1String("nan") ? none : what.toDouble();
            happened = evaluator.feed(seconds, kelvin, stamp);
            // keepsStampOf() is asked with the same kelvin before each feed; elsewhere −1 is
            // passed, and the comparisons below require that it never reaches a record.
            spared = sparing.feed(seconds, kelvin, sparing.keepsStampOf(kelvin) ? stamp : -1);
        }
        for (const AlarmEvent &event : happened)
            seen << eventText(event);
        // Both evaluators must give as many events at each step, with all four stamps equal in
        // every record.
        QCOMPARE(spared.size(), happened.size());
        for (int i = 0; i < happened.size(); ++i) {
            const AlarmRecord &kept = happened[i].record;
            const AlarmRecord &record = spared[i].record;
            QCOMPARE(record.startStamp, kept.startStamp);
            QCOMPARE(record.extremeStamp, kept.extremeStamp);
            QCOMPARE(record.raisedStamp, kept.raisedStamp);
            QCOMPARE(record.endStamp, kept.endStamp);
        }
    }
    // Events are compared in order across all steps, not per step.
    QCOMPARE(seen, events);
    // Raised once and cleared once: nothing is left raised when the steps end inside every limit.
    QVERIFY(evaluator.raisedAlarms().isEmpty());
}

// Stamps go back an hour while seconds run on. The alarm is raised at 160 because 160 − 100 = 60 s
// meets the delay. The start stamp stays 10 h, and the extreme stamp is that of 302 at 130.
void TestAlarmLimits::stampsAreCarriedNotComputedWith()
{
    AlarmLimits limits;
    limits.high = 300.0;
    limits.delaySeconds = 60.0;
    AlarmEvaluator evaluator(limits);
    // The wall clock goes back an hour in the middle (a repeated autumn hour): the monotonic seconds decide.
    const qint64 hour = 3600 * 1000;
    QVERIFY(evaluator.feed(100.0, 301.0, 10 * hour).isEmpty());
    QVERIFY(evaluator.feed(130.0, 302.0, 9 * hour + 30000).isEmpty());
    const AlarmEvaluator::Events raised = evaluator.feed(160.0, 301.5, 9 * hour + 60000);
    QCOMPARE(raised.size(), 1);
    QCOMPARE(raised[0].type, AlarmEvent::Type::Raised);
    QCOMPARE(raised[0].record.startStamp, 10 * hour);
    QCOMPARE(raised[0].record.raisedStamp, 9 * hour + 60000);
    QCOMPARE(raised[0].record.extremeStamp, 9 * hour + 30000);
    QCOMPARE(evaluator.raisedAlarms().size(), 1);
    // While raised, the duration runs to the time given: 190 − 100 = 90 s from the monotonic
    // start. The clear at 200 then fixes it at 200 − 100 = 100 s.
    QCOMPARE(evaluator.raisedAlarms().first().duration(190.0), 90.0);
    const AlarmEvaluator::Events cleared = evaluator.feed(200.0, 299.0, 9 * hour + 100000);
    QCOMPARE(cleared.size(), 1);
    QCOMPARE(cleared[0].record.duration(none), 100.0);
    QCOMPARE(cleared[0].record.endStamp, 9 * hour + 100000);
}

// The parser and evaluator need no GUI, so the test runs under QCoreApplication.
QTEST_GUILESS_MAIN(TestAlarmLimits)
#include "tst_alarm_limits.moc"
