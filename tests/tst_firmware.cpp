// Signed firmware images: verification, unscrambling and entry selection by FirmwareImpl,
// images built with firmware-pack, and the thermavik-fwpack tool end to end.
#include "firmware-pack.h"
#include "firmware.h"
#include "logcapture.h"
#include "testbytes.h"
#include "testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sodium.h>

namespace {

// Both texts are compared exactly with what the library logs, so they must match it character for
// character.
const QString kVersion1Log = QStringLiteral("Firmware image format version 1 is not supported by this program");
const QString kNoEntryLog = QStringLiteral("Can't find compatible firmware image, comapt:");

// Holds a snapshot of what a Firmware exposes, plus every message logged while it existed. A null
// result from fromFileData and an invalid object therefore look the same to the tests.
struct Opened
{
    bool valid = false;
    QString vendor;
    QString model;
    QString version;
    QByteArray blob;
    QStringList log;

    // True when an image was refused and none of its header fields or firmware bytes got out.
    bool emptyAndInvalid() const
    {
        return !valid && vendor.isEmpty() && model.isEmpty() && version.isEmpty() && blob.isEmpty();
    }
};

// The capture is declared before the firmware, so it records every message logged during parsing
// and accessor calls. It is read while the firmware still exists. When fromFileData returns null,
// the fields keep their defaults.
Opened openImage(const QByteArray &file, const QByteArray &compat)
{
    LogCapture capture;
    const std::unique_ptr<Firmware> firmware(Firmware::fromFileData(file, compat));
    Opened opened;
    if (firmware) {
        opened.valid = firmware->valid();
        opened.vendor = firmware->vendor();
        opened.model = firmware->model();
        opened.version = firmware->version();
        opened.blob = firmware->blob();
    }
    opened.log = capture.messages();
    return opened;
}

// These are the compat bytes that the selection tests expect to be logged as device revision 1. r2
// does the same for revision 2.
QByteArray r1()
{
    return uuidBytes(uuid_compat_stm32g071kb_r1);
}

QByteArray r2()
{
    return uuidBytes(uuid_compat_stm32g070kb_r2);
}

// An entry written field by field, so that headers can lie about the bytes that follow them.
QByteArray rawEntry(const QByteArray &compat, quint32 dataOffset, quint32 dataLength, quint32 dataSpan,
                    const QByteArray &afterHeader)
{
    // A 16-byte compat followed by three little-endian 32-bit fields makes a 28-byte entry header.
    // In the rows below, an entry's data begins dataOffset bytes from the entry's start, and the
    // next entry begins dataOffset + dataSpan bytes from it.
    return compat + le32(dataOffset) + le32(dataLength) + le32(dataSpan) + afterHeader;
}

QByteArray headerOnly()
{
    // A message with no entries. Its 128-byte header ends just where the first entry would begin.
    return buildFirmwareMessage(QStringLiteral("1.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"), {});
}

struct ToolRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Waits up to 30 s and kills a tool that hangs. A crash or a kill reports exitCode -1, so it can
// never pass as a clean exit with 0.
ToolRun runFwpack(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(THERMAVIK_FWPACK_PATH), arguments);
    ToolRun run;
    run.finished = process.waitForFinished(30000);
    if (!run.finished)
        process.kill();
    // exitCode() is only meaningful after a normal exit, which is why a crash is mapped to -1
    // here.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestFirmware : public QObject
{
    Q_OBJECT

private:
    // Scrambles a raw message and then signs it with the test key. Tests can then sign messages
    // that packFirmwareImage would never build, such as ones with lying entry headers or foreign
    // descriptors.
    QByteArray sign(const QByteArray &message) const
    {
        return signFirmwareImage(scrambleFirmwareMessage(message), m_secretKey);
    }

    QByteArray m_secretKey;
    QByteArray m_publicKey;

private slots:
    void initTestCase()
    {
        QString error;
        // The secret key is 64 bytes and the public key 32. Every later test signs with
        // m_secretKey, so an empty key stops the run here.
        m_secretKey = testFirmwareSecretKey(&error);
        QVERIFY2(!m_secretKey.isEmpty(), qPrintable(error));
        const StatusOr<QByteArray> publicKey =
            readHexKeyFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.pk"), 32);
        m_publicKey = publicKey ? publicKey.value() : QByteArray();
        QVERIFY2(!m_publicKey.isEmpty(), qPrintable(publicKey.text()));
    }

    void testBuildTrustsTestKey()
    {
        // The key compiled into the code under test must equal the test public key and must derive
        // from the test secret key. Otherwise no image signed here could verify.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(zqt_firmware_pk), 32), m_publicKey);
        unsigned char derived[32];
        QCOMPARE(crypto_sign_ed25519_sk_to_pk(derived, reinterpret_cast<const unsigned char *>(m_secretKey.data())), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(derived), 32), m_publicKey);
    }

    void selectsEntryForCompat_data()
    {
        QTest::addColumn<QByteArray>("compat");
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<QString>("log");

        // The same 1001 bytes, char(i * 7) wrapping past 255, are built again in the test
        // function. The two loops must stay identical or the revision 2 row fails.
        QByteArray binary;
        for (int i = 0; i < 1001; ++i)
            binary.append(char(i * 7));
        QTest::newRow("revision 1") << r1() << QByteArray("firmware for r1")
                                    << "Found firmware image for device revision 1";
        QTest::newRow("revision 2") << r2() << binary << "Found firmware image for device revision 2";
        // A compat that matches no named revision still selects its own entry; only the log line
        // calls it unknown.
        QTest::newRow("other revision") << QByteArray::fromHex("00112233445566778899aabbccddeeff") << QByteArray("x")
                                        << "Found firmware image for device with unknown revision";
    }

    void selectsEntryForCompat()
    {
        QFETCH(QByteArray, compat);
        QFETCH(QByteArray, blob);
        QFETCH(QString, log);

        QByteArray binary;
        for (int i = 0; i < 1001; ++i)
            binary.append(char(i * 7));
        // A single image holds all three entries, so each row checks that selection picks the
        // right one among the others.
        const QByteArray image = packFirmwareImage(
            QStringLiteral("1.5.0.2"), QStringLiteral("TALVO Mätteknik"), QStringLiteral("ZQTMV500"),
            {{r1(), "firmware for r1"}, {r2(), binary}, {QByteArray::fromHex("00112233445566778899aabbccddeeff"), "x"}},
            m_secretKey);

        const Opened opened = openImage(image, compat);
        QVERIFY(opened.valid);
        QCOMPARE(opened.blob, blob);
        QCOMPARE(opened.version, QStringLiteral("1.5.0.2"));
        QCOMPARE(opened.vendor, QStringLiteral("TALVO Mätteknik"));
        QCOMPARE(opened.model, QStringLiteral("ZQTMV500"));
        QCOMPARE(opened.log, QStringList{log});
    }

    // Two entries carry r2. The first one is returned and the later duplicate is ignored.
    void firstOfEqualEntriesWins()
    {
        const QByteArray image =
            packFirmwareImage(QStringLiteral("2.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                              {{r2(), "first"}, {r1(), "other"}, {r2(), "second"}}, m_secretKey);
        const Opened opened = openImage(image, r2());
        QVERIFY(opened.valid);
        QCOMPARE(opened.blob, QByteArray("first"));
    }

    // Flips the lowest and the highest bit of every byte in turn. The image must then be refused
    // with nothing logged, so no altered byte reaches the parsing that logs.
    void everyAlteredByteRejected()
    {
        const QByteArray image = sign(buildFirmwareMessage(QStringLiteral("1"), QStringLiteral("V"),
                                                           QStringLiteral("M"), {{r1(), "\x01\x02\x03\x04"}}));
        // The image is a 64-byte signature, a 128-byte header, a 28-byte entry header and 4
        // firmware bytes: 224 bytes.
        QCOMPARE(image.size(), 64 + 128 + 28 + 4);
        QVERIFY(openImage(image, r1()).valid);

        for (int position = 0; position < image.size(); ++position) {
            for (const char flip : {'\x01', '\x80'}) {
                QByteArray altered = image;
                altered[position] = char(altered[position] ^ flip);
                const Opened opened = openImage(altered, r1());
                QVERIFY2(opened.emptyAndInvalid(), qPrintable(QStringLiteral("byte %1 altered").arg(position)));
                QVERIFY(opened.log.isEmpty());
            }
        }
        // Every prefix, from empty up to one byte short, must be refused as well.
        for (int length = 0; length < image.size(); ++length) {
            const Opened opened = openImage(image.left(length), r1());
            QVERIFY2(opened.emptyAndInvalid(), qPrintable(QStringLiteral("cut to %1 bytes").arg(length)));
            QVERIFY(opened.log.isEmpty());
        }
        // One extra byte after the signed message is also refused.
        QVERIFY(openImage(image + '\0', r1()).emptyAndInvalid());
    }

    void otherKeyRejected()
    {
        QByteArray publicKey;
        QByteArray secretKey;
        QVERIFY(generateSigningKeyPair(&publicKey, &secretKey));
        QCOMPARE(publicKey.size(), 32);
        QCOMPARE(secretKey.size(), 64);
        QVERIFY(publicKey != m_publicKey);

        const QByteArray image = packFirmwareImage(QStringLiteral("1.5.0"), QStringLiteral("TALVO"),
                                                   QStringLiteral("ZQTMV500"), {{r1(), "blob"}}, secretKey);
        // The opened message is 64 bytes shorter than the image, so a buffer of the image's size
        // is large enough.
        QByteArray message(image.size(), '\0');
        unsigned long long messageLength = 0;
        // Opening with the new public key succeeds, which shows the image is well formed. The
        // refusal that follows can then only be due to the key.
        QCOMPARE(crypto_sign_open(reinterpret_cast<unsigned char *>(message.data()), &messageLength,
                                  reinterpret_cast<const unsigned char *>(image.constData()), image.size(),
                                  reinterpret_cast<const unsigned char *>(publicKey.constData())),
                 0);

        const Opened opened = openImage(image, r1());
        QVERIFY(opened.emptyAndInvalid());
        QVERIFY(opened.log.isEmpty());
    }

    // What thermavik-cli tells about an image it refuses whatever the unit: the cause, as far as it can be told.
    void refusalNamesTheCause_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("refusal");

        QByteArray otherPublicKey;
        QByteArray otherSecretKey;
        QVERIFY(generateSigningKeyPair(&otherPublicKey, &otherSecretKey));
        const QString version = QStringLiteral("1.5.0");
        const QString vendor = QStringLiteral("TALVO");
        const QString model = QStringLiteral("ZQTMV500");
        const QByteArray good = packFirmwareImage(version, vendor, model, {{r1(), "blob"}}, m_secretKey);
        // This descriptor is one bit away from the version 2 descriptor, with the lowest bit of
        // its first byte flipped.
        QByteArray nearly = uuidBytes(fw_descriptor_uuid2);
        nearly[0] = char(nearly[0] ^ 1);
        QByteArray signatureAltered = good;
        // Byte 3 lies inside the 64-byte signature.
        signatureAltered[3] = char(signatureAltered[3] ^ 0x40);
        QByteArray messageAltered = good;
        // Byte size - 2 lies near the end, in the signed message's firmware bytes.
        messageAltered[good.size() - 2] = char(messageAltered[good.size() - 2] ^ 0x02);
        // The fingerprint as the key file spells it.
        const QString badSignature =
            QStringLiteral("its signature does not verify with key %1 (the image is damaged, or signed with another "
                           "key)")
                .arg(
                    QString::fromLatin1(readFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.pk")).left(16)));
        const QString notAnImage = QStringLiteral("it is not a firmware image");

        // An empty text means no refusal. An image with no entry for any unit is not refused here
        // either.
        QTest::newRow("good image") << good << QString();
        QTest::newRow("good image without firmware for any unit")
            << packFirmwareImage(version, vendor, model, {}, m_secretKey) << QString();
        // Unsigned input of any kind is reported as not an image. A correctly signed message with
        // an unknown descriptor gets the same text, while an image with a bad signature names the
        // key.
        QTest::newRow("text file") << QByteArray("firmware 1.5.0\n") << notAnImage;
        QTest::newRow("empty file") << QByteArray() << notAnImage;
        QTest::newRow("random bytes") << QByteArray(4096, '\x5a') << notAnImage;
        QTest::newRow("descriptor one bit off, signed")
            << sign(buildFirmwareMessage(version, vendor, model, {{r1(), "blob"}}, nearly)) << notAnImage;
        // The version 1 descriptor gets its own refusal, even though the image is correctly
        // signed.
        QTest::newRow("format version 1")
            << sign(buildFirmwareMessage(version, vendor, model, {{r1(), "blob"}}, uuidBytes(fw_descriptor_uuid1)))
            << QStringLiteral("image format version 1 is not supported");
        QTest::newRow("signed with another key")
            << packFirmwareImage(version, vendor, model, {{r1(), "blob"}}, otherSecretKey) << badSignature;
        QTest::newRow("signature altered") << signatureAltered << badSignature;
        QTest::newRow("firmware altered") << messageAltered << badSignature;
    }

    void refusalNamesTheCause()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, refusal);
        QCOMPARE(checkFirmwareImage(file).text(), refusal);
    }

    void shortFilesRejected_data()
    {
        QTest::addColumn<QByteArray>("file");
        // 63 bytes is shorter than a signature. 64 zero bytes is a signature over an empty message
        // that does not verify. All four are refused without a log line.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray(1, '\x5a');
        QTest::newRow("63 bytes") << QByteArray(63, '\0');
        QTest::newRow("64 zero bytes") << QByteArray(64, '\0');
    }

    void shortFilesRejected()
    {
        QFETCH(QByteArray, file);
        const Opened opened = openImage(file, r1());
        QVERIFY(opened.emptyAndInvalid());
        QVERIFY(opened.log.isEmpty());
    }

    void descriptorAndShortMessages_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QStringList>("log");

        // Every row is correctly signed, so only the message's content decides what is logged.
        // Only the version 2 descriptor goes on to the entry search and its no-entry line. Version
        // 1 logs its own line, and other descriptors log nothing.
        const QByteArray compat = "ABCDEFGHIJKLMNOP";
        const QByteArray uuid2 = uuidBytes(fw_descriptor_uuid2);
        QByteArray nearly = uuid2;
        // Flips the lowest bit of the descriptor's last byte, the opposite end from the byte
        // flipped in refusalNamesTheCause_data.
        nearly[15] = char(nearly[15] ^ 1);
        const QString noEntry = kNoEntryLog + QStringLiteral(" \"ABCDEFGHIJKLMNOP\"");

        QTest::newRow("format version 1")
            << buildFirmwareMessage(QStringLiteral("1.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                                    {{compat, "blob"}}, uuidBytes(fw_descriptor_uuid1))
            << QStringList{kVersion1Log};
        QTest::newRow("unknown descriptor")
            << buildFirmwareMessage(QStringLiteral("1.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                                    {{compat, "blob"}}, QByteArray(16, '\x5a'))
            << QStringList();
        QTest::newRow("descriptor one bit off")
            << buildFirmwareMessage(QStringLiteral("1.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                                    {{compat, "blob"}}, nearly)
            << QStringList();
        QTest::newRow("empty message") << QByteArray() << QStringList();
        // Fifteen bytes cannot hold a whole descriptor, so the message is dropped without a log
        // line.
        QTest::newRow("message shorter than a descriptor") << uuid2.left(15) << QStringList();
        // The descriptor alone, with no header fields, still reaches the entry search and finds
        // nothing.
        QTest::newRow("descriptor alone") << uuid2 << QStringList{noEntry};
        QTest::newRow("exactly 128 bytes") << headerOnly() << QStringList{noEntry};
        // Only 20 bytes follow the header, fewer than the 28 an entry header needs.
        QTest::newRow("entry header cut short") << headerOnly() + compat + le32(28) << QStringList{noEntry};
    }

    void descriptorAndShortMessages()
    {
        QFETCH(QByteArray, message);
        QFETCH(QStringList, log);
        const Opened opened = openImage(sign(message), "ABCDEFGHIJKLMNOP");
        QVERIFY(opened.emptyAndInvalid());
        QCOMPARE(opened.log, log);
    }

    void compatMismatch_data()
    {
        QTest::addColumn<QByteArray>("compat");
        QTest::addColumn<QString>("log");
        // A compat read past its own end would meet the array's terminating NUL and match the first entry,
        // a compat compared only on its first 16 bytes would match the second.
        QTest::newRow("no such revision") << QByteArray("zzzzzzzzzzzzzzzz") << "\"zzzzzzzzzzzzzzzz\"";
        QTest::newRow("15 bytes") << QByteArray("ABCDEFGHIJKLMNO") << "\"ABCDEFGHIJKLMNO\"";
        QTest::newRow("17 bytes") << QByteArray("QRSTUVWXYZabcdefg") << "\"QRSTUVWXYZabcdefg\"";
        QTest::newRow("empty") << QByteArray() << "\"\"";
    }

    void compatMismatch()
    {
        QFETCH(QByteArray, compat);
        QFETCH(QString, log);
        const QByteArray image = packFirmwareImage(
            QStringLiteral("1.0"), QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
            {{QByteArray("ABCDEFGHIJKLMNO\0", 16), "first"}, {"QRSTUVWXYZabcdef", "second"}}, m_secretKey);
        const Opened opened = openImage(image, compat);
        QVERIFY(opened.emptyAndInvalid());
        QCOMPARE(opened.log, QStringList{kNoEntryLog + QLatin1Char(' ') + log});
    }

    void malformedEntries_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("compat");
        QTest::addColumn<QByteArray>("blob");

        // This is a complete r1 entry: data at offset 28, right after its header, 7 bytes long,
        // and a span of 8 that ends the entry at byte 36.
        const QByteArray goodR1 = headerOnly() + rawEntry(r1(), 28, 7, 8, QByteArray("good-r1\0", 8));
        // The r1 entry puts its 2 data bytes 12 bytes past its header, and offset 40 plus span 10
        // ends it at 50 = 28 + 22. The r2 entry skips the "-" with offset 29, and its span of 3
        // ends it at 32.
        QTest::newRow("offset and span honoured")
            << headerOnly() + rawEntry(r1(), 40, 2, 10, QByteArray(12, 'f') + "r1" + QByteArray(8, 'f')) +
                   rawEntry(r2(), 29, 3, 3, "-abc")
            << r2() << QByteArray("abc");
        // The r2 entry is cut to 20 bytes, shorter than its header, so r2 is not found. r1 is
        // still found because it comes first.
        QTest::newRow("header cut short") << goodR1 + rawEntry(r2(), 28, 4, 4, "abcd").left(20) << r2() << QByteArray();
        QTest::newRow("header cut short after the match")
            << goodR1 + rawEntry(r2(), 28, 4, 4, "abcd").left(20) << r1() << QByteArray("good-r1");
        // Offset 28 plus length 5 reaches byte 33 of a 32-byte entry.
        QTest::newRow("data past the end") << goodR1 + rawEntry(r2(), 28, 5, 4, "abcd") << r2() << QByteArray();
        // Offset 28 plus span 8 puts the next entry at 36, past the entry's 32 bytes.
        QTest::newRow("next entry past the end") << goodR1 + rawEntry(r2(), 28, 4, 8, "abcd") << r2() << QByteArray();
        // A sum of zero would put the next entry where this one starts. The search ends there
        // without a match, even though a good r2 entry follows.
        QTest::newRow("offset plus span zero before the match")
            << headerOnly() + rawEntry(r1(), 0, 0, 0, {}) + rawEntry(r2(), 28, 3, 4, QByteArray("abc\0", 4)) << r2()
            << QByteArray();
        QTest::newRow("offset plus span zero on the match")
            << headerOnly() + rawEntry(r2(), 0, 0, 0, {}) << r2() << QByteArray();
        // 0xffffffff + 2 wraps to 1 in 32 bits. It must still count as past the end.
        QTest::newRow("data offset wraps 32 bits")
            << goodR1 + rawEntry(r2(), 0xffffffff, 2, 0, "abcd") << r2() << QByteArray();
        // 0xfffffff0 + 0x10 is 0 in 32 bits, which points back to the entry's own start. The r2
        // entry after it is therefore never reached.
        QTest::newRow("next entry wraps 32 bits")
            << headerOnly() + rawEntry(r1(), 0xfffffff0, 0, 0x10, {}) + rawEntry(r2(), 28, 3, 4, QByteArray("abc\0", 4))
            << r2() << QByteArray();
        QTest::newRow("huge data length") << goodR1 + rawEntry(r2(), 28, 0xffffffff, 4, "abcd") << r2() << QByteArray();
        QTest::newRow("huge data span") << goodR1 + rawEntry(r2(), 28, 4, 0xffffffff, "abcd") << r2() << QByteArray();
    }

    void malformedEntries()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, compat);
        QFETCH(QByteArray, blob);
        const Opened opened = openImage(sign(message), compat);
        // A row expects a valid image exactly when it names firmware bytes, and either way exactly
        // one log line.
        QCOMPARE(opened.valid, !blob.isEmpty());
        QCOMPARE(opened.blob, blob);
        QCOMPARE(opened.log.size(), 1);
        QVERIFY(opened.log.constFirst().startsWith(opened.valid ? QStringLiteral("Found firmware image for device")
                                                                : kNoEntryLog));
    }

    void textsWithoutNuls_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QString>("text");
        // Each field is 32 bytes. NULs are dropped wherever they stand, not only at the end. Row
        // two is 9 bytes, "1", NUL, ".", NUL, NUL, "5", ".", NUL, "0", padded with 23 NULs. The
        // UTF-8 row's letters survive decoding.
        QTest::newRow("trailing NULs") << QByteArray("1.5.0") + QByteArray(27, '\0') << "1.5.0";
        QTest::newRow("NULs between characters") << QByteArray("1\0.\0\0"
                                                               "5.\0"
                                                               "0",
                                                               9) +
                                                        QByteArray(23, '\0')
                                                 << "1.5.0";
        QTest::newRow("leading NULs") << QByteArray(3, '\0') + "1.6" + QByteArray(26, '\0') << "1.6";
        QTest::newRow("all NULs") << QByteArray(32, '\0') << "";
        QTest::newRow("no NUL at all") << QByteArray("1.2.3.4-abcdefghijklmnopqrstuvwx")
                                       << "1.2.3.4-abcdefghijklmnopqrstuvwx";
        QTest::newRow("UTF-8") << QByteArray("1.5-\xc3\x9f\0\xc3\xa5", 9) + QByteArray(23, '\0') << "1.5-ßå";
    }

    void textsWithoutNuls()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, text);
        QCOMPARE(field.size(), 32);
        // Offsets 32, 64 and 96 hold version, vendor and model. Only the replaced field may
        // change, and the other two keep their built texts.
        for (const int offset : {32, 64, 96}) {
            QByteArray message = buildFirmwareMessage(QStringLiteral("version"), QStringLiteral("vendor"),
                                                      QStringLiteral("model"), {{r1(), "blob"}});
            message.replace(offset, 32, field);
            const Opened opened = openImage(sign(message), r1());
            QVERIFY(opened.valid);
            QCOMPARE(opened.version, offset == 32 ? text : QStringLiteral("version"));
            QCOMPARE(opened.vendor, offset == 64 ? text : QStringLiteral("vendor"));
            QCOMPARE(opened.model, offset == 96 ? text : QStringLiteral("model"));
        }
    }

    // Images from other tools are unscrambled with this rule, so it must not drift.
    void scramblingRule()
    {
        // Scrambling zeros exposes the stream that is XORed in: mask byte i % 32 XOR i % 256. 600
        // bytes takes the counter past 255 and back to 0. Scrambling twice restores the input.
        const QByteArray zeros(600, '\0');
        const QByteArray scrambled = scrambleFirmwareMessage(zeros);
        QCOMPARE(scrambled.size(), zeros.size());
        for (int i = 0; i < scrambled.size(); ++i)
            QCOMPARE(uchar(scrambled[i]), uchar(zqt_firmware_mask[i % 32] ^ (i % 256)));
        QCOMPARE(scrambleFirmwareMessage(scrambled), zeros);
    }

    void keyFilesRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray publicKey;
        QByteArray secretKey;
        QVERIFY(generateSigningKeyPair(&publicKey, &secretKey));
        const QString secretPath = dir.filePath(QStringLiteral("secret.sk"));
        // The secret key is stored as hex text, with no read permission for group or others.
        QVERIFY(writeHexKeyFile(secretPath, secretKey, true));
        QCOMPARE(QByteArray::fromHex(readFile(secretPath).trimmed()), secretKey);
        QCOMPARE(QFileInfo(secretPath).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QCOMPARE(readHexKeyFile(secretPath, 64).value(), secretKey);
    }

    void keyFilesRejected_data()
    {
        QTest::addColumn<QByteArray>("content");
        // 32 bytes need exactly 64 hex digits. 62 and 66 are the wrong length, 65 cannot split
        // into bytes, and a blank inside the digits is not accepted.
        QTest::newRow("too short") << QByteArray(62, 'a');
        QTest::newRow("too long") << QByteArray(66, 'a');
        QTest::newRow("odd number of digits") << QByteArray(65, 'a');
        QTest::newRow("not hexadecimal") << QByteArray(62, 'a') + "zz";
        QTest::newRow("digits split by a blank") << QByteArray(32, 'a') + ' ' + QByteArray(32, 'a');
        QTest::newRow("empty") << QByteArray();
    }

    void keyFilesRejected()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("key"));
        QVERIFY(writeFile(path, content));
        const StatusOr<QByteArray> badKey = readHexKeyFile(path, 32);
        QVERIFY(!badKey);
        QVERIFY(!badKey.text().isEmpty());
        // A missing file is also refused with a message.
        const StatusOr<QByteArray> missingKey = readHexKeyFile(dir.filePath(QStringLiteral("missing")), 32);
        QVERIFY(!missingKey);
        QVERIFY(!missingKey.text().isEmpty());
    }

    void fwpackKeygenAndPack()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString publicPath = dir.filePath(QStringLiteral("own.pk"));
        const QString secretPath = dir.filePath(QStringLiteral("own.sk"));
        ToolRun run = runFwpack(
            {QStringLiteral("keygen"), QStringLiteral("--public"), publicPath, QStringLiteral("--secret"), secretPath});
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The new key's fingerprint, and the same for the key file later.
        QCOMPARE(run.out, "key fingerprint " + readFile(publicPath).left(16) + '\n');
        const ToolRun fingerprint = runFwpack({QStringLiteral("fingerprint"), QStringLiteral("--public"), publicPath});
        QVERIFY(fingerprint.finished);
        QCOMPARE(fingerprint.exitCode, 0);
        QCOMPARE(fingerprint.out, run.out);
        const QByteArray ownPublic = QByteArray::fromHex(readFile(publicPath).trimmed());
        const QByteArray ownSecret = QByteArray::fromHex(readFile(secretPath).trimmed());
        QCOMPARE(ownPublic.size(), 32);
        QCOMPARE(ownSecret.size(), 64);
        unsigned char derived[32];
        QCOMPARE(crypto_sign_ed25519_sk_to_pk(derived, reinterpret_cast<const unsigned char *>(ownSecret.data())), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(derived), 32), ownPublic);
        // The tool's secret key file must also be unreadable by group and others.
        QCOMPARE(QFileInfo(secretPath).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        QByteArray firmware2;
        for (int i = 0; i < 3000; ++i)
            firmware2.append(char(i % 251));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("r1.bin")), "revision one firmware"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("r2.bin")), firmware2));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("other.bin")), "other"));
        const QByteArray other = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
        // The three entries name their compat in three ways: the revision name r1, r2's UUID in
        // dashed text form, and 32 hex digits.
        const auto packArguments = [&](const QString &key, const QString &output) {
            return QStringList{
                QStringLiteral("pack"),
                QStringLiteral("--key"),
                key,
                QStringLiteral("--version"),
                QStringLiteral("1.6.0"),
                QStringLiteral("--vendor"),
                QStringLiteral("TALVO"),
                QStringLiteral("--model"),
                QStringLiteral("ZQTMV500"),
                QStringLiteral("--entry"),
                QStringLiteral("r1:") + dir.filePath(QStringLiteral("r1.bin")),
                QStringLiteral("--entry"),
                QStringLiteral("21DE3EF2-09BF-4A78-83A0-9EB750DF2E57:") + dir.filePath(QStringLiteral("r2.bin")),
                QStringLiteral("--entry"),
                QString::fromLatin1(other.toHex()) + QLatin1Char(':') + dir.filePath(QStringLiteral("other.bin")),
                QStringLiteral("--output"),
                output};
        };

        const QString trustedPath = dir.filePath(QStringLiteral("trusted.crp"));
        run = runFwpack(packArguments(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"), trustedPath));
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QByteArray trusted = readFile(trustedPath);
        const QList<QPair<QByteArray, QByteArray>> expected{
            {r1(), "revision one firmware"}, {r2(), firmware2}, {other, "other"}};
        for (const auto &entry : expected) {
            const Opened opened = openImage(trusted, entry.first);
            QVERIFY(opened.valid);
            QCOMPARE(opened.blob, entry.second);
            QCOMPARE(opened.version, QStringLiteral("1.6.0"));
            QCOMPARE(opened.vendor, QStringLiteral("TALVO"));
            QCOMPARE(opened.model, QStringLiteral("ZQTMV500"));
        }

        // Signed with a key the build does not trust: well formed, yet refused.
        const QString untrustedPath = dir.filePath(QStringLiteral("untrusted.crp"));
        run = runFwpack(packArguments(secretPath, untrustedPath));
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QByteArray untrusted = readFile(untrustedPath);
        QByteArray message(untrusted.size(), '\0');
        unsigned long long messageLength = 0;
        QCOMPARE(crypto_sign_open(reinterpret_cast<unsigned char *>(message.data()), &messageLength,
                                  reinterpret_cast<const unsigned char *>(untrusted.constData()), untrusted.size(),
                                  reinterpret_cast<const unsigned char *>(ownPublic.constData())),
                 0);
        // The untrusted image holds the same message as the trusted one after its 64-byte
        // signature, so the two differ only in their signatures.
        QCOMPARE(QByteArray(message.constData(), int(messageLength)), trusted.mid(64));
        QVERIFY(openImage(untrusted, r1()).emptyAndInvalid());
    }

    void fwpackRejectsBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The placeholders are replaced in the test function, because the paths depend on that
        // run's temporary directory.
        const QStringList pack{QStringLiteral("pack"),      QStringLiteral("--key"),   QStringLiteral("@KEY@"),
                               QStringLiteral("--version"), QStringLiteral("1.0"),     QStringLiteral("--vendor"),
                               QStringLiteral("TALVO"),     QStringLiteral("--model"), QStringLiteral("ZQTMV500"),
                               QStringLiteral("--output"),  QStringLiteral("@OUT@")};
        const auto withEntry = [&](const QString &entry) {
            return pack + QStringList{QStringLiteral("--entry"), entry};
        };
        QTest::newRow("no command") << QStringList();
        QTest::newRow("unknown command") << QStringList{QStringLiteral("sign"), QStringLiteral("--output"),
                                                        QStringLiteral("@OUT@")};
        QTest::newRow("unknown option") << withEntry(QStringLiteral("r1:@FW@")) + QStringList{QStringLiteral("--fast")};
        QTest::newRow("keygen without --secret")
            << QStringList{QStringLiteral("keygen"), QStringLiteral("--public"), QStringLiteral("@OUT@")};
        QTest::newRow("fingerprint without --public") << QStringList{QStringLiteral("fingerprint")};
        // A public key file given where a secret key is needed is refused, as is the reverse in
        // "public key given as secret".
        QTest::newRow("fingerprint of a secret key")
            << QStringList{QStringLiteral("fingerprint"), QStringLiteral("--public"), QStringLiteral("@KEY@")};
        QTest::newRow("pack without --entry") << pack;
        QTest::newRow("entry without colon") << withEntry(QStringLiteral("r1"));
        QTest::newRow("unknown revision name") << withEntry(QStringLiteral("r3:@FW@"));
        // 31 hex digits fall one short of a 16-byte compat.
        QTest::newRow("31 hex digits") << withEntry(QStringLiteral("0123456789abcdef0123456789abcde:@FW@"));
        QTest::newRow("not hexadecimal") << withEntry(QStringLiteral("0123456789abcdef0123456789abcdeg:@FW@"));
        QTest::newRow("missing firmware file") << withEntry(QStringLiteral("r1:@DIR@/missing.bin"));
        QTest::newRow("public key given as secret")
            << withEntry(QStringLiteral("r1:@FW@")).replaceInStrings(QStringLiteral("@KEY@"), QStringLiteral("@PK@"));
        // 33 characters cannot fit the 32-byte version field.
        QTest::newRow("version over 32 bytes")
            << withEntry(QStringLiteral("r1:@FW@"))
                   .replaceInStrings(QStringLiteral("1.0"), QString(33, QLatin1Char('1')));
    }

    void fwpackRejectsBadArguments()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("fw.bin")), "firmware"));
        const QString output = dir.filePath(QStringLiteral("out"));
        arguments.replaceInStrings(QStringLiteral("@KEY@"), QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"));
        arguments.replaceInStrings(QStringLiteral("@PK@"), QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.pk"));
        arguments.replaceInStrings(QStringLiteral("@FW@"), dir.filePath(QStringLiteral("fw.bin")));
        arguments.replaceInStrings(QStringLiteral("@OUT@"), output);
        arguments.replaceInStrings(QStringLiteral("@DIR@"), dir.path());

        const ToolRun run = runFwpack(arguments);
        QVERIFY(run.finished);
        QVERIFY(run.exitCode != 0);
        QVERIFY(!run.err.trimmed().isEmpty());
        // A refused run must leave no output file behind.
        QVERIFY(!QFile::exists(output));
    }

    void fwpackHelpNamesEveryOption()
    {
        const ToolRun run = runFwpack({QStringLiteral("--help")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        // The help text must mention every command, option, the entry syntax and both revision
        // names.
        for (const char *word :
             {"keygen", "fingerprint", "pack", "--public", "--secret", "--key", "--version", "--vendor", "--model",
              "--entry", "--output", "COMPAT:FIRMWAREFILE", "r1", "r2", "--help"}) {
            QVERIFY2(run.out.contains(word), word);
        }
    }
};

QTEST_GUILESS_MAIN(TestFirmware)
#include "tst_firmware.moc"
