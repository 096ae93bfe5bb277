// Port locks: a pseudo-terminal of the test's own, locked by QSerialPort as any port is, shows where Qt puts its lock
// file and that the program names the holder from it.
#include "device-serial.h"
#include "port-lock.h"
#include "ptyinstrument.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSerialPort>
#include <QTest>

class TestPortLock : public QObject
{
    Q_OBJECT

private slots:
    void lockIsWhereTheRuleSays_data();
    void lockIsWhereTheRuleSays();
};

void TestPortLock::lockIsWhereTheRuleSays_data()
{
    QTest::addColumn<bool>("bareName");
    QTest::newRow("opened by its path") << false;
    QTest::newRow("opened by its name in /dev") << true;
}

// Qt keeps its list of lock folders to itself: should it lock elsewhere, a held port would be reported as a
// permission problem again, and this fails.
void TestPortLock::lockIsWhereTheRuleSays()
{
    QFETCH(bool, bareName);
    PtyInstrument instrument;
    QVERIFY(instrument.isOpen());
    const QString device = instrument.portName();
    QVERIFY(device.startsWith(QLatin1String("/dev/")));
    const QString expected = serialPortLockPath(device);
    QVERIFY2(!expected.isEmpty(), "no lock folder of the rule can be written");
    QVERIFY(!QFileInfo::exists(expected));
    QVERIFY(!serialPortLockHolder(device).isValid());

    QSerialPort port(bareName ? device.mid(5) : device);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    QVERIFY2(QFileInfo::exists(expected), qPrintable(expected));
    // The first folder that can be written, not just any of them.
    for (const QString &folder : serialPortLockFolders()) {
        const QString other = folder + QLatin1Char('/') + serialPortLockFileName(device);
        if (QFileInfo(other).canonicalFilePath() != QFileInfo(expected).canonicalFilePath())
            QVERIFY2(!QFileInfo::exists(other), qPrintable(other));
    }
    const PortLockHolder holder = serialPortLockHolder(device);
    QCOMPARE(holder.pid, QCoreApplication::applicationPid());
    QCOMPARE(holder.program, QCoreApplication::applicationName());

    Device link;
    QVERIFY(!link.openPort(device));
    QCOMPARE(link.errorString(), QStringLiteral("it is in use by another program (%1, process %2)")
                                     .arg(QCoreApplication::applicationName())
                                     .arg(QCoreApplication::applicationPid()));

    port.close();
    QVERIFY(!QFileInfo::exists(expected));
    QVERIFY(!serialPortLockHolder(device).isValid());
}

QTEST_MAIN(TestPortLock)
#include "tst_port_lock.moc"
