// The custom sensor page through the real window: choosing a calibration file, the preview,
// transposing, the remembered file, and uploading the table to an instrument on a pseudo-terminal.
#include "device-serial.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "ptyinstrument.h"
#include "settings-keys.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QDataStream>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_div.h>

#include <memory>

namespace {

using Table = QVector<QPointF>;

// Pairs sensorX with sensorY by index, so it relies on both holding the same number of values; an
// empty sensorX gives an empty table.
Table windowTable(const MainWindow &window)
{
    Table table;
    for (int i = 0; i < window.sensorX.size(); ++i)
        table.append(QPointF(window.sensorX.at(i), window.sensorY.at(i)));
    return table;
}

// Reads the plotted samples back in order; comparing this with windowTable shows whether the
// preview matches the table the window would upload.
Table curveTable(const MainWindow &window)
{
    Table table;
    for (size_t i = 0; i < window.sensorCurve->dataSize(); ++i)
        table.append(window.sensorCurve->sample(int(i)));
    return table;
}

// Chooses a file on the page the way a user does, through the dialog.
bool chooseFile(MainWindow &window, const QString &path)
{
    // The shared flag is set by the dialog answerer only if a file dialog really opened; a false
    // return means the click showed none.
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(path, seen);
    QTest::mouseClick(window.ui->sensorFileChooseButton, Qt::LeftButton);
    return seen->shown;
}

// Reads a calibration image back, independently of the code that builds it.
struct DecodedImage
{
    // The header is the magic word, the point count and 16 raw name bytes, 24 bytes in all; the
    // points follow as pairs of 32-bit words.
    quint32 magic = 0;
    // Starts at -1 so an image too short to hold a count cannot pass for an empty table.
    qint32 count = -1;
    QByteArray name;
    QVector<qint32> temperatures;
    QVector<qint32> voltages;
    bool complete = false;
};

// Every word is read little-endian, and pairs are read until the stream ends.
DecodedImage decodeImage(const QByteArray &image)
{
    DecodedImage decoded;
    QDataStream stream(image);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream >> decoded.magic >> decoded.count;
    decoded.name.resize(16);
    stream.readRawData(decoded.name.data(), 16);
    while (!stream.atEnd()) {
        qint32 temperature = 0;
        qint32 voltage = 0;
        stream >> temperature >> voltage;
        decoded.temperatures.append(temperature);
        decoded.voltages.append(voltage);
    }
    // A trailing partial pair or a header cut short leaves the stream past its end, so complete is
    // false for any image whose length is not 24 plus a multiple of 8.
    decoded.complete = stream.status() == QDataStream::Ok;
    return decoded;
}

// The plain two-point table most tests load, one temperature and one voltage per line.
const QByteArray twoPoints = "4.2 1.625\n300 0.512\n";

// Counts the message boxes shown while it filters the application's events.
class ShowCounter : public QObject
{
public:
    int shown = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Adds one for each Show event that reaches a QMessageBox; other widgets and other events
        // add nothing.
        shown += event->type() == QEvent::Show && qobject_cast<QMessageBox *>(watched);
        // Returns false so every event still reaches its target and the dialogs behave as usual.
        return false;
    }
};

} // namespace

class TestSensorPage : public QObject
{
    Q_OBJECT

private:
private slots:
    void init() { isolateSettings(); }

    void chooseFileFillsTableAndPreview_data();
    void chooseFileFillsTableAndPreview();
    void dialogStartsInRememberedDirectory();
    void cancelKeepsTableAndName();
    void transpose();
    void startupReadsRememberedFile_data();
    void startupReadsRememberedFile();

    void uploadSendsImageOfTable_data();
    void uploadSendsImageOfTable();
    void uploadImageBytes();
    void uploadWithoutPortSendsNothing();
    void uploadRefused_data();
    void uploadRefused();
    void stalledUploadSaysWhereAndCanBeRetried();
    void tableProblemsAskFirst_data();
    void tableProblemsAskFirst();
    void cleanTableUploadsWithoutQuestion();
    void previewAxesStaySane();
    void messageAboutAnotherFileGoes();
};

void TestSensorPage::chooseFileFillsTableAndPreview_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Table>("expected");

    QTest::newRow("two points") << twoPoints << Table{{4.2, 1.625}, {300, 0.512}};
    // Only two lines are used: the header, the comment, the blank line, the three-field line and
    // the decimal-comma line are all skipped, and 1.5e2 2E-3 reads as 150 and 0.002.
    QTest::newRow("tabs, CR LF, comments and headers")
        << QByteArray("T V\r\n# a comment\r\n\r\n  4.2\t\t1.625  \r\n10 1.2 extra\r\n1,5 0,9\r\n1.5e2 2E-3\r\n")
        << Table{{4.2, 1.625}, {150, 0.002}};
    QTest::newRow("nothing usable") << QByteArray("temperature voltage\n") << Table{};
    QTest::newRow("empty file") << QByteArray() << Table{};
}

void TestSensorPage::chooseFileFillsTableAndPreview()
{
    QFETCH(QByteArray, content);
    QFETCH(Table, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.cal"));
    QVERIFY(writeFile(path, content));

    MainWindow window;
    // A previous table is replaced as a whole, even by an empty one.
    window.sensorX = {1, 2, 3};
    window.sensorY = {4, 5, 6};
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(path, seen);
    QTest::mouseClick(window.ui->sensorFileChooseButton, Qt::LeftButton);
    QVERIFY(seen->shown);

    // The dialog is checked as the user sees it: no parent, open mode for one existing file, and
    // the two name filters in this order.
    QVERIFY(!seen->hasParent);
    QCOMPARE(seen->acceptMode, QFileDialog::AcceptOpen);
    QCOMPARE(seen->fileMode, QFileDialog::ExistingFile);
    QCOMPARE(seen->nameFilters,
             QStringList({QStringLiteral("Data files (*.cal *.dat *.tab *.txt)"), QStringLiteral("All files (*.*)")}));

    QCOMPARE(windowTable(window), expected);
    QCOMPARE(curveTable(window), expected);
    QCOMPARE(window.ui->sensorFileEdit->text(), path);

    QSettings settings;
    // Canonical paths are compared, so a temporary directory reached through a symbolic link still
    // matches; the remembered value is the file's directory, not the file.
    QCOMPARE(QFileInfo(settings.value(SettingsKeys::sensorFileLastPath).toString()).canonicalFilePath(),
             QFileInfo(dir.path()).canonicalFilePath());
    // The file itself is remembered under a separate key, which the startup test reads back.
    QCOMPARE(settings.value(SettingsKeys::customSensorFile).toString(), path);
}

void TestSensorPage::dialogStartsInRememberedDirectory()
{
    QTemporaryDir first;
    QTemporaryDir second;
    const QString path = second.filePath(QStringLiteral("table.txt"));
    QVERIFY(writeFile(path, twoPoints));
    QSettings().setValue(SettingsKeys::sensorFileLastPath, first.path());

    MainWindow window;
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(path, seen);
    // The slot is called directly here; the first dialog must open in the directory stored
    // beforehand, not in the one holding the file.
    window.sensorFileChooseButtonClicked();
    QVERIFY(seen->shown);
    QCOMPARE(QFileInfo(seen->directory).canonicalFilePath(), QFileInfo(first.path()).canonicalFilePath());

    // The next dialog opens where the last file was found.
    answerFileDialog(QString(), seen);
    window.sensorFileChooseButtonClicked();
    QCOMPARE(QFileInfo(seen->directory).canonicalFilePath(), QFileInfo(second.path()).canonicalFilePath());
}

void TestSensorPage::cancelKeepsTableAndName()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.dat"));
    QVERIFY(writeFile(path, twoPoints));

    MainWindow window;
    QVERIFY(chooseFile(window, path));
    QSettings settings;
    // Kept so the cancelled dialog can be shown to leave the remembered directory untouched.
    const QVariant lastPath = settings.value(SettingsKeys::sensorFileLastPath);
    QVERIFY(lastPath.isValid());
    const Table loaded = windowTable(window);
    QCOMPARE(loaded.size(), 2);

    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(QString(), seen);
    window.sensorFileChooseButtonClicked();
    QVERIFY(seen->shown);
    QCOMPARE(windowTable(window), loaded);
    QCOMPARE(curveTable(window), loaded);
    QCOMPARE(window.ui->sensorFileEdit->text(), path);
    // Syncing before reading lets this object see values the window wrote through its own
    // QSettings.
    settings.sync();
    QCOMPARE(settings.value(SettingsKeys::sensorFileLastPath), lastPath);
    QCOMPARE(settings.value(SettingsKeys::customSensorFile).toString(), path);
}

void TestSensorPage::transpose()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.tab"));
    QVERIFY(writeFile(path, twoPoints));
    const Table fileOrientation{{4.2, 1.625}, {300, 0.512}};
    const Table swapped{{1.625, 4.2}, {0.512, 300}};

    MainWindow window;
    // Transposing an empty table must leave it empty and must not put anything into the curve.
    QTest::mouseClick(window.ui->sensorTransposeButton, Qt::LeftButton);
    QVERIFY(window.sensorX.isEmpty() && window.sensorY.isEmpty());
    QCOMPARE(window.sensorCurve->dataSize(), size_t(0));

    QVERIFY(chooseFile(window, path));
    QTest::mouseClick(window.ui->sensorTransposeButton, Qt::LeftButton);
    // Each point's temperature and voltage change places, in the table and in the preview alike.
    QCOMPARE(windowTable(window), swapped);
    QCOMPARE(curveTable(window), swapped);

    // A second press swaps back, so two presses are the identity.
    QTest::mouseClick(window.ui->sensorTransposeButton, Qt::LeftButton);
    QCOMPARE(windowTable(window), fileOrientation);
    QCOMPARE(curveTable(window), fileOrientation);

    // Choosing the file again after a swap gives the file's own orientation.
    QTest::mouseClick(window.ui->sensorTransposeButton, Qt::LeftButton);
    QVERIFY(chooseFile(window, path));
    QCOMPARE(windowTable(window), fileOrientation);
    QCOMPARE(curveTable(window), fileOrientation);
}

void TestSensorPage::startupReadsRememberedFile_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::newRow("file still there") << true;
    QTest::newRow("file gone") << false;
}

void TestSensorPage::startupReadsRememberedFile()
{
    QFETCH(bool, fileExists);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("remembered.cal"));
    {
        MainWindow first;
        QVERIFY(writeFile(path, twoPoints));
        QVERIFY(chooseFile(first, path));
    }
    if (!fileExists)
        QVERIFY(QFile::remove(path));

    MainWindow window;
    // The remembered path is shown even when the file is gone; only the table is left empty.
    QCOMPARE(window.ui->sensorFileEdit->text(), path);
    const Table expected = fileExists ? Table{{4.2, 1.625}, {300, 0.512}} : Table{};
    QCOMPARE(windowTable(window), expected);
    QCOMPARE(curveTable(window), expected);
}

void TestSensorPage::uploadSendsImageOfTable_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("transposed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVector<qint32>>("temperatures");
    QTest::addColumn<QVector<qint32>>("voltages");
    QTest::addColumn<QVector<int>>("progress");

    QByteArray tenPoints;
    QVector<qint32> tenTemperatures;
    QVector<qint32> tenVoltages;
    // Temperature i is 10.5 + 30 i K and voltage i is 2 - 0.125 i V; the expected words are kelvin
    // times 1000 and volts times 1000000, e.g. 40.5 K gives 40500 and 1.875 V gives 1875000.
    for (int i = 0; i < 10; ++i) {
        // Values a double holds exactly, so the expected words need no rounding assumptions.
        tenPoints += QByteArray::number(10 + 30 * i) + ".5 " + QByteArray::number((16 - i) / 8.0, 'f', 6) + "\n";
        tenTemperatures.append(10500 + 30000 * i);
        tenVoltages.append(2000000 - 125000 * i);
    }
    // 104 bytes: erase, then writes that end at 48, 96 and 144 bytes, the last shown as 100.
    QTest::newRow("ten points") << tenPoints << false << "PT100" << tenTemperatures << tenVoltages
                                << QVector<int>{0, 47, 93, 100};
    // 77.3456 K gives 77345, not 77346, and 2.0000007 V gives 2000000, not 2000001: both values
    // are cut toward zero.
    QTest::newRow("truncated, not rounded")
        << QByteArray("77.3456 2.0000007\n") << false << "Custom" << QVector<qint32>{77345} << QVector<qint32>{2000000}
        << QVector<int>{3, 100};
    // After the swap 1.625 and 0.5 are the temperatures, giving 1625 and 500, and 4.5 and 300 the
    // voltages, giving 4500000 and 300000000.
    QTest::newRow("transposed") << QByteArray("4.5 1.625\n300 0.5\n") << true << "Custom" << QVector<qint32>{1625, 500}
                                << QVector<qint32>{4500000, 300000000} << QVector<int>{2, 100};
}

void TestSensorPage::uploadSendsImageOfTable()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, transposed);
    QFETCH(QString, name);
    QFETCH(QVector<qint32>, temperatures);
    QFETCH(QVector<qint32>, voltages);
    QFETCH(QVector<int>, progress);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.txt"));
    QVERIFY(writeFile(path, content));
    PtyInstrument instrument;
    QVERIFY(instrument.isOpen());

    MainWindow window;
    QVERIFY(chooseFile(window, path));
    // The swap happens after loading and before the upload, so the image must carry the transposed
    // table.
    if (transposed)
        window.sensorTransposeButtonClicked();
    window.ui->sensorNameEdit->setText(name);
    openInstrumentPort(window, instrument);
    // The window's probe on opening the port is awaited and then cleared, so only the upload's own
    // lines are read after this.
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.clearReceived();

    // The progress bar sits on another page, so the status bar shows how far the upload got.
    const auto uploadStatus = [&window] { return window.ui->statusBar->currentMessage(); };
    const auto percentStatus = [](int percent) { return QStringLiteral("Uploading table: %1 %").arg(percent); };
    QTest::mouseClick(window.ui->sensorUploadButton, Qt::LeftButton);
    // The erase is the first line the press sends; no write goes out before the instrument answers
    // it.
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));
    QCOMPARE(window.ui->progressBar->value(), progress.at(0));
    QCOMPARE(uploadStatus(), percentStatus(progress.at(0)));

    // Every write carries the next bytes of the image at their offset; the commit follows the last.
    QByteArray image;
    // Step 0 is the state after the erase; each later step checks the progress shown once the next
    // line has been sent.
    int step = 1;
    for (;;) {
        instrument.sendLine(step % 2 ? "*cal-erase-done" : "*cal-write-done");
        const QByteArray line = instrument.takeLine();
        if (line == ":cal:commit\n")
            break;
        QVERIFY2(line.startsWith(":cal:write "), line.constData());
        const QList<QByteArray> fields = line.trimmed().split(' ');
        QCOMPARE(fields.size(), 3);
        // The offset is the count of image bytes already received, as four lowercase hex digits:
        // the second 48-byte block starts at 0030.
        QCOMPARE(fields.at(1), QByteArray::number(image.size(), 16).rightJustified(4, '0'));
        QCOMPARE(fields.at(2), fields.at(2).toLower());
        const QByteArray block = QByteArray::fromHex(fields.at(2));
        // No block is empty or longer than 48 bytes, so a 104-byte image takes three writes.
        QVERIFY(block.size() > 0 && block.size() <= 48);
        image += block;
        QVERIFY(step < progress.size());
        QCOMPARE(window.ui->progressBar->value(), progress.at(step));
        QCOMPARE(uploadStatus(), percentStatus(progress.at(step)));
        ++step;
    }
    // The number of writes must match the progress values listed for the row, no more and no
    // fewer.
    QCOMPARE(step, progress.size());
    QCOMPARE(uploadStatus(), QStringLiteral("Uploading table: done"));

    // 24 header bytes plus 8 per point: ten points give 104, one point 32.
    QCOMPARE(image.size(), 24 + 8 * temperatures.size());
    const DecodedImage decoded = decodeImage(image);
    QVERIFY(decoded.complete);
    QCOMPARE(decoded.magic, 0x05DE41D4u);
    QCOMPARE(decoded.count, temperatures.size());
    // The name is stored in UTF-8 and padded with zero bytes to 16.
    QCOMPARE(decoded.name, name.toUtf8() + QByteArray(16 - name.toUtf8().size(), '\0'));
    QCOMPARE(decoded.temperatures, temperatures);
    QCOMPARE(decoded.voltages, voltages);
    // The name is remembered only once an upload has gone out; the no-port test checks that it is
    // not stored otherwise.
    QCOMPARE(QSettings().value(SettingsKeys::customSensorName).toString(), name);

    // A done reply after the commit starts nothing; a probe shows nothing else was sent.
    instrument.sendLine("*cal-write-done");
    instrument.sendLine("*MGMT");
    // The late done reply sent nothing; the probe's answer is the first line out, and nothing
    // follows it.
    QCOMPARE(instrument.takeLine(), QByteArray("*IDN?\n"));
    QCOMPARE(instrument.received(), QByteArray());
}

void TestSensorPage::uploadImageBytes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("one.cal"));
    QVERIFY(writeFile(path, "4.2 1.625\n"));
    PtyInstrument instrument;

    MainWindow window;
    // The window starts with the default sensor name, which the image below carries.
    QCOMPARE(window.ui->sensorNameEdit->text(), QStringLiteral("Custom"));
    QVERIFY(chooseFile(window, path));
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.clearReceived();

    window.ui->sensorUploadButton->click();
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));
    instrument.sendLine("*cal-erase-done");
    // One point makes a 32-byte image that fits a single write, so the whole image is compared
    // byte for byte at offset 0000.
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:write 0000 d441de0501000000437573746f6d00000000000000000000"
                                               "68100000a8cb1800\n"));
    // With the only write sent the bar stands at 100 before the instrument has answered it.
    QCOMPARE(window.ui->progressBar->value(), 100);
    instrument.sendLine("*cal-write-done");
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:commit\n"));
}

void TestSensorPage::uploadWithoutPortSendsNothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.cal"));
    QVERIFY(writeFile(path, twoPoints));
    PtyInstrument instrument;

    MainWindow window;
    QVERIFY(chooseFile(window, path));
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // Closing the port drops the device object, so the upload press has no port to send to.
    window.serialPortCloseButtonClicked();
    QVERIFY(!window.device);
    instrument.clearReceived();

    window.sensorUploadButtonClicked();
    // A refused upload does not remember the sensor name.
    QVERIFY(!QSettings().contains(SettingsKeys::customSensorName));

    // Opening the port again shows that only the opening sequence reached the instrument.
    window.serialPortOpenButtonClicked();
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    QCOMPARE(instrument.received(), QByteArray("\x03\n*idn?\n"));
}

void TestSensorPage::uploadRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("upgradeRunning");
    QTest::addColumn<QString>("readMessage");
    QTest::addColumn<QString>("uploadMessage");

    // A file without usable points is reported on reading, with its path; the upload press then
    // names what to do.
    const QString noPoints = QStringLiteral("No calibration points in %1");
    // Decimal commas are not read as decimal points, so this file yields no points.
    QTest::newRow("decimal commas") << QByteArray("4,2 1,625\n300 0,512\n") << false << noPoints
                                    << "No calibration points to upload: choose a calibration file first";
    QTest::newRow("no usable line") << QByteArray("# T V\n\n") << false << noPoints
                                    << "No calibration points to upload: choose a calibration file first";
    // Here the table is valid, and only the running upgrade blocks the upload.
    QTest::newRow("firmware upgrade running")
        << twoPoints << true << QString() << "Calibration upload refused: a firmware upgrade is running";
}

// An empty table would erase the instrument's own, and an upload must not end a running upgrade:
// the press sends nothing, the running transfer goes on, and the status bar says why.
void TestSensorPage::uploadRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, upgradeRunning);
    QFETCH(QString, readMessage);
    QFETCH(QString, uploadMessage);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.txt"));
    QVERIFY(writeFile(path, content));
    PtyInstrument instrument;
    MainWindow window;
    // A message set beforehand shows which reads leave the status bar alone: a valid file must not
    // replace it.
    window.ui->statusBar->showMessage(QStringLiteral("before"));
    QVERIFY(chooseFile(window, path));
    QCOMPARE(window.ui->statusBar->currentMessage(),
             readMessage.isEmpty() ? QStringLiteral("before") : readMessage.arg(path));

    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.sendLine("TALVO,ZQTMV500-BS,7,1.3.9");
    if (upgradeRunning) {
        // After this identification answer the device is expected to switch to its bootloader,
        // which the firmware upgrade needs.
        QTRY_VERIFY(window.device->bootloader);
        QVERIFY(window.device->upgradeFirmware(QByteArray(8, 'x')));
        // The upgrade is under way once its erase has been sent; the upload press comes in the
        // middle of it.
        QVERIFY(instrument.waitForReceived("flash erase\n"));
    }
    instrument.clearReceived();

    QTest::mouseClick(window.ui->sensorUploadButton, Qt::LeftButton);
    QCOMPARE(window.ui->statusBar->currentMessage(), uploadMessage);
    // The next known answer shows that nothing went out before it; a running upgrade carries on.
    instrument.sendLine("*MGMT");
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    QCOMPARE(instrument.received(), QByteArray("*IDN?\n"));
    if (upgradeRunning) {
        instrument.clearReceived();
        instrument.sendLine("*ERASE_OK");
        // The upgrade's first write follows its erase answer, so the refused upload did not end
        // the transfer.
        QVERIFY(instrument.waitForReceived("flash write 000000 7878787878787878\n"));
    }
}

void TestSensorPage::stalledUploadSaysWhereAndCanBeRetried()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor.txt"));
    QByteArray tenPoints;
    for (int i = 0; i < 10; ++i)
        tenPoints += QByteArray::number(10 + i) + " 1.5\n";
    QVERIFY(writeFile(path, tenPoints));
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(chooseFile(window, path));
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.sendLine("TALVO,ZQTMV500-BS,7,1.3.9");
    QTRY_VERIFY(window.device->bootloader);
    // A 300 ms stall limit keeps the wait for the message short.
    window.device->setUploadStallTimeout(300);
    instrument.clearReceived();

    // The instrument answers the erase and the first write, then nothing.
    QTest::mouseClick(window.ui->sensorUploadButton, Qt::LeftButton);
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));
    instrument.sendLine("*cal-erase-done");
    QCOMPARE(instrument.takeLine().left(16), QByteArray(":cal:write 0000 "));
    instrument.sendLine("*cal-write-done");
    // The second block is sent and then left unanswered, so the message names block 2 of 3.
    QCOMPARE(instrument.takeLine().left(16), QByteArray(":cal:write 0030 "));
    QTRY_COMPARE(window.ui->statusBar->currentMessage(),
                 QStringLiteral("Calibration upload stopped at block 2 of 3: the instrument stopped answering. "
                                "Press Upload to try again."));
    // A write-done arriving after the stall must not resume the old upload; the probe shows no
    // write went out.
    instrument.sendLine("*cal-write-done");
    instrument.sendLine("*MGMT");
    QCOMPARE(instrument.takeLine(), QByteArray("*IDN?\n"));

    // Upload again on the same port: it starts over and completes.
    QTest::mouseClick(window.ui->sensorUploadButton, Qt::LeftButton);
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));
    // The erase reply and the answers to the first two writes each bring the next write, three
    // writes in all.
    for (const char *reply : {"*cal-erase-done", "*cal-write-done", "*cal-write-done"}) {
        instrument.sendLine(reply);
        QVERIFY(instrument.takeLine().startsWith(":cal:write "));
    }
    // The answer to the third write brings the commit, so the retry sends the whole image again
    // from offset 0.
    instrument.sendLine("*cal-write-done");
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:commit\n"));
}

void TestSensorPage::tableProblemsAskFirst_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("problems");
    // "Yes" or "No" clicked, or "Enter" pressed on the question as it comes up.
    QTest::addColumn<QString>("answer");

    const QByteArray junk = "4.2 1.625\n!!junk!!\n300 0.512\n";
    const QStringList junkProblem{"line 2 skipped: one field, not two numbers"};
    QTest::newRow("junk line, No") << junk << junkProblem << "No";
    QTest::newRow("junk line, Yes") << junk << junkProblem << "Yes";
    // An Enter out of habit takes the default button, which must keep the instrument's table.
    QTest::newRow("junk line, Enter") << junk << junkProblem << "Enter";
    QTest::newRow("duplicate") << QByteArray("4.2 1.625\n300 0.512\n300 0.512\n")
                               << QStringList{"line 3: temperature 300 K already on line 2"} << "No";
    QTest::newRow("out of order")
        << QByteArray("4.2 1.625\n300 0.512\n250 0.6\n310 0.5\n")
        << QStringList{"line 3: temperature 250 K after 300 K on line 2, where the table rises"} << "No";
    QTest::newRow("not positive") << QByteArray("0 1.7\n4.2 1.625\n300 -0.512\n")
                                  << QStringList{"line 1: temperature 0 K is not positive",
                                                 "line 3: voltage -0.512 V is not positive"}
                                  << "No";
}

// A table with problems replaces the instrument's own only after a question that lists them; No sends nothing.
void TestSensorPage::tableProblemsAskFirst()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, problems);
    QFETCH(QString, answer);
    // Only Yes replaces the table; No and Enter must both leave the instrument's table as it is.
    const bool replace = answer == QLatin1String("Yes");

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad1.cal"));
    QVERIFY(writeFile(path, content));
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(chooseFile(window, path));
    // The file's problems are told at once, the first of them in the status bar.
    QVERIFY(window.ui->statusBar->currentMessage().contains(problems.first()));
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    // This identification gives the serial number A1B2C3, which the question must name.
    instrument.sendLine("TALVO,ZQTMV500,A1B2C3,1.3.9");
    QTRY_COMPARE(window.ui->serialNumberValue->text(), QStringLiteral("A1B2C3"));
    instrument.clearReceived();

    // Shared pointers carry what the modal handler saw out of the lambda, which is copied into the
    // answerer.
    auto question = std::make_shared<QString>();
    auto listed = std::make_shared<QString>();
    auto enterAnswered = std::make_shared<bool>(false);
    answerNextModal([=](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Any other modal is closed, so an unexpected dialog cannot block the test.
        if (!box)
            return modal->close(), void();
        *question = box->text();
        *listed = box->informativeText();
        if (answer == QLatin1String("Enter")) {
            // Where the keyboard is as the box comes up.
            QWidget *focus = QApplication::focusWidget();
            // If the application focus is not inside the box, the key goes to the box's own focus
            // widget, or to the box itself.
            if (!focus || focus->window() != box)
                focus = box->focusWidget() ? box->focusWidget() : box;
            QTest::keyClick(focus, Qt::Key_Return);
            *enterAnswered = !box->isVisible();
            // A box left open by Return is rejected, so the test goes on to report the failure
            // instead of waiting.
            if (box->isVisible())
                box->reject();
            return;
        }
        box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QTest::mouseClick(window.ui->sensorUploadButton, Qt::LeftButton);
    // The count in the question is the size of the table as loaded, including the points with
    // problems: two for the junk row.
    QCOMPARE(*question, QStringLiteral("Replace the calibration table on A1B2C3 with %1 points from %2?")
                            .arg(window.sensorX.size())
                            .arg(path));
    // Each problem must be listed in the box's informative text, not only the first one.
    for (const QString &problem : problems)
        QVERIFY2(listed->contains(problem), qPrintable(*listed));
    QCOMPARE(*enterAnswered, answer == QLatin1String("Enter"));

    if (replace) {
        // After Yes the upload starts with the erase like any other upload.
        QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));
        return;
    }
    QCOMPARE(window.ui->statusBar->currentMessage(),
             QStringLiteral("Calibration upload cancelled: the instrument keeps its table"));
    // The next known answer shows that nothing went out before it: the instrument's table was not erased.
    instrument.sendLine("*MGMT");
    QVERIFY(instrument.waitForReceived("*IDN?\n"));
    QCOMPARE(instrument.received(), QByteArray("*IDN?\n"));
}

void TestSensorPage::cleanTableUploadsWithoutQuestion()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("falling.cal"));
    // Falling temperatures, a comment and blank lines: nothing to ask about.
    QVERIFY(writeFile(path, "# PT100\n\n300 0.512\n77 1.02\n4.2 1.625\n"));
    PtyInstrument instrument;
    MainWindow window;
    QVERIFY(chooseFile(window, path));
    openInstrumentPort(window, instrument);
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    instrument.clearReceived();
    // Any question would be shown before the upload starts; none may be.
    ShowCounter questions;
    // The filter is installed on the application, so it sees a message box no matter which window
    // owns it.
    qApp->installEventFilter(&questions);
    QTest::mouseClick(window.ui->sensorUploadButton, Qt::LeftButton);
    QCOMPARE(instrument.takeLine(), QByteArray(":cal:erase\n"));
    // Removed before the counter goes out of scope, so no later event reaches a destroyed filter.
    qApp->removeEventFilter(&questions);
    QCOMPARE(questions.shown, 0);
}

void TestSensorPage::previewAxesStaySane()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad1.cal"));
    QVERIFY(writeFile(path, "4.2 1.625\njunk\n300 0.512\n300 0.512\n77 -0.3\n150 0\n20 1.4\n"));
    MainWindow window;
    QVERIFY(chooseFile(window, path));
    // Six of seven lines are numbers, so the duplicate and the two points with non-positive
    // voltages stay in the table; only the junk line is dropped.
    QCOMPARE(window.sensorX.size(), 6);
    // The points a logarithmic axis cannot show stay out, and the line breaks where they were.
    QCOMPARE(curveTable(window), (Table{{4.2, 1.625}, {300, 0.512}, {300, 0.512}, {20, 1.4}}));
    // The break at index 3 marks where the two left-out points were, between the third and fourth
    // plotted points.
    QCOMPARE(window.sensorCurve->breaks(), QVector<int>{3});
    const QwtInterval voltages = window.sensorPlot->axisScaleDiv(QwtPlot::yLeft).interval();
    // The voltage axis keeps to 0.1 to 10 V despite the negative and zero values; on failure the
    // range found is printed.
    QVERIFY2(voltages.minValue() >= 0.1 && voltages.maxValue() <= 10.0,
             qPrintable(QStringLiteral("%1 to %2").arg(voltages.minValue()).arg(voltages.maxValue())));
    const QwtInterval temperatures = window.sensorPlot->axisScaleDiv(QwtPlot::xBottom).interval();
    QVERIFY(temperatures.minValue() >= 0.0 && temperatures.maxValue() <= 400.0);
}

// A message about one file never stands while another file's table is shown.
void TestSensorPage::messageAboutAnotherFileGoes()
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.cal"));
    const QString bad = dir.filePath(QStringLiteral("bad.cal"));
    const QString clean = dir.filePath(QStringLiteral("clean.cal"));
    // Decimal commas leave this file without points, the first of three messages in turn.
    QVERIFY(writeFile(empty, "1,5 0,9\n"));
    // 4.2 K twice gives one problem, which the status bar reports with the count of points.
    QVERIFY(writeFile(bad, "4.2 1.625\n4.2 1.5\n"));
    QVERIFY(writeFile(clean, twoPoints));
    MainWindow window;

    QVERIFY(chooseFile(window, empty));
    QCOMPARE(window.ui->statusBar->currentMessage(), QStringLiteral("No calibration points in %1").arg(empty));
    QVERIFY(chooseFile(window, bad));
    QCOMPARE(window.ui->statusBar->currentMessage(),
             QStringLiteral("2 calibration points in %1, with 1 problem, the first: line 2: temperature 4.2 K "
                            "already on line 1")
                 .arg(bad));
    QVERIFY(chooseFile(window, clean));
    // A file without problems clears both the status bar and the file field's tool tip.
    QCOMPARE(window.ui->statusBar->currentMessage(), QString());
    QCOMPARE(window.ui->sensorFileEdit->toolTip(), QString());
}

QTEST_MAIN(TestSensorPage)
#include "tst_sensor_page.moc"
