// Start on the status page refuses a recording it could not write, or one whose Stop would shrink a workbook:
// the window stays idle, says why once, and creates nothing. Targets that cannot be written are made so for
// root too (a read-only file system).
#include "mainwindow.h"
#include "readonlyfolder.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Rows of the first sheet as "type:value" cells.
const char readRowsScript[] = R"(
import json, sys, openpyxl
sheet = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
print(json.dumps([[c.data_type + ':' + str(c.value) for c in row] for row in sheet.iter_rows()]))
)";

bool idle(const MainWindow &window)
{
    return !window.recording && window.ui->outputFileNameEdit->isEnabled() &&
           window.ui->outputFileSelectButton->isEnabled() && window.ui->outputFileSaveStartButton->isEnabled() &&
           !window.ui->outputFileSaveStopButton->isEnabled();
}

// Every file below folder with its size, to see that nothing was created or changed.
QStringList listing(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        entries << it.filePath() + QLatin1Char(' ') + QString::number(it.fileInfo().size());
    }
    entries.sort();
    return entries;
}

} // namespace

class TestRecordingStart : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void refusesWhatItCannotRecord_data();
    void refusesWhatItCannotRecord();
    void startsBesideAWorkbookWithItsTmp();
    void startLeavesTheFolderAsItWas_data();
    void startLeavesTheFolderAsItWas();
};

void TestRecordingStart::refusesWhatItCannotRecord_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cause");
    // DIR is the test's folder, LOCKED a read-only one holding "kept.csv".
    QTest::newRow("empty name") << QString() << "no file name given";
    QTest::newRow("blank name") << "   "
                                << "no file name given";
    QTest::newRow("a folder") << "DIR"
                              << "DIR is a folder, not a file";
    QTest::newRow("a folder named like a file") << "DIR/logs.csv"
                                                << "DIR/logs.csv is a folder, not a file";
    QTest::newRow("a missing folder") << "DIR/missing/log.csv"
                                      << "the folder DIR/missing does not exist";
    // REASON is the system's own, whichever it gives.
    QTest::newRow("a file that cannot be written") << "LOCKED/kept.csv"
                                                   << "LOCKED/kept.csv cannot be written: REASON";
    QTest::newRow("a new file in a folder that cannot be written") << "LOCKED/new.csv"
                                                                   << "the folder LOCKED cannot be written: REASON";
    // Their permission bits let root write; the file system does not.
    QTest::newRow("a new file under /proc") << "/proc/thermavik-start-test.csv"
                                            << "the folder /proc cannot be written: REASON";
    QTest::newRow("a new file under /sys") << "/sys/thermavik-start-test.csv"
                                           << "the folder /sys cannot be written: REASON";
    QTest::newRow("a workbook without its .tmp")
        << "DIR/old.xlsx"
        << "the workbook DIR/old.xlsx exists without its old.xlsx.tmp, which holds its rows: a recording would "
           "build it anew with this run's readings only";
}

void TestRecordingStart::refusesWhatItCannotRecord()
{
    QFETCH(QString, name);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("logs.csv")));
    // A workbook copied without its ".tmp": here any file of that name.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("old.xlsx")), "PK\x03\x04 workbook"));
    std::unique_ptr<ReadOnlyFolder> locked;
    if (name.startsWith(QLatin1String("LOCKED"))) {
        locked = std::make_unique<ReadOnlyFolder>(dir.filePath(QStringLiteral("locked")), QStringLiteral("kept.csv"),
                                                  QByteArrayLiteral("kept\r\n"));
        if (!locked->isReadOnly())
            QSKIP(qPrintable(QStringLiteral("no read-only folder here: ") + locked->errorString()));
    }
    for (QString *text : {&name, &cause}) {
        text->replace(QLatin1String("LOCKED"), dir.filePath(QStringLiteral("locked")));
        text->replace(QLatin1String("DIR"), dir.path());
    }
    const QStringList before = listing(dir.path());

    MainWindow window;
    window.ui->statusBar->showMessage(QStringLiteral("Port closed"));
    window.ui->outputFileNameEdit->setText(name);
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(idle(window));
    const QString message = window.ui->statusBar->currentMessage();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\\A%1\\z")
                               .arg(QRegularExpression::escape(QStringLiteral("Recording: not started: ") + cause)
                                        .replace(QLatin1String("REASON"), QLatin1String("(.+)"))))
            .match(message);
    QVERIFY2(match.hasMatch(), qPrintable(message));
    if (cause.endsWith(QLatin1String("REASON")))
        QVERIFY2(isSystemErrorText(match.captured(1)), qPrintable(match.captured(1)));

    // Readings that arrive go to the plot only, and nothing was created or changed.
    window.temperatureChanged(4.2);
    window.temperatureChanged(4.3);
    QCOMPARE(window.plotY.size(), 2);
    QVERIFY(idle(window));
    QCOMPARE(listing(dir.path()), before);
    if (locked)
        QCOMPARE(readFile(locked->filePath()), QByteArray("kept\r\n"));
    // Not even for a moment's check is anything left behind.
    const QFileInfo target(name);
    if (!name.trimmed().isEmpty() && !name.startsWith(dir.path())) {
        QVERIFY(!target.exists());
        QCOMPARE(QDir(target.absolutePath())
                     .entryList({QStringLiteral(".thermavik*"), target.fileName() + QLatin1Char('*')},
                                QDir::AllEntries | QDir::Hidden | QDir::System),
                 QStringList());
    }
}

// The rows of a workbook live on in its ".tmp": with it beside the workbook, Start goes ahead, and Stop builds
// the workbook again with the earlier rows and the new one.
void TestRecordingStart::startsBesideAWorkbookWithItsTmp()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString workbook = dir.filePath(QStringLiteral("run.xlsx"));
    MainWindow window;
    window.ui->outputFileNameEdit->setText(workbook);
    for (const double kelvin : {4.2, 4.3}) {
        QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
        QVERIFY(window.recording);
        window.temperatureChanged(kelvin);
        QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return idle(window); }, 60000));
        QVERIFY(QFileInfo(workbook).isFile());
    }
    const QJsonArray rows = runPythonJson(readRowsScript, {workbook}, 60000).array();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(1).toArray().at(2).toString(), QStringLiteral("n:4.2"));
    QCOMPARE(rows.at(2).toArray().at(2).toString(), QStringLiteral("n:4.3"));

    // Without it, the next Start is refused and the workbook keeps both rows.
    QVERIFY(QFile::remove(workbook + QStringLiteral(".tmp")));
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(idle(window));
    QVERIFY(window.ui->statusBar->currentMessage().contains(QStringLiteral("exists without its run.xlsx.tmp")));
    QCOMPARE(runPythonJson(readRowsScript, {workbook}, 60000).array(), rows);
}

void TestRecordingStart::startLeavesTheFolderAsItWas_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("existing");
    QTest::newRow("a new CSV file") << "run.csv" << QByteArray();
    QTest::newRow("a new workbook") << "run.xlsx" << QByteArray();
    QTest::newRow("an existing file") << "run.dat" << QByteArray("kept\r\n");
}

// The check before Start writes nothing and leaves nothing behind, hidden files included: a new file is first
// made by the first reading (with its header), and an existing one is not touched.
void TestRecordingStart::startLeavesTheFolderAsItWas()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = dir.filePath(name);
    if (!existing.isEmpty())
        QVERIFY(writeFile(fileName, existing));
    const QStringList before = listing(dir.path());
    MainWindow window;
    window.ui->outputFileNameEdit->setText(fileName);
    QTest::mouseClick(window.ui->outputFileSaveStartButton, Qt::LeftButton);
    QVERIFY(window.recording);
    QCOMPARE(listing(dir.path()), before);
    if (!existing.isEmpty())
        QCOMPARE(readFile(fileName), existing);
    QTest::mouseClick(window.ui->outputFileSaveStopButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return idle(window); }, 60000));
    QCOMPARE(listing(dir.path()), before);
}

QTEST_MAIN(TestRecordingStart)
#include "tst_recording_start.moc"
