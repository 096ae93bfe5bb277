// The calibration upload and the firmware upgrade over a pseudo-terminal, driven by the
// instrument's done replies.
#include "devicetestlink.h"
#include "logcapture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

namespace {

// Bytes 0, 1, 2, ... so every block's digits tell where it came from.
QByteArray counting(int size, int start = 0)
{
    // Bytes wrap past 255 because char(start + i) keeps only the low byte; no caller here goes
    // past 0xb7.
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(start + i);
    return data;
}

// Each emission of Device::progress becomes an (offset, total) pair, taken from its first two
// arguments in emission order.
QList<QPair<int, int>> progressOf(const QSignalSpy &spy)
{
    QList<QPair<int, int>> result;
    for (const QList<QVariant> &arguments : spy)
        result.append({arguments.at(0).toInt(), arguments.at(1).toInt()});
    return result;
}

using Progress = QList<QPair<int, int>>;

} // namespace

// Test cases that drive a Device through DeviceTestLink: each answerTo feeds one line from the
// instrument side and returns what the device sent in reply, and sent() collects what is waiting
// on the wire. The upload writes 48-byte blocks and the upgrade 112-byte blocks, each filled with
// 0xff to a multiple of 8 bytes, and each step moves on only on its own done reply.
class TestDeviceTransfers : public QObject
{
    Q_OBJECT

private slots:
    void uploadExampleOnTheWire();
    void upload_data();
    void upload();
    void uploadRestartsMidWay();
    void uploadWithoutPortAdvancesToFirstWait();

    void upgradeInBootloader_data();
    void upgradeInBootloader();
    void upgradeFromApplication_data();
    void upgradeFromApplication();
    void upgradeRestartsWhileBootloaderRuns();
    void upgradeStepZeroCompletedByShortIdentification();
    void upgradeWithoutPortOnlyWaits();

    void upgradeRefusedWhileUploadRuns();
    void uploadRefusedWhileUpgradeRuns_data();
    void uploadRefusedWhileUpgradeRuns();

    void stalledTransferIsGivenUp_data();
    void stalledTransferIsGivenUp();
    void slowInstrumentThatKeepsAnsweringIsNotCutOff();
    void readingsDoNotKeepAStalledTransferAlive_data();
    void readingsDoNotKeepAStalledTransferAlive();
    void applicationStartingInsteadOfBootloaderEndsUpgrade();
    void upgradeStartedOnIdentificationWaitsForBootloader();

    void logsEveryMove_data();
    void logsEveryMove();
};

void TestDeviceTransfers::uploadExampleOnTheWire()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy progress(&link.device, &Device::progress);
    // 104 bytes are already a multiple of 8, so nothing is filled: blocks start at 0x0000, 0x0030
    // (48) and 0x0060 (96), and the last holds the remaining 8 bytes.
    const QByteArray image = counting(104);

    link.device.uploadCalibration(image);
    // The erase goes out at once, and each block waits for the done reply to the step before it.
    QCOMPARE(link.sent(), QByteArray(":cal:erase\n"));
    QCOMPARE(link.answerTo("*cal-erase-done"), ":cal:write 0000 " + image.mid(0, 48).toHex() + "\n");
    QCOMPARE(link.answerTo("*cal-write-done"), ":cal:write 0030 " + image.mid(48, 48).toHex() + "\n");
    const QByteArray last = link.answerTo("*cal-write-done");
    QCOMPARE(last, ":cal:write 0060 " + image.mid(96).toHex() + "\n");
    // The 16-character prefix ":cal:write 0060 ", plus 16 hex digits for 8 bytes, plus the newline
    // makes 33.
    QCOMPARE(last.size(), 16 + 16 + 1);
    QCOMPARE(link.answerTo("*cal-write-done"), QByteArray(":cal:commit\n"));
    // Each pair is (offset, filled total), and one is sent per step. The fourth, at 144, comes
    // with the commit, past the end of the image.
    QCOMPARE(progressOf(progress), (Progress{{0, 104}, {48, 104}, {96, 104}, {144, 104}}));
    // After the commit the step is -1 and the image buffer has been emptied.
    QCOMPARE(link.device.calibrationStep, -1);
    QVERIFY(link.device.transferData.isEmpty());

    // Done replies after the commit, or while idle, change nothing.
    QCOMPARE(link.answerTo("*cal-write-done"), QByteArray());
    QCOMPARE(link.answerTo("*cal-erase-done"), QByteArray());
    QCOMPARE(progress.count(), 4);
}

void TestDeviceTransfers::upload_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<Progress>("progress");

    const QByteArray one = counting(48);
    QTest::newRow("one full block") << one << QList<QByteArray>{":cal:write 0000 " + one.toHex() + "\n"}
                                    << Progress{{0, 48}, {48, 48}};
    // With no data the erase-done reply leads straight to the commit, and progress is reported
    // once as {0, 0}.
    QTest::newRow("empty image") << QByteArray() << QList<QByteArray>() << Progress{{0, 0}};
    // The fill goes after the data, so every byte keeps its offset.
    const QByteArray odd = counting(50, 0x10);
    // 50 bytes starting at 0x10 fill to 56. The second block holds 0x40 and 0x41 and then six 0xff
    // bytes.
    QTest::newRow("filled at the end") << odd
                                       << QList<QByteArray>{":cal:write 0000 " + odd.left(48).toHex() + "\n",
                                                            ":cal:write 0030 4041ffffffffffff\n"}
                                       << Progress{{0, 56}, {48, 56}, {96, 56}};
    const QByteArray three = counting(3);
    // 3 bytes fill to 8, so the only block carries 5 bytes of 0xff after the data.
    QTest::newRow("shorter than the fill")
        << three << QList<QByteArray>{":cal:write 0000 000102ffffffffff\n"} << Progress{{0, 8}, {48, 8}};
}

void TestDeviceTransfers::upload()
{
    QFETCH(QByteArray, image);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(Progress, progress);

    DeviceTestLink link;
    QVERIFY(link.open());
    QSignalSpy progressSpy(&link.device, &Device::progress);
    link.device.uploadCalibration(image);
    QCOMPARE(link.sent(), QByteArray(":cal:erase\n"));
    // Every step except the last gets the write reply, the erase included, and the last step gets
    // the erase reply. These rows therefore also show that either calibration done reply moves the
    // upload on.
    for (const QByteArray &write : writes)
        QCOMPARE(link.answerTo("*cal-write-done"), write);
    // For the empty image this answers the erase itself. For the others it answers the last write.
    QCOMPARE(link.answerTo("*cal-erase-done"), QByteArray(":cal:commit\n"));
    QCOMPARE(progressOf(progressSpy), progress);
    QCOMPARE(link.answerTo("*cal-write-done"), QByteArray());
}

void TestDeviceTransfers::uploadRestartsMidWay()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    link.device.uploadCalibration(counting(104));
    QCOMPARE(link.sent(), QByteArray(":cal:erase\n"));
    QCOMPARE(link.answerTo("*cal-erase-done").left(16), QByteArray(":cal:write 0000 "));
    QCOMPARE(link.answerTo("*cal-write-done").left(16), QByteArray(":cal:write 0030 "));

    // The spy is made only now, so it sees just the restarted upload's progress.
    QSignalSpy progress(&link.device, &Device::progress);
    const QByteArray second = counting(24, 0xa0);
    // A second upload while the first is between blocks starts over from the erase, with the new
    // image and new totals.
    link.device.uploadCalibration(second);
    QCOMPARE(link.sent(), QByteArray(":cal:erase\n"));
    // 24 bytes fit in one block, so the next done reply brings the commit.
    QCOMPARE(link.answerTo("*cal-erase-done"), ":cal:write 0000 " + second.toHex() + "\n");
    QCOMPARE(link.answerTo("*cal-write-done"), QByteArray(":cal:commit\n"));
    QCOMPARE(progressOf(progress), (Progress{{0, 24}, {48, 24}}));
}

void TestDeviceTransfers::uploadWithoutPortAdvancesToFirstWait()
{
    // A Device with no port: it sends nothing, but the upload still takes its first steps.
    Device device;
    QSignalSpy progress(&device, &Device::progress);
    device.uploadCalibration(counting(16));
    // The step stops at 2 with the offset still 0, and the first progress pair has already been
    // sent.
    QCOMPARE(device.calibrationStep, 2);
    QCOMPARE(device.transferOffset, 0);
    QCOMPARE(progressOf(progress), (Progress{{0, 16}}));
}

void TestDeviceTransfers::upgradeInBootloader_data()
{
    QTest::addColumn<QByteArray>("identification");
    QTest::addColumn<QByteArray>("erase");
    QTest::addColumn<QByteArray>("writePrefix");

    // The boot loader's version picks the dialect. Version 1.3.9 uses the word commands, and
    // version 1.4.0 uses the "@" commands.
    QTest::newRow("boot loader 1.3.9") << QByteArray("TALVO,ZQTMV500-BS,7,1.3.9") << QByteArray("flash erase\n")
                                       << QByteArray("flash write ");
    QTest::newRow("boot loader 1.4.0") << QByteArray("TALVO,ZQTMV500-BS,7,1.4.0") << QByteArray("@02\n")
                                       << QByteArray("@03 ");
}

void TestDeviceTransfers::upgradeInBootloader()
{
    QFETCH(QByteArray, identification);
    QFETCH(QByteArray, erase);
    QFETCH(QByteArray, writePrefix);

    DeviceTestLink link;
    QVERIFY(link.open());
    // An identification with the -BS model marks the device as running its boot loader, so the
    // upgrade erases at once instead of resetting.
    link.answerTo(identification);
    QVERIFY(link.device.bootloader);
    QSignalSpy progress(&link.device, &Device::progress);

    // 250 bytes fill to 256, making blocks at 0x000000, 0x000070 (112) and 0x0000e0 (224). The
    // last block holds 26 data bytes and 6 bytes of 0xff.
    const QByteArray blob = counting(250);
    {
        // The capture holds messages only while it lives, so it sees just the erase and the first
        // write. The log gives the filled total of 256.
        LogCapture capture;
        link.device.upgradeFirmware(blob);
        QCOMPARE(link.sent(), erase);
        QCOMPARE(link.answerTo("*ERASE_OK"), writePrefix + "000000 " + blob.mid(0, 112).toHex() + "\n");
        const QStringList log = capture.messages();
        QVERIFY(log.contains(QStringLiteral("upgradeFirmwareStep: erasing device")));
        QVERIFY(log.contains(QStringLiteral("upgradeFirmwareStep: writing device (0 of 256)")));
    }
    QCOMPARE(link.answerTo("*WRITE_OK"), writePrefix + "000070 " + blob.mid(112, 112).toHex() + "\n");
    const QByteArray last = link.answerTo("*WRITE_OK");
    QCOMPARE(last, writePrefix + "0000e0 " + blob.mid(224).toHex() + "ffffffffffff\n");
    // Taking off the prefix and 8 more characters ("0000e0 " and the newline) leaves 64 hex
    // digits, that is 32 bytes: 26 of data and 6 of fill.
    QCOMPARE(last.size() - writePrefix.size() - 8, 64);
    // The reply to the last write starts the new firmware.
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray("boot\n"));
    QCOMPARE(progressOf(progress), (Progress{{0, 256}, {112, 256}, {224, 256}, {336, 256}}));
    QCOMPARE(link.device.upgradeStep, -1);
    QVERIFY(link.device.transferData.isEmpty());

    // Once the upgrade is over, its done replies send nothing.
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray());
    QCOMPARE(link.answerTo("*ERASE_OK"), QByteArray());

    // A blob of whole blocks ends with a full block and boots on the next reply.
    const QByteArray whole = counting(224);
    link.device.upgradeFirmware(whole);
    QCOMPARE(link.sent(), erase);
    QCOMPARE(link.answerTo("*ERASE_OK"), writePrefix + "000000 " + whole.left(112).toHex() + "\n");
    QCOMPARE(link.answerTo("*WRITE_OK"), writePrefix + "000070 " + whole.mid(112).toHex() + "\n");
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray("boot\n"));
}

void TestDeviceTransfers::upgradeFromApplication_data()
{
    QTest::addColumn<QByteArray>("bootloaderIdentification");
    QTest::addColumn<QByteArray>("afterIdentification");
    QTest::addColumn<QByteArray>("writePrefix");
    QTest::addColumn<int>("identifiedAfterBootloader");

    // The last column counts the identified signals sent by the boot loader's identification line
    // alone. Version 1.3.9 sends one there, and version 1.4.0 sends none until the following line.
    QTest::newRow("boot loader 1.3.9") << QByteArray("TALVO,ZQTMV500-BS,7,1.3.9") << QByteArray("flash erase\n")
                                       << QByteArray("flash write ") << 1;
    QTest::newRow("boot loader 1.4.0") << QByteArray("TALVO,ZQTMV500-BS,7,1.4.0") << QByteArray("@00\n@02\n")
                                       << QByteArray("@03 ") << 0;
}

void TestDeviceTransfers::upgradeFromApplication()
{
    QFETCH(QByteArray, bootloaderIdentification);
    QFETCH(QByteArray, afterIdentification);
    QFETCH(QByteArray, writePrefix);
    QFETCH(int, identifiedAfterBootloader);

    DeviceTestLink link;
    QVERIFY(link.open());
    // An identification without -BS is the application, and that line alone gets no reply.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500,1234,1.3.9"), QByteArray());
    QVERIFY(!link.device.bootloader);
    QSignalSpy identified(&link.device, &Device::identified);
    QSignalSpy reset(&link.device, &Device::deviceReset);
    QSignalSpy management(&link.device, &Device::deviceManagementMode);
    QSignalSpy restarted(&link.device, &Device::deviceRestarted);
    QSignalSpy progress(&link.device, &Device::progress);

    // 120 bytes, a multiple of 8, go out as one full block of 112 and one of 8.
    const QByteArray blob = counting(120);
    link.device.upgradeFirmware(blob);
    // From the application the upgrade first resets the unit. It stays at step 0 with management
    // pending until the boot loader identifies itself.
    QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    QCOMPARE(link.device.upgradeStep, 0);
    QVERIFY(link.device.managementPending);
    // Done replies while the unit restarts neither move the upgrade nor reset it again.
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray());
    QCOMPARE(link.answerTo("*ERASE_OK"), QByteArray());
    QCOMPARE(link.device.upgradeStep, 0);
    // The reset notice emits deviceReset once.
    QCOMPARE(link.answerTo("*RESET by command"), QByteArray());
    QCOMPARE(reset.count(), 1);
    // The boot loader's start line is answered with the single byte 0x03, which holds it in the
    // boot loader.
    QCOMPARE(link.answerTo("*BOOTSTRAP 1.4"), QByteArray("\x03"));
    // The management line is answered with an identification query.
    QCOMPARE(link.answerTo("*MGMT"), QByteArray("*IDN?\n"));
    // The boot loader's identification clears the pending flag and sends the erase.
    // deviceManagementMode is never emitted along the way.
    QCOMPARE(link.answerTo(bootloaderIdentification), afterIdentification);
    QVERIFY(link.device.bootloader);
    QVERIFY(!link.device.managementPending);
    QCOMPARE(management.count(), 0);
    QCOMPARE(identified.count(), identifiedAfterBootloader);
    // This line adds one more identified signal in both rows.
    QCOMPARE(link.answerTo("*COMPAT = 21de3ef209bf4a7883a09eb750df2e57"), QByteArray());
    QCOMPARE(identified.count(), identifiedAfterBootloader + 1);

    QCOMPARE(link.answerTo("*ERASE_OK"), writePrefix + "000000 " + blob.left(112).toHex() + "\n");
    QCOMPARE(link.answerTo("*WRITE_OK"), writePrefix + "000070 " + blob.mid(112).toHex() + "\n");
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray("boot\n"));
    // Progress counts from the erase on. The reset and the boot loader's start report none.
    QCOMPARE(progressOf(progress), (Progress{{0, 120}, {112, 120}, {224, 120}}));

    // The application starting after the boot is asked to identify itself and emits
    // deviceRestarted.
    QCOMPARE(link.answerTo("*APP 1.5"), QByteArray("*IDN?\n"));
    QCOMPARE(restarted.count(), 1);
    // This identification reports the new version, and the device replies with "@00" and leaves
    // boot loader mode.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500,1234,1.5"), QByteArray("@00\n"));
    QVERIFY(!link.device.bootloader);
    QCOMPARE(link.device.version, QString("1.5"));
    QCOMPARE(management.count(), 0);
}

void TestDeviceTransfers::upgradeRestartsWhileBootloaderRuns()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    link.answerTo("TALVO,ZQTMV500-BS,7,1.3.9");
    // 240 bytes, so the upgrade is between blocks when the second call arrives.
    link.device.upgradeFirmware(counting(240));
    QCOMPARE(link.sent(), QByteArray("flash erase\n"));
    QCOMPARE(link.answerTo("*ERASE_OK").left(19), QByteArray("flash write 000000 "));
    QCOMPARE(link.answerTo("*WRITE_OK").left(19), QByteArray("flash write 000070 "));

    QSignalSpy progress(&link.device, &Device::progress);
    const QByteArray second = counting(16, 0x80);
    // A second upgrade in the boot loader starts over from the erase, with the new blob and its
    // own totals.
    link.device.upgradeFirmware(second);
    QCOMPARE(link.sent(), QByteArray("flash erase\n"));
    QCOMPARE(link.answerTo("*ERASE_OK"), "flash write 000000 " + second.toHex() + "\n");
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray("boot\n"));
    // 16 bytes make one block, so the second pair, at 112, comes with the boot.
    QCOMPARE(progressOf(progress), (Progress{{0, 16}, {112, 16}}));
}

void TestDeviceTransfers::upgradeStepZeroCompletedByShortIdentification()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    // The application's version 1.3.9 is stored here, before the upgrade starts.
    link.answerTo("TALVO,ZQTMV500,1234,1.3.9");
    QSignalSpy management(&link.device, &Device::deviceManagementMode);
    link.device.upgradeFirmware(counting(8));
    QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    // The dialect follows the version stored before: 1.3.9 speaks the word commands.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500-BS,7"), QByteArray("flash erase\n"));
    QCOMPARE(management.count(), 0);
    // 8 bytes need no fill and go out as one block.
    QCOMPARE(link.answerTo("*ERASE_OK"), QByteArray("flash write 000000 0001020304050607\n"));
}

void TestDeviceTransfers::upgradeWithoutPortOnlyWaits()
{
    // A Device with no port: the upgrade waits at step 0. Nothing is pending and no progress is
    // reported.
    Device device;
    QSignalSpy progress(&device, &Device::progress);
    device.upgradeFirmware(counting(8));
    QCOMPARE(device.upgradeStep, 0);
    QVERIFY(!device.managementPending);
    QVERIFY(progress.isEmpty());
}

void TestDeviceTransfers::upgradeRefusedWhileUploadRuns()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    link.answerTo("TALVO,ZQTMV500-BS,7,1.3.9");
    // 56 bytes make two blocks, so the upload is still running between them when the upgrade is
    // tried.
    const QByteArray image = counting(56);
    QVERIFY(link.device.uploadCalibration(image));
    QCOMPARE(link.sent(), QByteArray(":cal:erase\n"));
    QCOMPARE(link.answerTo("*cal-erase-done"), ":cal:write 0000 " + image.left(48).toHex() + "\n");

    // The upgrade is refused while the upload runs, and nothing goes on the wire.
    QVERIFY(!link.device.upgradeFirmware(counting(16, 0x40)));
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::CalibrationUpload);
    QCOMPARE(link.sent(), QByteArray());
    // The upload goes on to its commit; the upgrade's replies move nothing.
    QCOMPARE(link.answerTo("*ERASE_OK"), QByteArray());
    QCOMPARE(link.answerTo("*cal-write-done"), ":cal:write 0030 " + image.mid(48).toHex() + "\n");
    QCOMPARE(link.answerTo("*cal-write-done"), QByteArray(":cal:commit\n"));
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::None);
}

void TestDeviceTransfers::uploadRefusedWhileUpgradeRuns_data()
{
    QTest::addColumn<bool>("fromApplication");
    QTest::newRow("writing in the boot loader") << false;
    QTest::newRow("waiting for the boot loader") << true;
}

void TestDeviceTransfers::uploadRefusedWhileUpgradeRuns()
{
    QFETCH(bool, fromApplication);

    DeviceTestLink link;
    QVERIFY(link.open());
    const QByteArray blob = counting(16);
    // The first row upgrades from the application, so it waits for the boot loader. The second
    // starts in the boot loader and erases at once.
    if (fromApplication) {
        link.answerTo("TALVO,ZQTMV500,1234,1.3.9");
        QVERIFY(link.device.upgradeFirmware(blob));
        QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    } else {
        link.answerTo("TALVO,ZQTMV500-BS,7,1.3.9");
        QVERIFY(link.device.upgradeFirmware(blob));
        QCOMPARE(link.sent(), QByteArray("flash erase\n"));
    }

    // The upload is refused in both rows, even while the upgrade is only waiting for the reset.
    QVERIFY(!link.device.uploadCalibration(counting(24, 0x60)));
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::FirmwareUpgrade);
    QCOMPARE(link.sent(), QByteArray());
    if (fromApplication) {
        // Still held in the boot loader, and erased once it identifies itself.
        QCOMPARE(link.answerTo("*BOOTSTRAP 1.4"), QByteArray("\x03"));
        QCOMPARE(link.answerTo("TALVO,ZQTMV500-BS,7,1.3.9"), QByteArray("flash erase\n"));
    }
    // A calibration done reply does not move the upgrade.
    QCOMPARE(link.answerTo("*cal-erase-done"), QByteArray());
    // Only the upgrade's own erase reply brings the write of its 16-byte blob.
    QCOMPARE(link.answerTo("*ERASE_OK"), "flash write 000000 " + blob.toHex() + "\n");
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray("boot\n"));
}

void TestDeviceTransfers::stalledTransferIsGivenUp_data()
{
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QByteArray>("identity");
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QString>("position");

    // Each row tells how far the transfer gets before it stalls, and the position the failure
    // signal names. 104 bytes are 3 calibration blocks, and 300 bytes, filled to 304, are 3
    // firmware blocks.
    QTest::newRow("upload at the erase") << false << QByteArray("TALVO,ZQTMV500,1234,1.3.9") << QList<QByteArray>{}
                                         << "the erase";
    QTest::newRow("upload at block 2 of 3")
        << false << QByteArray("TALVO,ZQTMV500,1234,1.3.9") << QList<QByteArray>{"*cal-erase-done", "*cal-write-done"}
        << "block 2 of 3";
    QTest::newRow("upgrade at the restart")
        << true << QByteArray("TALVO,ZQTMV500,1234,1.3.9") << QList<QByteArray>{"*RESET command"}
        << "the restart into the boot loader";
    QTest::newRow("upgrade at the erase")
        << true << QByteArray("TALVO,ZQTMV500-BS,7,1.3.9") << QList<QByteArray>{} << "the erase";
    QTest::newRow("upgrade at block 1 of 3")
        << true << QByteArray("TALVO,ZQTMV500-BS,7,1.3.9") << QList<QByteArray>{"*ERASE_OK"} << "block 1 of 3";
}

void TestDeviceTransfers::stalledTransferIsGivenUp()
{
    QFETCH(bool, upgrade);
    QFETCH(QByteArray, identity);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QString, position);

    DeviceTestLink link;
    QVERIFY(link.open());
    link.answerTo(identity);
    // 300 ms for both watchdogs keeps the test short. failed.wait gives 5 s for the signal to
    // come.
    link.device.setUploadStallTimeout(300);
    link.device.setUpgradeStallTimeout(300);
    QSignalSpy failed(&link.device, &Device::transferFailed);
    const auto start = [&] {
        return upgrade ? link.device.upgradeFirmware(counting(300)) : link.device.uploadCalibration(counting(104));
    };
    QVERIFY(start());
    for (const QByteArray &answer : answers)
        link.answerTo(answer);
    // This clears what was sent so far, so the check after the restart sees only the new
    // transfer's first command.
    link.sent();

    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.count(), 1);
    const Device::Transfer transfer = upgrade ? Device::Transfer::FirmwareUpgrade : Device::Transfer::CalibrationUpload;
    QCOMPARE(failed.at(0).at(0).value<Device::Transfer>(), transfer);
    QCOMPARE(failed.at(0).at(1).value<Device::TransferFailure>(), Device::TransferFailure::Stalled);
    QCOMPARE(failed.at(0).at(2).toString(), position);
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::None);
    // Giving up also clears a pending wait for the boot loader.
    QVERIFY(!link.device.managementPending);

    // Late replies move nothing, and the next transfer starts from the beginning on the same port.
    QCOMPARE(link.answerTo(upgrade ? "*WRITE_OK" : "*cal-write-done"), QByteArray());
    // With no upgrade running, the boot loader's start line no longer gets the 0x03 byte.
    QCOMPARE(link.answerTo("*BOOTSTRAP 1.4"), QByteArray());
    QVERIFY(start());
    const QByteArray restart =
        upgrade ? (link.device.bootloader ? "flash erase\n" : ":system:reset\n") : ":cal:erase\n";
    QCOMPARE(link.sent(), restart);
    QCOMPARE(failed.count(), 1);
}

void TestDeviceTransfers::slowInstrumentThatKeepsAnsweringIsNotCutOff()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    link.answerTo("TALVO,ZQTMV500-BS,7,1.3.9");
    // The stall timeout is the longest allowed wait for one answer, not a limit on the whole
    // transfer.
    constexpr int stallMs = 1000;
    link.device.setUpgradeStallTimeout(stallMs);
    QSignalSpy failed(&link.device, &Device::transferFailed);
    QSignalSpy finished(&link.device, &Device::transferFinished);
    const QByteArray blob = counting(5 * Device::firmwareBlockSize);
    QVERIFY(link.device.upgradeFirmware(blob));
    QCOMPARE(link.sent(), QByteArray("flash erase\n"));

    // Every answer takes 40 % of the time-out, the whole upgrade well over twice the time-out.
    QElapsedTimer clock;
    clock.start();
    for (int block = 0; block < 5; ++block) {
        // 1000 * 2 / 5 = 400 ms before each answer. Six waits make 2400 ms, over the 2000 ms that
        // is checked.
        QTest::qWait(stallMs * 2 / 5);
        // The first block follows the erase reply and the rest follow write replies. Offsets are
        // in hex, padded to 6 digits.
        const QByteArray write = link.answerTo(block == 0 ? "*ERASE_OK" : "*WRITE_OK");
        QCOMPARE(write.left(19), "flash write " +
                                     QByteArray::number(block * Device::firmwareBlockSize, 16).rightJustified(6, '0') +
                                     ' ');
    }
    QTest::qWait(stallMs * 2 / 5);
    QCOMPARE(link.answerTo("*WRITE_OK"), QByteArray("boot\n"));
    // Every answer restarted the watchdog, so the upgrade finishes once with no failure even
    // though it took more than twice the timeout.
    QVERIFY(clock.elapsed() > 2 * stallMs);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<Device::Transfer>(), Device::Transfer::FirmwareUpgrade);
    QCOMPARE(failed.count(), 0);
}

void TestDeviceTransfers::readingsDoNotKeepAStalledTransferAlive_data()
{
    // The same rows as the stall test: the same transfers, stopped at the same positions.
    stalledTransferIsGivenUp_data();
}

// An instrument that lost one command but goes on sending its readings, settings replies and other lines: none
// of them is the answer the transfer waits for, so the stall watchdog gives the transfer up all the same.
void TestDeviceTransfers::readingsDoNotKeepAStalledTransferAlive()
{
    QFETCH(bool, upgrade);
    QFETCH(QByteArray, identity);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QString, position);

    DeviceTestLink link;
    QVERIFY(link.open());
    link.answerTo(identity);
    constexpr int stallMs = 300;
    link.device.setUploadStallTimeout(stallMs);
    link.device.setUpgradeStallTimeout(stallMs);
    QSignalSpy failed(&link.device, &Device::transferFailed);
    QSignalSpy readings(&link.device, &Device::temperatureChanged);
    // Started before the transfer and each answer, so that it runs at least as long as the watchdog they restart.
    QElapsedTimer sinceLastAnswer;
    sinceLastAnswer.start();
    QVERIFY(upgrade ? link.device.upgradeFirmware(counting(300)) : link.device.uploadCalibration(counting(104)));
    for (const QByteArray &answer : answers) {
        sinceLastAnswer.start();
        link.answerTo(answer);
    }
    QElapsedTimer pace;
    pace.start();
    // Every 20 ms the instrument sends a reading, a settings reply, an unknown line and the other
    // transfer's done reply. The wait gives up after 20 * 300 = 6000 ms.
    const bool givenUp = QTest::qWaitFor(
        [&] {
            if (pace.elapsed() >= 20) {
                pace.restart();
                link.instrument.sendLine("*T = 293.150 K");
                link.instrument.sendLine("relay1:temp = 100.000");
                link.instrument.sendLine("noise");
                // The other transfer's done reply is no answer to this one.
                link.instrument.sendLine(upgrade ? "*cal-write-done" : "*WRITE_OK");
            }
            return !failed.isEmpty();
        },
        20 * stallMs);
    QVERIFY(givenUp);
    // A coarse timer may fire up to 5 % early.
    QVERIFY(sinceLastAnswer.elapsed() >= stallMs * 95 / 100);
    // Readings kept arriving right up to the end.
    QVERIFY2(readings.count() >= stallMs / 20 / 2, qPrintable(QString::number(readings.count())));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(1).value<Device::TransferFailure>(), Device::TransferFailure::Stalled);
    QCOMPARE(failed.at(0).at(2).toString(), position);
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::None);
}

void TestDeviceTransfers::applicationStartingInsteadOfBootloaderEndsUpgrade()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    // An application at version 1.4.2 is asked to upgrade.
    link.answerTo("TALVO,ZQTMV500,1234,1.4.2");
    QSignalSpy failed(&link.device, &Device::transferFailed);
    QVERIFY(link.device.upgradeFirmware(counting(16)));
    QCOMPARE(link.sent(), QByteArray(":system:reset\n"));
    QCOMPARE(link.answerTo("*RESET command"), QByteArray());
    // This start line carries the model and a four-part version, and it still gets the 0x03 byte.
    QCOMPARE(link.answerTo("*BOOTSTRAP ZQTMV500-BS 1.4.0.0"), QByteArray("\x03"));

    // The 0x03 came too late: the application starts and is identified, and nothing is erased.
    QCOMPARE(link.answerTo("*APP ZQTMV500 1.4.2"), QByteArray("*IDN?\n"));
    // The application's start line ends the upgrade with BootWindowMissed, naming the restart as
    // the position. Nothing is erased.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(1).value<Device::TransferFailure>(), Device::TransferFailure::BootWindowMissed);
    QCOMPARE(failed.at(0).at(2).toString(), QStringLiteral("the restart into the boot loader"));
    // The identification that follows is handled as an ordinary application identification.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500,1234,1.4.2"), QByteArray("@00\n"));
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::None);
    QVERIFY(!link.device.bootloader);
}

// A receiver that starts the upgrade as soon as the application has identified itself: that reply is not
// the boot loader's, so nothing is erased until the boot loader comes.
void TestDeviceTransfers::upgradeStartedOnIdentificationWaitsForBootloader()
{
    DeviceTestLink link;
    QVERIFY(link.open());
    bool started = false;
    // The slot runs inside answerTo, so the reset it causes is what that same answerTo returns.
    // The flag keeps any later identified signal from calling upgradeFirmware a second time.
    QObject::connect(&link.device, &Device::identified, [&] {
        if (!started)
            started = link.device.upgradeFirmware(counting(8));
    });
    QCOMPARE(link.answerTo("TALVO,ZQTMV500,1234,1.3.9"), QByteArray(":system:reset\n"));
    QVERIFY(started);
    // The upgrade still waits at step 0: the application's identification does not count as the
    // boot loader's.
    QCOMPARE(link.device.upgradeStep, 0);
    QVERIFY(link.device.managementPending);
    QCOMPARE(link.answerTo("*BOOTSTRAP ZQTMV500-BS 1.3.9"), QByteArray("\x03"));
    // Only the -BS identification brings the erase.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500-BS,1234,1.3.9"), QByteArray("flash erase\n"));
}

void TestDeviceTransfers::logsEveryMove_data()
{
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QStringList>("moves");
    // 48 bytes make one block, so the upload's moves are erase, write and back to idle.
    QTest::newRow("upload") << false << QByteArrayList{"*cal-erase-done", "*cal-write-done"}
                            << QStringList{"idle -> upload erase", "upload erase -> upload write",
                                           "upload write -> idle"};
    // The upgrade starts from the application, and no reset reply is needed before the boot
    // loader's start line. 100 bytes make one block, so one write reply ends it.
    QTest::newRow("upgrade through the boot loader")
        << true << QByteArrayList{"*BOOTSTRAP 1.3", "*MGMT", "TALVO,ZQTMV500-BS,1,1.3.0", "*ERASE_OK", "*WRITE_OK"}
        << QStringList{"idle -> upgrade boot loader", "upgrade boot loader -> upgrade erase",
                       "upgrade erase -> upgrade write", "upgrade write -> idle"};
    // The application's start line alone takes the upgrade from waiting for the boot loader back
    // to idle.
    QTest::newRow("upgrade whose unit missed the boot window")
        << true << QByteArrayList{"*APP 1.3.9"}
        << QStringList{"idle -> upgrade boot loader", "upgrade boot loader -> idle"};
}

// With the device log on, every move of a transfer between its steps is told once, in order.
void TestDeviceTransfers::logsEveryMove()
{
    QFETCH(bool, upgrade);
    QFETCH(QByteArrayList, replies);
    QFETCH(QStringList, moves);

    DeviceTestLink link;
    QVERIFY(link.open());
    // The application at version 1.3.9 identifies itself before the capture starts, so its
    // messages are not counted.
    QCOMPARE(link.answerTo("TALVO,ZQTMV500,1234,1.3.9"), QByteArray());
    QStringList logged;
    {
        LogCapture capture;
        if (upgrade)
            QVERIFY(link.device.upgradeFirmware(counting(100)));
        else
            QVERIFY(link.device.uploadCalibration(counting(48)));
        for (const QByteArray &reply : replies)
            link.answerTo(reply);
        // Only messages with the 10-character "transfer: " prefix are kept, with the prefix cut
        // off.
        for (const QString &message : capture.messages()) {
            if (message.startsWith(QLatin1String("transfer: ")))
                logged << message.mid(10);
        }
    }
    QCOMPARE(logged, moves);
    QCOMPARE(link.device.runningTransfer(), Device::Transfer::None);
}

QTEST_GUILESS_MAIN(TestDeviceTransfers)
#include "tst_device_transfers.moc"
