// The live alarm watch as the tool and the window feed it: readings with their session's seconds, silences, lost
// and returning ports and acknowledgements become the alarm log's entries (with the reading at each event), the
// state that stands for the instrument and the time spent in each alarm; all timed by the session's monotonic
// clock, whatever the wall clock does.
#include "live-alarm-watch.h"

#include <QSignalSpy>
#include <QtTest>

#include <cmath>

namespace {

// The wall clock of the steps: seconds after this, unless a step gives its own.
const qint64 wallBase =
    QDateTime::fromString(QStringLiteral("2026-12-13T17:00:00.000+01:00"), Qt::ISODateWithMs).toMSecsSinceEpoch();

QString number(double value)
{
    return std::isnan(value) ? QStringLiteral("-") : QString::number(value, 'g', 10);
}

QString wallSeconds(const QDateTime &time)
{
    return time.isNull() ? QStringLiteral("-") : number((time.toMSecsSinceEpoch() - wallBase) / 1000.0);
}

QString entryText(const AlarmLogEntry &entry)
{
    QString text = QStringLiteral("%1 %2 %3: value %4, start %5, %6 s")
                       .arg(wallSeconds(entry.time), alarmEventName(entry.event), alarmKindName(entry.kind),
                            number(entry.value), wallSeconds(entry.start), number(entry.durationSeconds));
    if (entry.kind == AlarmKind::High || entry.kind == AlarmKind::Low)
        text += QStringLiteral(", limit %1, first %2, extreme %3")
                    .arg(number(entry.limit), number(entry.first), number(entry.extreme));
    if (entry.event == AlarmEventType::Cleared)
        text += QStringLiteral(", end %1").arg(wallSeconds(entry.end));
    if (entry.event == AlarmEventType::Acknowledged)
        text += QStringLiteral(" by %1 (%2)").arg(entry.person, entry.comment);
    return text;
}

QString stateText(const AlarmState &state)
{
    return QStringLiteral("%1 since %2, value %3, limit %4")
        .arg(state.name(), wallSeconds(state.since), number(state.value), number(state.limit));
}

QString tallyText(AlarmKind kind, const LiveAlarmWatch::Tally &tally)
{
    return QStringLiteral("%1 %2 %3 s%4")
        .arg(alarmKindName(kind))
        .arg(tally.count)
        .arg(number(tally.seconds), tally.raised ? QStringLiteral(" raised") : QString());
}

} // namespace

class TestLiveAlarmWatch : public QObject
{
    Q_OBJECT

private slots:
    void feedsLikeTheFrontEnds_data();
    void feedsLikeTheFrontEnds();
    void linkChangesReadTheSessionsClock();
    void stateComesBeforeItsEvents();
};

void TestLiveAlarmWatch::feedsLikeTheFrontEnds_data()
{
    QTest::addColumn<QString>("limits");
    // "t=kelvin" a reading at t seconds (and wall-clock seconds t, or w with "t=kelvin@w"); "t=silent", "t=lost",
    // "t=back"; "t=ack:high" acknowledges the high alarm.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("states");
    // Of every kind at the end; the time spent up to the last step.
    QTest::addColumn<QStringList>("tallies");

    QTest::newRow("a limit after its delay, cleared by its hysteresis")
        << "high=300,delay=2,hysteresis=1" << QStringList{"0=299", "1=301", "2=302", "3=301.5", "4=299.5", "5=298.9"}
        << QStringList{"3 raised high: value 301.5, start 1, 2 s, limit 300, first 301, extreme 302",
                       "5 cleared high: value 298.9, start 1, 4 s, limit 300, first 301, extreme 302, end 5"}
        << QStringList{"high since 1, value 301.5, limit 300", "normal since 5, value 298.9, limit -"}
        << QStringList{"high 1 4 s", "low 0 0 s", "stale 0 0 s", "disconnected 0 0 s"};
    QTest::newRow("a silence, ended by a reading beyond the limit")
        << "high=300,stale" << QStringList{"0=299", "5=silent", "9=301", "10=299"}
        << QStringList{"5 raised stale: value 299, start 5, 0 s", "9 cleared stale: value 301, start 5, 4 s, end 9",
                       "9 raised high: value 301, start 9, 0 s, limit 300, first 301, extreme 301",
                       "10 cleared high: value 299, start 9, 1 s, limit 300, first 301, extreme 301, end 10"}
        << QStringList{"stale since 5, value 299, limit -", "normal since 9, value 301, limit -",
                       "high since 9, value 301, limit 300", "normal since 10, value 299, limit -"}
        << QStringList{"high 1 1 s", "low 0 0 s", "stale 1 4 s", "disconnected 0 0 s"};
    QTest::newRow("silent, then lost, then back")
        << "stale,disconnected" << QStringList{"0=290", "3=silent", "4=lost", "10=back", "11=290.5"}
        << QStringList{"3 raised stale: value 290, start 3, 0 s", "4 cleared stale: value 290, start 3, 1 s, end 4",
                       "4 raised disconnected: value 290, start 4, 0 s",
                       "10 cleared disconnected: value 290, start 4, 6 s, end 10"}
        << QStringList{"stale since 3, value 290, limit -", "disconnected since 4, value 290, limit -",
                       "normal since 10, value 290, limit -"}
        << QStringList{"high 0 0 s", "low 0 0 s", "stale 1 1 s", "disconnected 1 6 s"};
    QTest::newRow("a limit's alarm outlasts a loss, which stands for it meanwhile")
        << "low=280,stale" << QStringList{"1=279", "2=lost", "6=back", "7=278", "8=281"}
        << QStringList{"1 raised low: value 279, start 1, 0 s, limit 280, first 279, extreme 279",
                       "2 raised stale: value 279, start 2, 0 s", "6 cleared stale: value 279, start 2, 4 s, end 6",
                       "8 cleared low: value 281, start 1, 7 s, limit 280, first 279, extreme 278, end 8"}
        << QStringList{"low since 1, value 279, limit 280", "stale since 2, value 279, limit -",
                       "low since 1, value 279, limit 280", "normal since 8, value 281, limit -"}
        << QStringList{"high 0 0 s", "low 1 7 s", "stale 1 4 s", "disconnected 0 0 s"};
    QTest::newRow("acknowledged while it lasts")
        << "high=300" << QStringList{"1=301", "3=ack:high", "4=302", "5=ack:low"}
        << QStringList{"1 raised high: value 301, start 1, 0 s, limit 300, first 301, extreme 301",
                       "3 acknowledged high: value 301, start 1, 2 s, limit 300, first 301, extreme 301 by anna "
                       "(door shut)"}
        << QStringList{"high since 1, value 301, limit 300"}
        << QStringList{"high 1 4 s raised", "low 0 0 s", "stale 0 0 s", "disconnected 0 0 s"};
    // The wall clock goes back an hour at 30 s (a repeated autumn hour): the session's seconds decide.
    QTest::newRow("the wall clock goes back")
        << "high=300,delay=60" << QStringList{"0=301@3600", "30=302@30", "60=301@60", "90=299@90"}
        << QStringList{"60 raised high: value 301, start 3600, 60 s, limit 300, first 301, extreme 302",
                       "90 cleared high: value 299, start 3600, 90 s, limit 300, first 301, extreme 302, end 90"}
        << QStringList{"high since 3600, value 301, limit 300", "normal since 90, value 299, limit -"}
        << QStringList{"high 1 90 s", "low 0 0 s", "stale 0 0 s", "disconnected 0 0 s"};
}

void TestLiveAlarmWatch::feedsLikeTheFrontEnds()
{
    QFETCH(QString, limits);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, states);
    QFETCH(QStringList, tallies);

    AlarmLimitsText parsed;
    QString error;
    QVERIFY2(parseAlarmLimits(limits, &parsed, &error), qPrintable(error));
    // The clock stands still at 0 for the test's own timing; every step brings its seconds.
    QElapsedTimer clock;
    clock.start();
    LiveAlarmWatch watch(parsed.limits, &clock);
    watch.setInstrument(QStringLiteral("SIM00001"), QStringLiteral("/dev/pts/9"));
    QStringList seen;
    QStringList seenStates;
    connect(&watch, &LiveAlarmWatch::alarmEvent, this, [&](const AlarmLogEntry &entry) {
        QCOMPARE(entry.serial, QStringLiteral("SIM00001"));
        QCOMPARE(entry.port, QStringLiteral("/dev/pts/9"));
        seen << entryText(entry);
    });
    connect(&watch, &LiveAlarmWatch::stateChanged, this, [&](const AlarmState &state) {
        QCOMPARE(state, watch.state());
        seenStates << stateText(state);
    });
    for (const QString &step : qAsConst(steps)) {
        const double seconds = step.section(QLatin1Char('='), 0, 0).toDouble();
        const QString what = step.section(QLatin1Char('='), 1).section(QLatin1Char('@'), 0, 0);
        const QString wall = step.section(QLatin1Char('@'), 1);
        const QDateTime stamp =
            QDateTime::fromMSecsSinceEpoch(wallBase + qint64((wall.isEmpty() ? seconds : wall.toDouble()) * 1000));
        if (what == QLatin1String("silent"))
            watch.setLinkState(LinkState::Stale, seconds, stamp);
        else if (what == QLatin1String("lost"))
            watch.setLinkState(LinkState::Disconnected, seconds, stamp);
        else if (what == QLatin1String("back"))
            watch.setLinkState(LinkState::Live, seconds, stamp);
        else if (what == QLatin1String("ack:high"))
            QVERIFY(watch.acknowledge(AlarmKind::High, QStringLiteral("anna"), QStringLiteral("door shut"), seconds,
                                      stamp));
        else if (what == QLatin1String("ack:low"))
            QVERIFY(!watch.acknowledge(AlarmKind::Low, QStringLiteral("anna"), QString(), seconds, stamp));
        else
            watch.takeReading(what.toDouble(), stamp, seconds);
    }
    QCOMPARE(seen, entries);
    QCOMPARE(seenStates, states);
    QStringList seenTallies;
    for (const AlarmKind kind : {AlarmKind::High, AlarmKind::Low, AlarmKind::Stale, AlarmKind::Disconnected}) {
        LiveAlarmWatch::Tally tally = watch.tally(kind);
        // One still raised counts up to now: here, up to the last step.
        if (tally.raised)
            tally.seconds += steps.last().section(QLatin1Char('='), 0, 0).toDouble() - watch.now();
        seenTallies << tallyText(kind, tally);
    }
    QCOMPARE(seenTallies, tallies);
    QCOMPARE(watch.isAcknowledged(AlarmKind::High), steps.contains(QStringLiteral("3=ack:high")));
}

// The changes the front ends time by calling setSilent(), setLost() and setBack() read the session's clock, not
// one of the watch's own: a clock that has run for a while puts them at its seconds.
void TestLiveAlarmWatch::linkChangesReadTheSessionsClock()
{
    AlarmLimits limits;
    limits.stale = true;
    limits.disconnected = true;
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(300);
    LiveAlarmWatch watch(limits, &clock);
    QVector<AlarmLogEntry> entries;
    connect(&watch, &LiveAlarmWatch::alarmEvent, this, [&](const AlarmLogEntry &entry) { entries << entry; });
    watch.takeReading(250.0);
    const double before = clock.elapsed() / 1000.0;
    const QDateTime wallBefore = QDateTime::currentDateTime();
    watch.setSilent();
    QTest::qWait(200);
    watch.setLost();
    QTest::qWait(200);
    watch.setBack();
    const double after = clock.elapsed() / 1000.0;
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries.at(0).kind, AlarmKind::Stale);
    QVERIFY(entries.at(0).start >= wallBefore);
    QCOMPARE(entries.at(1).event, AlarmEventType::Cleared);
    QCOMPARE(entries.at(3).event, AlarmEventType::Cleared);
    QCOMPARE(entries.at(3).kind, AlarmKind::Disconnected);
    QCOMPARE(entries.at(3).value, 250.0);
    // Silent and lost together lasted from the first change to the last, on the clock that had run 0.3 s before.
    const double lasted = entries.at(1).durationSeconds + entries.at(3).durationSeconds;
    QVERIFY2(lasted >= 0.4 - 0.002 && lasted <= after - before, qPrintable(QString::number(lasted)));
    QVERIFY(watch.tally(AlarmKind::Stale).seconds > 0.0);
    QCOMPARE(watch.state().kind, std::optional<AlarmKind>());
}

// What shows the state hears of a change before the events that made it are logged or handed on (which may wait
// for the disk), and both see the new state; a reading that clears one alarm and raises another tells the state
// once, with both events after it.
void TestLiveAlarmWatch::stateComesBeforeItsEvents()
{
    AlarmLimitsText parsed;
    QString error;
    QVERIFY2(parseAlarmLimits(QStringLiteral("high=300,low=280"), &parsed, &error), qPrintable(error));
    LiveAlarmWatch watch(parsed.limits);
    QStringList heard;
    connect(&watch, &LiveAlarmWatch::alarmEvent, this, [&](const AlarmLogEntry &entry) {
        heard << QStringLiteral("%1 %2, state %3")
                     .arg(alarmEventName(entry.event), alarmKindName(entry.kind), watch.state().name());
    });
    connect(&watch, &LiveAlarmWatch::stateChanged, this,
            [&](const AlarmState &state) { heard << QStringLiteral("state %1").arg(state.name()); });
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(wallBase);
    watch.takeReading(301.0, stamp, 1.0);
    watch.takeReading(279.0, stamp.addSecs(1), 2.0);
    watch.takeReading(290.0, stamp.addSecs(2), 3.0);
    QCOMPARE(heard, (QStringList{"state high", "raised high, state high", "state low", "cleared high, state low",
                                 "raised low, state low", "state normal", "cleared low, state normal"}));
}

QTEST_GUILESS_MAIN(TestLiveAlarmWatch)
#include "tst_live_alarm_watch.moc"
