// thermavik-cli's transfers end to end against real thermavik-sim processes: an upgrade counts only when the unit
// comes back with the image's version, a transfer whose command was lost stalls although readings go on, a slow
// one that keeps answering does not, and the tool names the firmware key its build trusts.
#include "cliprocess.h"
#include "firmware-pack.h"
#include "simulatorprocess.h"
#include "testbytes.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int runTimeoutMs = 60000;

QString testKeyFingerprint()
{
    return QString::fromLatin1(readFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.pk")).left(16));
}

} // namespace

class TestCliTransfers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void versionNamesTheTrustedKey();
    void upgradeEndsOnTheImagesVersionOnly_data();
    void upgradeEndsOnTheImagesVersionOnly();
    void lostWriteStallsWhileReadingsGoOn_data();
    void lostWriteStallsWhileReadingsGoOn();
    void slowTransferThatKeepsAnsweringSucceeds_data();
    void slowTransferThatKeepsAnsweringSucceeds();
    void timeOutBeyondATimersRangeWaitsItsLongest_data();
    void timeOutBeyondATimersRangeWaitsItsLongest();

private:
    QString path(const QString &name) const { return workDir->filePath(name); }
    // Starts the simulator at a fixed temperature with the given options; false after a failure.
    bool startUnit(const QStringList &options);
    // An image of version 1.6.2 for revision 1 with a blob of blobSize bytes, signed with the test key.
    QString writeImage(int blobSize);
    // A table of the given number of points.
    QString writeTable(int points);
    // The JSON result of the tool's run on the one port.
    static QJsonObject resultOf(const CliResult &result);

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SimulatorProcess> unit;
};

void TestCliTransfers::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    unit = std::make_unique<SimulatorProcess>();
}

void TestCliTransfers::cleanup()
{
    unit.reset();
    workDir.reset();
}

bool TestCliTransfers::startUnit(const QStringList &options)
{
    QString error;
    const QStringList fixed = {QStringLiteral("--time-constant"), QStringLiteral("0"), QStringLiteral("--noise"),
                               QStringLiteral("0")};
    if (unit->start(path(QStringLiteral("trace.txt")), fixed + options, &error))
        return true;
    qWarning() << "the simulator did not start:" << error;
    return false;
}

QString TestCliTransfers::writeImage(int blobSize)
{
    QString error;
    QByteArray blob;
    for (int i = 0; i < blobSize; ++i)
        blob.append(char(i * 13 + 5));
    const QString imagePath = path(QStringLiteral("upgrade.crp"));
    const QByteArray image =
        packFirmwareImage(QStringLiteral("1.6.2"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                          {FirmwareEntry{uuidBytes(uuid_compat_stm32g071kb_r1), blob}}, testFirmwareSecretKey(&error));
    if (image.isEmpty() || !writeFile(imagePath, image))
        qWarning() << "cannot write the image" << error;
    return imagePath;
}

QString TestCliTransfers::writeTable(int points)
{
    QByteArray table;
    for (int i = 0; i < points; ++i)
        table += QByteArray::number(4 + 5 * i) + ' ' + QByteArray::number(1.6 - 0.02 * i) + '\n';
    const QString tablePath = path(QStringLiteral("table.cal"));
    if (!writeFile(tablePath, table))
        qWarning() << "cannot write the table";
    return tablePath;
}

QJsonObject TestCliTransfers::resultOf(const CliResult &result)
{
    return result.lines().isEmpty() ? QJsonObject() : QJsonDocument::fromJson(result.lines().last()).object();
}

// A service technician matches images to builds by the key's fingerprint: the tool prints the one it trusts, the
// packer the one of a key file, in the same digits.
void TestCliTransfers::versionNamesTheTrustedKey()
{
    const CliResult version = runCli({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.lines(), (QList<QByteArray>{"thermavik-cli 1.8", "trusts firmware images signed with key " +
                                                                          testKeyFingerprint().toLatin1()}));

    QProcess fwpack;
    fwpack.start(QStringLiteral(THERMAVIK_FWPACK_PATH), {QStringLiteral("fingerprint"), QStringLiteral("--public"),
                                                         QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.pk")});
    QVERIFY(fwpack.waitForFinished(runTimeoutMs));
    QCOMPARE(fwpack.exitCode(), 0);
    QCOMPARE(fwpack.readAllStandardOutput(), "key fingerprint " + testKeyFingerprint().toLatin1() + '\n');
}

void TestCliTransfers::upgradeEndsOnTheImagesVersionOnly_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("versionAfter");

    QTest::newRow("the image's version, in four parts")
        << QStringList{"--version-after-upgrade", "1.6.2.0"} << QStringList() << QString() << "1.6.2.0";
    QTest::newRow("another version") << QStringList{"--version-after-upgrade", "1.6.3"} << QStringList()
                                     << "the instrument came back with version 1.6.3, not the image's version 1.6.2"
                                     << "1.6.3";
    QTest::newRow("the old version again")
        << QStringList() << QStringList()
        << "the instrument came back with version 1.5.0.0, not the image's version 1.6.2"
        << "1.5.0.0";
    QTest::newRow("never back after the boot command")
        << QStringList{"--fault", "stall-after-boot"} << QStringList{"--restart-timeout", "1.5"}
        << "the instrument did not identify itself within 1.5 s of the boot command" << QString();
}

// The firmware is written and booted in every row; only the unit's own report of the image's version is success.
void TestCliTransfers::upgradeEndsOnTheImagesVersionOnly()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    QFETCH(QString, versionAfter);

    QVERIFY(startUnit(simulator));
    const CliResult result = runCli(QStringList{QStringLiteral("upgrade"), writeImage(250), unit->portPath(),
                                                QStringLiteral("--yes"), QStringLiteral("--json")} +
                                        options,
                                    runTimeoutMs);
    QVERIFY(unit->received().contains(QStringLiteral("boot")));
    const QJsonObject outcome = resultOf(result);
    QCOMPARE(outcome.value(QStringLiteral("ok")).toBool(), error.isEmpty());
    QCOMPARE(result.exitCode, error.isEmpty() ? 0 : 1);
    QCOMPARE(outcome.value(QStringLiteral("error")).toString(), error);
    QCOMPARE(outcome.value(QStringLiteral("from")).toString(),
             versionAfter.isEmpty() ? QString() : QStringLiteral("1.5.0.0"));
    QCOMPARE(outcome.value(QStringLiteral("version")).toString(), versionAfter);
}

void TestCliTransfers::lostWriteStallsWhileReadingsGoOn_data()
{
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QString>("error");
    QTest::newRow("table upload") << false
                                  << "Calibration upload stopped at block 2 of 4: the instrument stopped answering.";
    QTest::newRow("firmware upgrade")
        << true << "The firmware upgrade stopped at block 2 of 3: the instrument stopped answering.";
}

// The instrument loses the second write and carries on: the application sends a reading every 50 ms all the while,
// none of them the answer the transfer waits for.
void TestCliTransfers::lostWriteStallsWhileReadingsGoOn()
{
    QFETCH(bool, upgrade);
    QFETCH(QString, error);
    QVERIFY(startUnit(
        {QStringLiteral("--period"), QStringLiteral("50"), QStringLiteral("--fault"), QStringLiteral("drop-write=2")}));
    const QStringList transfer =
        upgrade ? QStringList{QStringLiteral("upgrade"), writeImage(250), unit->portPath(), QStringLiteral("--yes")}
                : QStringList{QStringLiteral("upload-table"), unit->portPath(), writeTable(20)};
    const CliResult result =
        runCli(transfer + QStringList{QStringLiteral("--stall-timeout"), QStringLiteral("1")}, runTimeoutMs);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(error.toUtf8()), result.err.constData());
    // The transfer stopped at the lost write: nothing of it was sent after that.
    QStringList sentAfter;
    int readings = 0;
    QVERIFY(unit->afterDroppedWrite(&sentAfter, &readings));
    QCOMPARE(sentAfter, QStringList());
    // Readings went on while the tool waited for the answer: twenty at 50 ms in the second it waited, of which half
    // is ample margin for a loaded machine. The boot loader sends none.
    if (!upgrade)
        QVERIFY2(readings >= 10, qPrintable(QString::number(readings)));
}

void TestCliTransfers::slowTransferThatKeepsAnsweringSucceeds_data()
{
    QTest::addColumn<bool>("upgrade");
    QTest::newRow("table upload") << false;
    QTest::newRow("firmware upgrade") << true;
}

// At 4800 baud a table block takes a quarter of a second on the wire and a firmware block half a second: every
// answer comes well within the stall time-out, the whole transfer takes longer than it.
void TestCliTransfers::slowTransferThatKeepsAnsweringSucceeds()
{
    QFETCH(bool, upgrade);
    QVERIFY(startUnit({QStringLiteral("--baud"), QStringLiteral("4800"), QStringLiteral("--version-after-upgrade"),
                       QStringLiteral("1.6.2")}));
    const QStringList transfer =
        upgrade ? QStringList{QStringLiteral("upgrade"), writeImage(600), unit->portPath(), QStringLiteral("--yes")}
                : QStringList{QStringLiteral("upload-table"), unit->portPath(), writeTable(60)};
    QElapsedTimer clock;
    clock.start();
    const CliResult result =
        runCli(transfer + QStringList{QStringLiteral("--stall-timeout"), QStringLiteral("1.5")}, runTimeoutMs);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QVERIFY(clock.elapsed() > 2 * 1500);
    // The tool may end before the instrument has taken the table's commit.
    QTRY_VERIFY(unit->traceHas(upgrade ? QStringLiteral("# application 1.6.2 running")
                                       : QStringLiteral("# calibration committed: 60 points, sensor \"Custom\"")));
}

void TestCliTransfers::timeOutBeyondATimersRangeWaitsItsLongest_data()
{
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QString>("option");
    QTest::newRow("the stall time-out of a slow table upload") << false << "--stall-timeout";
    QTest::newRow("the restart time-out of an upgrade") << true << "--restart-timeout";
}

// Ten billion seconds is more than a timer takes: the transfer waits as long as a timer can, never a moment only.
void TestCliTransfers::timeOutBeyondATimersRangeWaitsItsLongest()
{
    QFETCH(bool, upgrade);
    QFETCH(QString, option);
    QVERIFY(startUnit({QStringLiteral("--baud"), QStringLiteral("4800"), QStringLiteral("--version-after-upgrade"),
                       QStringLiteral("1.6.2")}));
    const QStringList transfer =
        upgrade ? QStringList{QStringLiteral("upgrade"), writeImage(250), unit->portPath(), QStringLiteral("--yes")}
                : QStringList{QStringLiteral("upload-table"), unit->portPath(), writeTable(20)};
    const CliResult result =
        runCli(transfer + QStringList{option, QStringLiteral("1e10"), QStringLiteral("--json")}, runTimeoutMs);
    QVERIFY2(result.exitCode == 0, result.out + result.err);
    QCOMPARE(resultOf(result).value(QStringLiteral("ok")).toBool(), true);
    if (upgrade)
        QCOMPARE(resultOf(result).value(QStringLiteral("version")).toString(), QStringLiteral("1.6.2"));
}

QTEST_GUILESS_MAIN(TestCliTransfers)
#include "tst_cli_transfers.moc"
