// The window's firmware upgrade workflow: choosing a signed image, the refusal of unusable files,
// the upgrade question, the boot loader exchange with an instrument on a pseudo-terminal, and the
// progress bar.
#include "device-serial.h"
#include "firmware-pack.h"
#include "firmware.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "ptyinstrument.h"
#include "settings-keys.h"
#include "testbytes.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Two paths name the same directory exactly when their canonical forms match, which removes
// symbolic links and temporary-directory aliases; a path that does not exist gives an empty
// string, so two missing paths would also compare equal.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Key of the one blob that images in these tests carry for the connected instrument; the
// invalid-file rows pack a blob under uuid_compat_stm32g070kb_r2 instead, and the window refuses
// that image.
QByteArray r1()
{
    return uuidBytes(uuid_compat_stm32g071kb_r1);
}

// Fills the blob so that byte i is i*13+5 cut to a char, e.g. 0→5, 1→18, 19→252, 20→265 which
// wraps to 9. Because 13 is odd, the first 256 bytes are all different, so a shifted, dropped or
// repeated byte in the written data fails the comparison.
QByteArray testBlob(int size)
{
    QByteArray blob;
    for (int i = 0; i < size; ++i)
        blob.append(char(i * 13 + 5));
    return blob;
}

// What a message box handler saw; shown stays false when no message box came, and every test
// checks it before reading the other fields.
struct SeenMessageBox
{
    bool shown = false;
    QWidget *parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Records the message box and presses answer; NoButton closes it the way Escape does.
ModalHandler answerMessageBox(const std::shared_ptr<SeenMessageBox> &seen, QMessageBox::StandardButton answer,
                              std::function<void()> beforeAnswer = {})
{
    // The record is held through the shared pointer, so the handler can fill it whenever the modal
    // appears, and the test reads it once the window's call returns.
    return [seen, answer, beforeAnswer](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Any other modal is closed without being recorded, so shown stays false and the test
        // fails instead of waiting on a dialog nobody answers.
        if (!box) {
            modal->close();
            return;
        }
        seen->shown = true;
        seen->parent = box->parentWidget();
        seen->icon = box->icon();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->buttons = box->standardButtons();
        // defaultButton() gives the push button; standardButton() maps it back to its enum value,
        // or NoButton when the box has no default.
        seen->defaultButton = box->standardButton(box->defaultButton());
        // Runs while the box is still open, so a step placed here, such as arming the next handler
        // or closing the port, happens before the window's exec() returns and its code goes on.
        if (beforeAnswer)
            beforeAnswer();
        if (answer == QMessageBox::NoButton)
            box->reject();
        else
            box->button(answer)->click();
    };
}

// Counts and closes a modal dialog that a test does not expect, so that a wrong dialog fails the
// test instead of hanging it. Once the test that owns the counter is over, it leaves dialogs alone.
ModalHandler unexpectedModal(const std::shared_ptr<int> &counter)
{
    // The handler holds only a weak reference, so once the test's counter is gone it neither keeps
    // it alive nor writes to it.
    const std::weak_ptr<int> weak = counter;
    return [weak](QWidget *modal) {
        const std::shared_ptr<int> count = weak.lock();
        if (!count)
            return;
        ++*count;
        // A dialog is rejected so that its exec() returns Rejected; any other modal widget is
        // simply closed.
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    };
}

// Arms the guard for the next modal only. Tests arm it from a beforeAnswer step, so it catches
// whatever dialog follows the expected ones, and the counter stays at zero when none does.
void answerUnexpectedModal(const std::shared_ptr<int> &counter)
{
    answerNextModal(unexpectedModal(counter), 1000);
}

// Opens the instrument's port in the window and lets the instrument identify itself.
bool connectAndIdentify(MainWindow &window, PtyInstrument &instrument, const QByteArray &identification,
                        bool answersCompat)
{
    // A null device means the port did not open; the instrument's "*idn?\n" shows the window began
    // identifying.
    openInstrumentPort(window, instrument);
    if (!window.device || !instrument.waitForReceived("*idn?\n"))
        return false;
    instrument.sendLine(identification);
    // Callers pass true for versions such as 1.4, 1.5 and 1.10, which the program queries with
    // "@00\n", and false for 1.3.9 and 1.2, which it does not query.
    if (answersCompat) {
        if (!instrument.waitForReceived("@00\n"))
            return false;
        instrument.sendLine("*COMPAT = 3cc3a93f426145ff95bf653df2686cb0");
    }
    // "*MGMT" is answered with "*IDN?\n": once that arrives, everything sent in answer to the
    // identification (such as the parameter read-back) has arrived too and can be dropped.
    instrument.sendLine("*MGMT");
    if (!instrument.waitForReceived("*IDN?\n"))
        return false;
    // Clears everything so far, so later takeLine() and sentNothing() checks see only what the
    // test itself causes.
    instrument.clearReceived();
    // Field 3 of the comma list is the version, e.g. "TALVO,ZQTMV500,1234,1.3.9" gives "1.3.9";
    // with fewer than four fields value(3) is empty, and the comparison fails unless the window
    // also shows an empty version.
    return window.device->version == QString::fromLatin1(identification.split(',').value(3));
}

// True when the program sent nothing since the last clearReceived(): the probe's answer is
// the first and only thing received.
bool sentNothing(PtyInstrument &instrument)
{
    // Anything the program sent before the probe would be taken first or would remain in
    // received() afterwards, and either case gives false.
    instrument.sendLine("*MGMT");
    return instrument.takeLine() == "*IDN?\n" && instrument.received().isEmpty();
}

} // namespace

class TestFirmwareWorkflow : public QObject
{
    Q_OBJECT

private:
    // Loaded once for the whole run; images signed with it are accepted, and one row signs with
    // another key to get an image that is refused.
    QByteArray m_secretKey;

private slots:
    void initTestCase()
    {
        QString error;
        // An empty key ends the run at once, with the loader's error as the message.
        m_secretKey = testFirmwareSecretKey(&error);
        QVERIFY2(!m_secretKey.isEmpty(), qPrintable(error));
    }
    // Each test and data row starts with its own settings, so a directory remembered by one cannot
    // leak into another; nothingWithoutPort and cancelStoresNothing rely on this.
    void init() { isolateSettings(); }

    void upgradeThroughBootLoader_data();
    void upgradeThroughBootLoader();
    void invalidFileRefused_data();
    void invalidFileRefused();
    void question_data();
    void question();
    void cancelStoresNothing_data();
    void cancelStoresNothing();
    void nothingWithoutPort();
    void portClosedWhileDialogOpen_data();
    void portClosedWhileDialogOpen();
    void progress_data();
    void progress();
    void upgradeGivenUp_data();
    void upgradeGivenUp();
    void upgradeRefusedWhileUploadRuns();
};

void TestFirmwareWorkflow::upgradeThroughBootLoader_data()
{
    QTest::addColumn<bool>("newFirmwareStarts");
    QTest::addColumn<QByteArray>("restartedVersion");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("new firmware starts") << true << QByteArray("1.4.0")
                                         << "Firmware upgrade done: ZQTMV500 now runs 1.4.0";
    QTest::newRow("same version in four parts")
        << true << QByteArray("1.4.0.0") << "Firmware upgrade done: ZQTMV500 now runs 1.4.0.0";
    QTest::newRow("another version starts")
        << true << QByteArray("1.4.1")
        << "Firmware upgrade done: ZQTMV500 now runs 1.4.1, not the image's version 1.4.0";
    // The unit still runs the firmware it had: the image did not take, whatever was written.
    QTest::newRow("the older version starts again")
        << true << QByteArray("1.3.9")
        << "Firmware upgrade failed: the instrument came back with version 1.3.9, not the image's version 1.4.0";
    QTest::newRow("an older version starts")
        << true << QByteArray("1.3.0")
        << "Firmware upgrade failed: the instrument came back with version 1.3.0, not the image's version 1.4.0";
    QTest::newRow("boot loader answers again")
        << false << QByteArray()
        << "Firmware upgrade failed: the instrument restarted into its boot loader (ZQTMV500-BS 1.3.0)";
}

void TestFirmwareWorkflow::upgradeThroughBootLoader()
{
    QFETCH(bool, newFirmwareStarts);
    QFETCH(QByteArray, restartedVersion);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("thermavik-1.4.0.crp"));
    const QByteArray blob = testBlob(250);
    // A 250-byte image for 1.4.0, newer than the 1.3.9 the instrument reports, so the question
    // reads Upgrade.
    QVERIFY(writeFile(path, packFirmwareImage(QStringLiteral("1.4.0"), QStringLiteral("TALVO"),
                                              QStringLiteral("ZQTMV500"), {{r1(), blob}}, m_secretKey)));
    QTemporaryDir remembered;
    // A directory stored in advance shows that the file dialog opens there, and that choosing a
    // file replaces it with the chosen file's directory.
    QSettings().setValue(SettingsKeys::firmwareUpgradeLastPath, remembered.path());

    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, "TALVO,ZQTMV500,1234,1.3.9", false));
    // A value no step of the upgrade reports, so reading 0 after the erase request shows the
    // window reset the bar.
    window.ui->progressBar->setValue(55);

    const auto unexpected = std::make_shared<int>(0);
    const auto fileDialog = std::make_shared<SeenFileDialog>();
    const auto question = std::make_shared<SeenMessageBox>();
    LogCapture log;
    // The handlers chain: the file dialog handler picks path and arms the question handler, and
    // that one arms the unexpected-modal guard before answering Yes.
    answerFileDialog(path, fileDialog,
                     answerMessageBox(question, QMessageBox::Yes, [unexpected] { answerUnexpectedModal(unexpected); }));
    QTest::mouseClick(window.ui->upgradeButton, Qt::LeftButton);

    QVERIFY(fileDialog->shown);
    QVERIFY(!fileDialog->hasParent);
    QCOMPARE(canonical(fileDialog->directory), canonical(remembered.path()));
    QCOMPARE(fileDialog->nameFilters, QStringList(QStringLiteral("Firmware files (*.crp)")));
    QCOMPARE(fileDialog->acceptMode, QFileDialog::AcceptOpen);
    QCOMPARE(fileDialog->fileMode, QFileDialog::ExistingFile);
    // The chosen file's directory is stored, not the file path itself.
    QCOMPARE(canonical(QSettings().value(SettingsKeys::firmwareUpgradeLastPath).toString()), canonical(dir.path()));

    QVERIFY(question->shown);
    QCOMPARE(question->parent, static_cast<QWidget *>(&window));
    QCOMPARE(question->icon, QMessageBox::Question);
    QCOMPARE(question->title, QStringLiteral("Firmware upgrade"));
    QCOMPARE(question->text, QStringLiteral("Upgrade firmware from version 1.3.9 to version 1.4.0?"));
    QCOMPARE(question->buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question->defaultButton, QMessageBox::Yes);

    const QStringList lines = log.messages();
    // The log lines show the image's header and blob size were read from the file, not from its
    // name.
    for (const QString &expected :
         {QStringLiteral("firmware vendor: \"TALVO\""), QStringLiteral("firmware model: \"ZQTMV500\""),
          QStringLiteral("firmware version: \"1.4.0\""), QStringLiteral("firmware blob size: 250")})
        QVERIFY2(lines.contains(expected), qPrintable(expected));

    // The application is sent into its boot loader, which is then managed through the upgrade.
    QCOMPARE(instrument.takeLine(), QByteArray(":system:reset\n"));
    // Announcing the boot loader makes the program send a single 0x03 byte and nothing more; the
    // exact comparison below checks there is no other byte.
    instrument.sendLine("*BOOTSTRAP v1");
    QVERIFY(instrument.waitForReceived("\x03"));
    QCOMPARE(instrument.received(), QByteArray("\x03"));
    instrument.clearReceived();
    instrument.sendLine("*MGMT");
    QCOMPARE(instrument.takeLine(), QByteArray("*IDN?\n"));
    // The boot loader identifies with its own model name and version 1.3.0; that text returns in
    // the failure row's outcome.
    instrument.sendLine("TALVO,ZQTMV500-BS,1,1.3.0");
    QCOMPARE(instrument.takeLine(), QByteArray("flash erase\n"));
    QCOMPARE(window.ui->progressBar->value(), 0);

    // 250 bytes are filled to 256 and written in blocks of 112; the last block reports 336 of 256.
    const QVector<int> progress = {44, 87, 100};
    // Each pass answers the previous command (erase for the first, write after that) and reads the
    // next one until "boot\n" ends the exchange. Each write is "flash write <offset> <hex data>",
    // where the offset is the bytes written so far as six hex digits, e.g. the second block at 112
    // is "000070".
    QByteArray written;
    int block = 0;
    for (;;) {
        instrument.sendLine(block == 0 ? "*ERASE_OK" : "*WRITE_OK");
        const QByteArray line = instrument.takeLine();
        if (line == "boot\n")
            break;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields.at(0) + ' ' + fields.at(1), QByteArray("flash write"));
        QCOMPARE(fields.at(2), QByteArray::number(written.size(), 16).rightJustified(6, '0'));
        written += QByteArray::fromHex(fields.at(3));
        QVERIFY(block < progress.size());
        QCOMPARE(window.ui->progressBar->value(), progress.at(block));
        // Its own page shows the upgrade's progress; the status bar is not the table upload's.
        QVERIFY(!window.ui->statusBar->currentMessage().startsWith(QStringLiteral("Uploading table")));
        ++block;
    }
    QCOMPARE(block, progress.size());
    // Only the first 250 bytes are compared with the blob; the 6 filler bytes' values are left
    // open.
    QCOMPARE(written.size(), 256);
    QCOMPARE(written.left(250), blob);
    // After "boot" the program waits; the guard counter shows no dialog came up during the writes
    // either.
    QVERIFY(sentNothing(instrument));
    QCOMPARE(*unexpected, 0);

    // Written is not yet running: the outcome is told once the instrument identifies itself again.
    QCOMPARE(window.ui->statusBar->currentMessage(),
             QStringLiteral("Firmware upgrade: written, waiting for the instrument to restart"));
    if (newFirmwareStarts) {
        // The application announces itself with the restarted version; the program asks for
        // identification before it judges the outcome.
        instrument.sendLine("*APP ZQTMV500 " + restartedVersion);
        QCOMPARE(instrument.takeLine(), QByteArray("*IDN?\n"));
        instrument.sendLine("TALVO,ZQTMV500,1234," + restartedVersion);
        // Firmware from 1.4.0.0 on is asked for its compatibility identifier.
        if (!restartedVersion.startsWith("1.3.")) {
            QCOMPARE(instrument.takeLine(), QByteArray("@00\n"));
            instrument.sendLine("*COMPAT = 3cc3a93f426145ff95bf653df2686cb0");
        }
    } else {
        // Here the instrument comes back as the boot loader again: "*MGMT" triggers
        // identification, and the "-BS" answer is judged as a failed upgrade.
        instrument.sendLine("*MGMT");
        QCOMPARE(instrument.takeLine(), QByteArray("*IDN?\n"));
        instrument.sendLine("TALVO,ZQTMV500-BS,1,1.3.0");
    }
    // Retried because the outcome is set as the answer is read through the event loop.
    QTRY_COMPARE(window.ui->statusBar->currentMessage(), outcome);
    // The version label follows the restarted application, or shows the boot loader's 1.3.0.
    QCOMPARE(window.ui->versionValue->text(),
             newFirmwareStarts ? QString::fromLatin1(restartedVersion) : QStringLiteral("1.3.0"));
    // Told once: a later identification is no upgrade's outcome.
    window.ui->statusBar->clearMessage();
    instrument.clearReceived();
    instrument.sendLine("*MGMT");
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    instrument.sendLine("TALVO,ZQTMV500,1234,1.3.9");
    QTRY_COMPARE(window.ui->versionValue->text(), QStringLiteral("1.3.9"));
    // The status stays empty after the later identification: the outcome is reported only once per
    // upgrade.
    QCOMPARE(window.ui->statusBar->currentMessage(), QString());
}

// Five files the window must refuse in the same way: not an image, empty, signed with a foreign
// key, changed after signing, and signed correctly but carrying no blob for this instrument.
void TestFirmwareWorkflow::invalidFileRefused_data()
{
    QTest::addColumn<QByteArray>("file");

    const QByteArray blob = testBlob(100);
    const QString version = QStringLiteral("1.4.0");
    const QString vendor = QStringLiteral("TALVO");
    const QString model = QStringLiteral("ZQTMV500");
    QByteArray otherPublicKey;
    QByteArray otherSecretKey;
    // A second key pair; its secret key gives an image that is well formed but whose signature
    // this program must not accept.
    QVERIFY(generateSigningKeyPair(&otherPublicKey, &otherSecretKey));
    QByteArray altered = packFirmwareImage(version, vendor, model, {{r1(), blob}}, m_secretKey);
    // A single bit flipped at offset 200 of the signed image must be enough for the file to be
    // refused.
    altered[200] = char(altered.at(200) ^ 0x01);

    QTest::newRow("not an image") << QByteArray("firmware\n");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("signed with another key")
        << packFirmwareImage(version, vendor, model, {{r1(), blob}}, otherSecretKey);
    QTest::newRow("altered after signing") << altered;
    QTest::newRow("no firmware for this revision")
        << packFirmwareImage(version, vendor, model, {{uuidBytes(uuid_compat_stm32g070kb_r2), blob}}, m_secretKey);
}

// Each refusal shows the same critical box with only Ok, remembers the directory and sends nothing
// to the instrument.
void TestFirmwareWorkflow::invalidFileRefused()
{
    QFETCH(QByteArray, file);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.crp"));
    QVERIFY(writeFile(path, file));
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, "TALVO,ZQTMV500,1234,1.3.9", false));

    const auto unexpected = std::make_shared<int>(0);
    const auto fileDialog = std::make_shared<SeenFileDialog>();
    const auto box = std::make_shared<SeenMessageBox>();
    answerFileDialog(path, fileDialog,
                     answerMessageBox(box, QMessageBox::Ok, [unexpected] { answerUnexpectedModal(unexpected); }));
    // Calls the slot directly; the click path is covered by upgradeThroughBootLoader.
    window.firmwareUpgradeButtonClicked();

    QVERIFY(box->shown);
    QCOMPARE(box->parent, static_cast<QWidget *>(&window));
    QCOMPARE(box->icon, QMessageBox::Critical);
    QCOMPARE(box->title, QStringLiteral("Firmware upgrade"));
    QCOMPARE(box->text, QStringLiteral("Invalid or unsupported firmware file"));
    QCOMPARE(box->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->defaultButton, QMessageBox::Ok);
    // The directory is remembered even though the file was of no use.
    QCOMPARE(canonical(QSettings().value(SettingsKeys::firmwareUpgradeLastPath).toString()), canonical(dir.path()));
    QVERIFY(sentNothing(instrument));
    QCOMPARE(*unexpected, 0);
}

// The answer column holds the button as an int and is cast back in the test. The rows pin the
// comparison: "1.4" against "1.4.0" are equal once missing parts count as zero and still read
// Upgrade; 1.10 against 1.9 compares 10 with 9 as numbers, so it is a downgrade, where text order
// would call it an upgrade; "1.2a" has a part that is no number and reads Downgrade.
void TestFirmwareWorkflow::question_data()
{
    QTest::addColumn<QByteArray>("identification");
    QTest::addColumn<bool>("answersCompat");
    QTest::addColumn<QString>("imageVersion");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("text");

    QTest::newRow("older instrument, No")
        << QByteArray("TALVO,ZQTMV500,1,1.3.9") << false << "1.4.0" << int(QMessageBox::No)
        << "Upgrade firmware from version 1.3.9 to version 1.4.0?";
    QTest::newRow("equal after padding, No")
        << QByteArray("TALVO,ZQTMV500,1,1.4") << true << "1.4.0" << int(QMessageBox::No)
        << "Upgrade firmware from version 1.4 to version 1.4.0?";
    QTest::newRow("numeric order, closed")
        << QByteArray("TALVO,ZQTMV500,1,1.10") << true << "1.9" << int(QMessageBox::NoButton)
        << "Downgrade firmware from version 1.10 to version 1.9?";
    QTest::newRow("newer instrument, No")
        << QByteArray("TALVO,ZQTMV500,1,1.5") << true << "1.4.2" << int(QMessageBox::No)
        << "Downgrade firmware from version 1.5 to version 1.4.2?";
    QTest::newRow("part that is no number, No")
        << QByteArray("TALVO,ZQTMV500,1,1.2") << false << "1.2a" << int(QMessageBox::No)
        << "Downgrade firmware from version 1.2 to version 1.2a?";
}

// Whatever the answer, No or closing the box, nothing may reach the instrument.
void TestFirmwareWorkflow::question()
{
    QFETCH(QByteArray, identification);
    QFETCH(bool, answersCompat);
    QFETCH(QString, imageVersion);
    QFETCH(int, answer);
    QFETCH(QString, text);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.crp"));
    QVERIFY(writeFile(path, packFirmwareImage(imageVersion, QStringLiteral("TALVO"), QStringLiteral("ZQTMV500"),
                                              {{r1(), testBlob(64)}}, m_secretKey)));
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, identification, answersCompat));

    const auto unexpected = std::make_shared<int>(0);
    const auto fileDialog = std::make_shared<SeenFileDialog>();
    const auto box = std::make_shared<SeenMessageBox>();
    answerFileDialog(path, fileDialog, answerMessageBox(box, QMessageBox::StandardButton(answer), [unexpected] {
                         answerUnexpectedModal(unexpected);
                     }));
    window.firmwareUpgradeButtonClicked();

    QVERIFY(box->shown);
    QCOMPARE(box->icon, QMessageBox::Question);
    QCOMPARE(box->text, text);
    QVERIFY(sentNothing(instrument));
    QCOMPARE(*unexpected, 0);
}

void TestFirmwareWorkflow::cancelStoresNothing_data()
{
    QTest::addColumn<bool>("remembers");
    QTest::newRow("directory remembered before") << true;
    QTest::newRow("nothing remembered") << false;
}

// Cancelling the file dialog must leave the setting untouched: still the directory stored before,
// or still absent.
void TestFirmwareWorkflow::cancelStoresNothing()
{
    QFETCH(bool, remembers);

    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, "TALVO,ZQTMV500,1234,1.3.9", false));
    QTemporaryDir remembered;
    if (remembers)
        QSettings().setValue(SettingsKeys::firmwareUpgradeLastPath, remembered.path());
    const QVariant before = QSettings().value(SettingsKeys::firmwareUpgradeLastPath);

    const auto unexpected = std::make_shared<int>(0);
    const auto fileDialog = std::make_shared<SeenFileDialog>();
    // An empty path with only the unexpected-modal guard chained, so any dialog after the file
    // dialog is counted as a failure.
    answerFileDialog(QString(), fileDialog, unexpectedModal(unexpected));
    window.firmwareUpgradeButtonClicked();
    QVERIFY(fileDialog->shown);
    if (remembers)
        QCOMPARE(canonical(fileDialog->directory), canonical(remembered.path()));
    QCOMPARE(QSettings().value(SettingsKeys::firmwareUpgradeLastPath), before);
    QCOMPARE(QSettings().contains(SettingsKeys::firmwareUpgradeLastPath), remembers);
    QVERIFY(sentNothing(instrument));
    QCOMPARE(*unexpected, 0);
}

// No port is opened, so the window has no device; the button must show no dialog and store no
// directory.
void TestFirmwareWorkflow::nothingWithoutPort()
{
    MainWindow window;
    const auto unexpected = std::make_shared<int>(0);
    answerUnexpectedModal(unexpected);
    window.firmwareUpgradeButtonClicked();
    QCOMPARE(*unexpected, 0);
    QVERIFY(!QSettings().contains(SettingsKeys::firmwareUpgradeLastPath));
}

void TestFirmwareWorkflow::portClosedWhileDialogOpen_data()
{
    QTest::addColumn<bool>("duringQuestion");
    QTest::newRow("during the file dialog") << false;
    QTest::newRow("during the question") << true;
}

// The close button is pressed while a modal is up, either the file dialog or the question. Once
// that dialog returns, the window must not start an upgrade on the device that was closed.
void TestFirmwareWorkflow::portClosedWhileDialogOpen()
{
    QFETCH(bool, duringQuestion);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.crp"));
    QVERIFY(writeFile(path, packFirmwareImage(QStringLiteral("1.4.0"), QStringLiteral("TALVO"),
                                              QStringLiteral("ZQTMV500"), {{r1(), testBlob(64)}}, m_secretKey)));
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, "TALVO,ZQTMV500,1234,1.3.9", false));

    const auto unexpected = std::make_shared<int>(0);
    const auto fileDialog = std::make_shared<SeenFileDialog>();
    const auto box = std::make_shared<SeenMessageBox>();
    // Handlers hold the window weakly: they must not outlive it if a dialog never appears.
    const QPointer<MainWindow> target = &window;
    if (duringQuestion) {
        answerFileDialog(path, fileDialog, answerMessageBox(box, QMessageBox::Yes, [target, unexpected] {
                             if (target)
                                 target->serialPortCloseButtonClicked();
                             answerUnexpectedModal(unexpected);
                         }));
    } else {
        // A handler written out here instead of answerFileDialog, so the port can be closed while
        // the file dialog is still open, before the file is accepted.
        answerNextModal([fileDialog, path, target, unexpected](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            fileDialog->shown = true;
            if (target)
                target->serialPortCloseButtonClicked();
            answerUnexpectedModal(unexpected);
            // The guard is armed first, so a question or error box shown after the file is
            // accepted would be counted.
            acceptFile(dialog, path);
        });
    }
    // The closed port's Device is only scheduled for deletion; it must not have been handed the upgrade.
    const QPointer<Device> closedDevice = window.device;
    window.firmwareUpgradeButtonClicked();
    // Either the closed device has already been deleted, or its upgradeStep is still -1.
    QVERIFY(closedDevice.isNull() || closedDevice->upgradeStep == -1);
    QVERIFY(fileDialog->shown);
    QCOMPARE(box->shown, duringQuestion);
    QVERIFY(!window.device);
    QCOMPARE(*unexpected, 0);

    // Reopening shows that only the opening sequence reached the instrument.
    instrument.clearReceived();
    window.serialPortOpenButtonClicked();
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // Reopening sends exactly the opening sequence, which shows no reset or flash command went out
    // before the port closed.
    QCOMPARE(instrument.received(), QByteArray("\x03\n*idn?\n"));
}

void TestFirmwareWorkflow::progress_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("stateMax");
    QTest::addColumn<int>("percent");

    // The rows pin the mapping: state 0 of 50 already shows 2, as if one step were done, 49 of 50
    // reaches 100, 51 of 104 gives 50, 0 of 1000 stays 0, and both an overshoot and a maximum of 0
    // give 100.
    QTest::newRow("start of 50") << 0 << 50 << 2;
    QTest::newRow("last of 50") << 49 << 50 << 100;
    QTest::newRow("overshoot") << 120 << 100 << 100;
    QTest::newRow("start of 1000") << 0 << 1000 << 0;
    QTest::newRow("nothing to send") << 0 << 0 << 100;
    QTest::newRow("half of 104") << 51 << 104 << 50;
}

void TestFirmwareWorkflow::progress()
{
    QFETCH(int, state);
    QFETCH(int, stateMax);
    QFETCH(int, percent);

    MainWindow window;
    // 55 is no row's expected value, so each comparison shows that deviceProgress wrote the bar.
    window.ui->progressBar->setValue(55);
    window.deviceProgress(state, stateMax);
    QCOMPARE(window.ui->progressBar->value(), percent);
}

void TestFirmwareWorkflow::upgradeGivenUp_data()
{
    QTest::addColumn<QByteArray>("identification");
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QByteArray>("restart");
    QTest::addColumn<QString>("text");

    // %1 names where the upgrade stopped. An application model starts with the reset, a "-BS" boot
    // loader model starts with the erase. In the second row, erase and one write are answered and
    // block 2 gets no reply; the 300-byte blob takes three blocks.
    const QString stalled = QStringLiteral("The firmware upgrade stopped at %1: the instrument stopped answering.\n\n"
                                           "Press Upgrade again, or close and reopen the port and then press Upgrade.");
    QTest::newRow("silent after the reset")
        << QByteArray("TALVO,ZQTMV500,1234,1.3.9") << QList<QByteArray>{"*RESET command"}
        << QByteArray(":system:reset\n") << stalled.arg(QStringLiteral("the restart into the boot loader"));
    QTest::newRow("silent after two blocks")
        << QByteArray("TALVO,ZQTMV500-BS,7,1.3.9") << QList<QByteArray>{"*ERASE_OK", "*WRITE_OK"}
        << QByteArray("flash erase\n") << stalled.arg(QStringLiteral("block 2 of 3"));
    QTest::newRow("boot window missed")
        << QByteArray("TALVO,ZQTMV500,1234,1.3.9")
        << QList<QByteArray>{"*RESET command", "*BOOTSTRAP ZQTMV500-BS 1.3.9", "*APP ZQTMV500 1.3.9"}
        << QByteArray(":system:reset\n")
        << QStringLiteral("The firmware upgrade did not start: the instrument started its application instead of "
                          "staying in its boot loader (it missed the boot window).\n\nPress Upgrade to try again.");
}

// The user learns where the upgrade stopped and what to do, nothing more is sent, and Upgrade works
// again on the same port.
void TestFirmwareWorkflow::upgradeGivenUp()
{
    QFETCH(QByteArray, identification);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QByteArray, restart);
    QFETCH(QString, text);

    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, identification, false));
    // A short stall timeout, so the silent rows give up well within the 5000 the wait below
    // allows.
    window.device->setUpgradeStallTimeout(300);
    const auto warning = std::make_shared<SeenMessageBox>();
    answerNextModal(answerMessageBox(warning, QMessageBox::Ok), 10000);
    // Starts the upgrade directly on the device, without the file dialog or the question.
    QVERIFY(window.device->upgradeFirmware(testBlob(300)));
    QCOMPARE(instrument.takeLine(), restart);
    for (const QByteArray &answer : answers)
        instrument.sendLine(answer);

    QTRY_VERIFY_WITH_TIMEOUT(warning->shown, 5000);
    QCOMPARE(warning->icon, QMessageBox::Warning);
    QCOMPARE(warning->title, QStringLiteral("Firmware upgrade"));
    QCOMPARE(warning->text, text);
    // Giving up ends the transfer, which is why the later done replies below move nothing.
    QCOMPARE(window.device->runningTransfer(), Device::Transfer::None);
    // Late done replies move nothing.
    instrument.clearReceived();
    instrument.sendLine("*ERASE_OK");
    instrument.sendLine("*WRITE_OK");
    QVERIFY(sentNothing(instrument));

    QVERIFY(window.device->upgradeFirmware(testBlob(8)));
    const QByteArray again = instrument.takeLine();
    // Either first command counts, so every row passes whichever start the device chooses after
    // giving up.
    QVERIFY2(again == ":system:reset\n" || again == "flash erase\n", again.constData());
}

// A calibration upload waits for its erase to finish; pressing Upgrade then must only put a
// refusal in the status bar and leave the upload running.
void TestFirmwareWorkflow::upgradeRefusedWhileUploadRuns()
{
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(connectAndIdentify(window, instrument, "TALVO,ZQTMV500,1234,1.3.9", false));
    QVERIFY(window.device->uploadCalibration(QByteArray(24, 'c')));
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));

    const auto unexpected = std::make_shared<int>(0);
    answerUnexpectedModal(unexpected);
    QTest::mouseClick(window.ui->upgradeButton, Qt::LeftButton);
    QCOMPARE(window.ui->statusBar->currentMessage(),
             QStringLiteral("Firmware upgrade refused: a calibration upload is running"));
    // Gives a late dialog time to appear and be counted before the counter is checked.
    QTest::qWait(100);
    QCOMPARE(*unexpected, 0);
    QVERIFY(sentNothing(instrument));
    // Finishing the erase lets the upload go on with its first write at offset 0000, so the
    // refused upgrade left the upload intact.
    instrument.sendLine("*cal-erase-done");
    QCOMPARE(instrument.takeLine().left(16), QByteArray(":cal:write 0000 "));
}

QTEST_MAIN(TestFirmwareWorkflow)
#include "tst_firmware_workflow.moc"
