/*
 * Checks three functions from version-compare.h with Qt's data-driven tests: compareVersions and
 * upgradeQuestion on pairs of device and image versions, and progressPercent on a position and a
 * total. Each _data slot declares typed columns and adds named rows. QtTest then runs the matching
 * slot once per row, where QFETCH reads each column by the same name and type, so the columns and
 * the order of the values streamed into a row must agree.
 */
#include "version-compare.h"

#include <QtTest>

#include <limits>

class TestVersionCompare : public QObject
{
    Q_OBJECT

private slots:
    void question_data();
    void question();
    void progress_data();
    void progress();
};

// The rows expect dot-separated parts compared as numbers, with a missing, empty, non-numeric or
// out-of-int part counting as 0. They also expect "Upgrade" wording whenever the order is not
// positive, equal versions included.
void TestVersionCompare::question_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("question");

    QTest::newRow("older device") << "1.4.2"
                                  << "1.5" << -1 << "Upgrade firmware from version 1.4.2 to version 1.5?";
    QTest::newRow("newer device") << "1.5"
                                  << "1.4.2" << 1 << "Downgrade firmware from version 1.5 to version 1.4.2?";
    QTest::newRow("missing part counts as 0") << "1.4"
                                              << "1.4.0" << 0 << "Upgrade firmware from version 1.4 to version 1.4.0?";
    QTest::newRow("numeric, not text order") << "1.10"
                                             << "1.9" << 1 << "Downgrade firmware from version 1.10 to version 1.9?";
    QTest::newRow("non-numeric part counts as 0")
        << "1.2"
        << "1.2a" << 1 << "Downgrade firmware from version 1.2 to version 1.2a?";
    QTest::newRow("empty device version") << ""
                                          << "1.0" << -1 << "Upgrade firmware from version  to version 1.0?";
    QTest::newRow("empty versions") << ""
                                    << "" << 0 << "Upgrade firmware from version  to version ?";
    QTest::newRow("empty part kept") << "1..5"
                                     << "1.0.4" << 1 << "Downgrade firmware from version 1..5 to version 1.0.4?";
    QTest::newRow("longer device version") << "1.4.0.1"
                                           << "1.4" << 1 << "Downgrade firmware from version 1.4.0.1 to version 1.4?";
    // The second part overflows int, so it counts as 0 and compares below the image's 1.
    QTest::newRow("number beyond int counts as 0")
        << "1.99999999999"
        << "1.1" << -1 << "Upgrade firmware from version 1.99999999999 to version 1.1?";
    QTest::newRow("leading zeros") << "1.05"
                                   << "1.5" << 0 << "Upgrade firmware from version 1.05 to version 1.5?";
}

void TestVersionCompare::question()
{
    QFETCH(QString, device);
    QFETCH(QString, image);
    QFETCH(int, order);
    QFETCH(QString, question);

    const int result = compareVersions(device, image);
    // Folds any negative, zero or positive result to -1, 0 or 1, so only the sign of
    // compareVersions is checked.
    QCOMPARE((result > 0) - (result < 0), order);
    QCOMPARE(upgradeQuestion(device, image), question);
}

// The rows expect (state + 1) * 100 / stateMax, truncated and clamped to 0..100, with no int
// overflow: 0 of 50 gives 1 * 100 / 50 = 2, and 21474836 of maxInt gives 2147483700 / 2147483647,
// just over 1. A zero total gives 100, and a negative state or total gives 0.
void TestVersionCompare::progress_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("stateMax");
    QTest::addColumn<int>("percent");

    const int maxInt = std::numeric_limits<int>::max();
    QTest::newRow("first byte of 50") << 0 << 50 << 2;
    QTest::newRow("last byte of 50") << 49 << 50 << 100;
    QTest::newRow("overshoot") << 120 << 100 << 100;
    QTest::newRow("truncates") << 0 << 1000 << 0;
    QTest::newRow("half") << 499 << 1000 << 50;
    QTest::newRow("empty transfer") << 0 << 0 << 100;
    QTest::newRow("huge state") << maxInt << 1000 << 100;
    QTest::newRow("huge state and total") << maxInt - 1 << maxInt << 100;
    QTest::newRow("huge total") << 21474836 << maxInt << 1;
    QTest::newRow("negative total") << 10 << -100 << 0;
    QTest::newRow("negative state") << -1000 << 100 << 0;
}

void TestVersionCompare::progress()
{
    QFETCH(int, state);
    QFETCH(int, stateMax);
    QFETCH(int, percent);

    QCOMPARE(progressPercent(state, stateMax), percent);
}

QTEST_GUILESS_MAIN(TestVersionCompare)
#include "tst_version_compare.moc"
