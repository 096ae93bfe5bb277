// The gap rule: a reading more than three median intervals of the recent readings after the one before follows
// a gap; a clock that goes back starts afresh; a burst tells no pace. The stale rule beside it: silence for
// five median intervals, at least five seconds.
#include "reading-gaps.h"
#include "stale-watch.h"

#include <QSignalSpy>
#include <QtTest>

class TestReadingGaps : public QObject
{
    Q_OBJECT

private slots:
    void gaps_data();
    void gaps();
    void medianFollowsTheRecentPace();
    void staleTimeout_data();
    void staleTimeout();
    void staleWatchTellsSilenceAndReturn();
};

void TestReadingGaps::gaps_data()
{
    QTest::addColumn<QVector<double>>("times");
    QTest::addColumn<QVector<int>>("gapsBefore");

    QTest::newRow("steady") << QVector<double>{0, 1, 2, 3, 4, 5} << QVector<int>{};
    QTest::newRow("jitter within three intervals") << QVector<double>{0, 1, 2, 5, 6, 7} << QVector<int>{};
    QTest::newRow("48 s unplugged") << QVector<double>{0, 1, 2, 3, 51, 52, 53} << QVector<int>{4};
    QTest::newRow("just over three intervals") << QVector<double>{0, 0.1, 0.2, 0.3, 0.6001} << QVector<int>{4};
    QTest::newRow("first interval cannot be judged") << QVector<double>{0, 48, 49, 50} << QVector<int>{};
    QTest::newRow("recording started again") << QVector<double>{10, 11, 12, 0, 1, 2} << QVector<int>{3};
    QTest::newRow("restart then a gap") << QVector<double>{10, 11, 0, 1, 2, 30} << QVector<int>{2, 5};
    QTest::newRow("burst tells no pace") << QVector<double>{5, 5, 5, 5, 9} << QVector<int>{};
    QTest::newRow("damaged time") << QVector<double>{0, 1, 2, qQNaN(), 3, 4} << QVector<int>{};
}

void TestReadingGaps::gaps()
{
    QFETCH(QVector<double>, times);
    QFETCH(QVector<int>, gapsBefore);

    GapRule rule;
    QVector<int> found;
    for (int i = 0; i < times.size(); ++i) {
        if (rule.takeReading(times.at(i)))
            found.append(i);
    }
    QCOMPARE(found, gapsBefore);
}

void TestReadingGaps::medianFollowsTheRecentPace()
{
    GapRule rule;
    double t = 0;
    QVERIFY(!rule.takeReading(t));
    for (int i = 0; i < GapRule::recentIntervals; ++i)
        QVERIFY(!rule.takeReading(t += 0.1));
    QCOMPARE(rule.medianInterval(), 0.1);
    // A ten times slower output period: the first slower readings are gaps until they are the pace.
    int gaps = 0;
    for (int i = 0; i < GapRule::recentIntervals; ++i)
        gaps += rule.takeReading(t += 1.0);
    QCOMPARE(gaps, GapRule::recentIntervals / 2 + 1);
    QCOMPARE(rule.medianInterval(), 1.0);
    rule.restart();
    QCOMPARE(rule.medianInterval(), 0.0);
    QVERIFY(!rule.takeReading(t + 100));
}

void TestReadingGaps::staleTimeout_data()
{
    QTest::addColumn<double>("median");
    QTest::addColumn<int>("timeout");

    QTest::newRow("no pace yet") << 0.0 << 5000;
    QTest::newRow("fastest output") << 0.1 << 5000;
    QTest::newRow("slowest output") << 1.0 << 5000;
    QTest::newRow("slower than any output period") << 1.5 << 7500;
    QTest::newRow("damaged") << qQNaN() << 5000;
    QTest::newRow("beyond an int") << 1e12 << std::numeric_limits<int>::max();
}

void TestReadingGaps::staleTimeout()
{
    QFETCH(double, median);
    QFETCH(int, timeout);
    QCOMPARE(StaleWatch::timeoutFor(median), timeout);
}

void TestReadingGaps::staleWatchTellsSilenceAndReturn()
{
    StaleWatch watch;
    QSignalSpy changes(&watch, &StaleWatch::staleChanged);
    QCOMPARE(watch.silence(), qint64(-1));
    QCOMPARE(watch.timeout(), StaleWatch::minimumTimeoutMs);

    watch.setFixedTimeout(1000);
    watch.start();
    // Readings in time keep it fresh.
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(50);
        watch.takeReading();
    }
    QVERIFY(changes.isEmpty());
    QVERIFY(!watch.isStale());

    QTRY_COMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).toBool(), true);
    QVERIFY(watch.isStale());
    QVERIFY(watch.silence() >= 1000);
    // Told once per silence.
    QTest::qWait(1200);
    QCOMPARE(changes.size(), 1);

    watch.takeReading();
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes.at(1).at(0).toBool(), false);
    QVERIFY(watch.silence() < 1000);

    // Stopping ends the watch without a word; start() begins afresh.
    watch.stop();
    QTest::qWait(1200);
    QCOMPARE(changes.size(), 2);
    QVERIFY(!watch.isStale());
    watch.start();
    QTRY_COMPARE(changes.size(), 3);

    // Back to the rule: readings 20 ms apart make a pace far below the minimum.
    watch.setFixedTimeout(0);
    for (int i = 0; i < 5; ++i) {
        watch.takeReading();
        QTest::qWait(20);
    }
    QCOMPARE(watch.timeout(), StaleWatch::minimumTimeoutMs);
    QVERIFY(!watch.isStale());
}

QTEST_MAIN(TestReadingGaps)
#include "tst_reading_gaps.moc"
