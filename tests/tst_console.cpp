// The instrument console: its window from the Tools menu, the lines received and the commands sent in
// order with an instrument on a pseudo-terminal, typed commands, history, scrollback, saving and clearing.
#include "instrument-console.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "ptyinstrument.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// "<" received, ">" sent, "!" a note of the console's own.
const QRegularExpression entryPattern(QStringLiteral("\\A\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ([<>!] .*)\\z"));

struct Console
{
    InstrumentConsole *window = nullptr;
    QPlainTextEdit *log = nullptr;
    QLineEdit *command = nullptr;
};

Console openConsole(MainWindow &mainWindow)
{
    auto *action = mainWindow.findChild<QAction *>(QStringLiteral("actionInstrumentConsole"));
    if (!action)
        return {};
    action->trigger();
    auto *console = mainWindow.findChild<InstrumentConsole *>(QStringLiteral("instrumentConsole"));
    if (!console)
        return {};
    return {console, console->findChild<QPlainTextEdit *>(QStringLiteral("consoleLog")),
            console->findChild<QLineEdit *>(QStringLiteral("consoleCommandEdit"))};
}

// A main window with its console open and an instrument on a pseudo-terminal, the port not yet opened.
struct Session
{
    PtyInstrument instrument;
    MainWindow window;
    Console console = openConsole(window);

    bool ready() const { return instrument.isOpen() && console.window && console.log && console.command; }
    // Opens the instrument's port in the window, as a user would, and waits for the identification request.
    bool openPort()
    {
        openInstrumentPort(window, instrument);
        return instrument.waitForReceived("*idn?\n");
    }
};

// The log's entries without their time stamps ("< line" or "> command"); an entry without a proper time stamp
// and direction is returned whole, marked, so that it fails any comparison.
QStringList entries(const QPlainTextEdit *log)
{
    QStringList result;
    for (const QString &line : log->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entryPattern.match(line);
        result << (match.hasMatch() ? match.captured(1) : QStringLiteral("malformed: ") + line);
    }
    return result;
}

// Types text key by key; a character beyond ASCII comes as the text of a key the keyboard has no name for.
bool typeCommand(QLineEdit *edit, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(edit, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    if (edit->text() != text)
        return false;
    QTest::keyClick(edit, Qt::Key_Return);
    return true;
}

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void escaping_data();
    void escaping();
    void toolsMenuOpensOneConsoleWindow();
    void showsReceivedAndSentLinesInOrder();
    void typedCommandReachesInstrument_data();
    void typedCommandReachesInstrument();
    void followsThePortOpenInTheWindow();
    void historyRecallsCommands();
    void scrollbackIsBounded();
    void saveAndClear();
    void showReadingsHidesOnlyReadings();
    void unansweredQueryIsMarked();
};

void TestConsole::escaping_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("printable") << QByteArray("*T = 293.150 K") << "*T = 293.150 K";
    QTest::newRow("line ends and tab") << QByteArray("\x03\n*idn?\r\t") << "\\x03\\n*idn?\\r\\t";
    QTest::newRow("backslash") << QByteArray("a\\x41") << "a\\\\x41";
    QTest::newRow("escape sequence and delete") << QByteArray("\x1b[2J\x7f") << "\\x1b[2J\\x7f";
    QTest::newRow("NUL and high bytes") << QByteArray("a\0\xff\xc3\xa9", 5) << "a\\x00\\xff\\xc3\\xa9";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestConsole::escaping()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(escapedConsoleText(bytes), text);
}

void TestConsole::toolsMenuOpensOneConsoleWindow()
{
    MainWindow window;
    window.show();
    const QList<QAction *> tools = window.ui->menuTools->actions();
    auto *action = window.findChild<QAction *>(QStringLiteral("actionInstrumentConsole"));
    QVERIFY(action);
    QCOMPARE(action->text(), QStringLiteral("Instrument console"));
    QVERIFY(tools.indexOf(action) > tools.indexOf(window.ui->actionCheckForUpdates));
    QVERIFY(!window.findChild<InstrumentConsole *>());

    const Console console = openConsole(window);
    QVERIFY(console.window && console.log && console.command);
    QVERIFY(console.window->isWindow() && console.window->isVisible());
    QCOMPARE(console.window->windowModality(), Qt::NonModal);
    QCOMPARE(console.window->windowTitle(), QStringLiteral("Instrument console"));
    QVERIFY(console.log->isReadOnly());
    QVERIFY(console.log->maximumBlockCount() >= 10000);
    QVERIFY(!console.command->isEnabled());
    // The main window stays usable beside it.
    QVERIFY(window.ui->serialPortsRefreshButton->isEnabled());
    QVERIFY(!QApplication::activeModalWidget());

    console.window->close();
    QVERIFY(!console.window->isVisible());
    QCOMPARE(openConsole(window).window, console.window);
    QVERIFY(console.window->isVisible());
    QCOMPARE(window.findChildren<InstrumentConsole *>().size(), 1);

    // It goes with the main window, so that the program ends when that is closed.
    window.close();
    QVERIFY(!console.window->isVisible());
}

void TestConsole::showsReceivedAndSentLinesInOrder()
{
    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    PtyInstrument &instrument = session.instrument;
    QVERIFY(instrument.sendLine("*T = 293.150 K"));
    // The instrument's "*MGMT" is answered with "*IDN?": a command between two received lines.
    QVERIFY(instrument.sendLine("*MGMT"));
    QVERIFY(instrument.sendLine("noise \x01\x1b[2J\xff\ttail"));

    const QStringList expected{
        "> \\x03\\n*idn?", "< *T = 293.150 K", "< *MGMT", "> *IDN?", "< noise \\x01\\x1b[2J\\xff\\ttail",
    };
    QTRY_COMPARE(entries(session.console.log), expected);
    QCOMPARE(session.window.ui->temperatureValue->text(), QStringLiteral("293.150 K"));
}

void TestConsole::typedCommandReachesInstrument_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("setting") << ":relay1:temp 12.500" << QByteArray(":relay1:temp 12.500\n") << "> :relay1:temp 12.500";
    QTest::newRow("query") << "*idn?" << QByteArray("*idn?\n") << "> *idn?";
    QTest::newRow("not ASCII") << QString::fromUtf8(":name \xce\x94T") << QByteArray(":name \xce\x94T\n")
                               << "> :name \\xce\\x94T";
}

void TestConsole::typedCommandReachesInstrument()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);

    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    PtyInstrument &instrument = session.instrument;
    QLineEdit *command = session.console.command;
    instrument.clearReceived();
    QVERIFY(command->isEnabled());

    QVERIFY(typeCommand(command, typed));
    QVERIFY(command->text().isEmpty());
    QVERIFY(instrument.waitForReceived(bytes));
    QCOMPARE(instrument.received(), bytes);
    QTRY_COMPARE(entries(session.console.log), (QStringList{"> \\x03\\n*idn?", shown}));

    // Enter on an empty line sends nothing: the probe's answer is all that arrives.
    instrument.clearReceived();
    QTest::keyClick(command, Qt::Key_Return);
    QVERIFY(instrument.sendLine("*MGMT"));
    QCOMPARE(instrument.takeLine(), QByteArray("*IDN?\n"));
    QCOMPARE(instrument.received(), QByteArray());
}

void TestConsole::followsThePortOpenInTheWindow()
{
    Session session;
    QVERIFY(session.ready());
    PtyInstrument &instrument = session.instrument;
    MainWindow &window = session.window;
    const Console &console = session.console;
    QVERIFY(!console.command->isEnabled());

    QVERIFY(session.openPort());
    QVERIFY(console.command->isEnabled());
    window.serialPortCloseButtonClicked();
    QVERIFY(!console.command->isEnabled());
    // Typing into the disabled line reaches nothing.
    QTest::keyClicks(console.command, "*idn?");
    QTest::keyClick(console.command, Qt::Key_Return);

    // A port opened again is followed again: its lines and commands appear, the earlier ones stay.
    instrument.clearReceived();
    window.serialPortOpenButtonClicked();
    QVERIFY(console.command->isEnabled());
    QVERIFY(instrument.waitForReceived("*idn?\n"));
    QVERIFY(instrument.sendLine("*T = 4.200 K"));
    QTRY_COMPARE(window.ui->temperatureValue->text(), QStringLiteral("4.200 K"));
    QVERIFY(typeCommand(console.command, ":save"));
    QVERIFY(instrument.waitForReceived(":save\n"));
    QCOMPARE(instrument.received(), QByteArray("\x03\n*idn?\n:save\n"));
    QTRY_COMPARE(entries(console.log),
                 (QStringList{"> \\x03\\n*idn?", "> \\x03\\n*idn?", "< *T = 4.200 K", "> :save"}));
}

void TestConsole::historyRecallsCommands()
{
    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    PtyInstrument &instrument = session.instrument;
    const Console &console = session.console;
    for (const char *command : {":relay1:temp?", ":relay2:temp?", ":relay2:temp?", ":save"})
        QVERIFY(typeCommand(console.command, QString::fromLatin1(command)));
    QVERIFY(instrument.waitForReceived(":save\n"));

    QTest::keyClicks(console.command, "draft");
    // A command repeated at once is kept once.
    const QStringList upwards{":save", ":relay2:temp?", ":relay1:temp?", ":relay1:temp?"};
    for (const QString &expected : upwards) {
        QTest::keyClick(console.command, Qt::Key_Up);
        QCOMPARE(console.command->text(), expected);
    }
    const QStringList downwards{":relay2:temp?", ":save", "draft", "draft"};
    for (const QString &expected : downwards) {
        QTest::keyClick(console.command, Qt::Key_Down);
        QCOMPARE(console.command->text(), expected);
    }

    // A recalled command is sent as it is shown.
    QTest::keyClick(console.command, Qt::Key_Up);
    QTest::keyClick(console.command, Qt::Key_Up);
    instrument.clearReceived();
    QTest::keyClick(console.command, Qt::Key_Return);
    QCOMPARE(instrument.takeLine(), QByteArray(":relay2:temp?\n"));
}

void TestConsole::scrollbackIsBounded()
{
    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    const Console &console = session.console;
    const int kept = console.log->maximumBlockCount();
    const int sent = kept + 100;
    QByteArray lines;
    for (int i = 1; i <= sent; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    QVERIFY(session.instrument.send(lines, 30000));

    const QString last = QStringLiteral("< line %1").arg(sent);
    QTRY_VERIFY_WITH_TIMEOUT(!entries(console.log).isEmpty() && entries(console.log).last() == last, 30000);
    const QStringList shown = entries(console.log);
    QCOMPARE(shown.size(), kept);
    QCOMPARE(shown.first(), QStringLiteral("< line %1").arg(sent - kept + 1));
}

void TestConsole::saveAndClear()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    PtyInstrument &instrument = session.instrument;
    const Console &console = session.console;
    QVERIFY(instrument.sendLine("*T = 77.350 K"));
    QTRY_COMPARE(entries(console.log).size(), 2);

    // A name without an ending takes the text filter's.
    const auto seen = std::make_shared<SeenFileDialog>();
    answerFileDialog(dir.filePath(QStringLiteral("session")), seen);
    QTest::mouseClick(console.window->findChild<QPushButton *>(QStringLiteral("consoleSaveButton")), Qt::LeftButton);
    QVERIFY(seen->shown);
    QCOMPARE(seen->acceptMode, QFileDialog::AcceptSave);
    const QByteArray saved = readFile(dir.filePath(QStringLiteral("session.txt")));
    QCOMPARE(saved, console.log->toPlainText().toUtf8() + '\n');
    QCOMPARE(saved.count('\n'), 2);
    QVERIFY(saved.contains(" < *T = 77.350 K\n"));

    QTest::mouseClick(console.window->findChild<QPushButton *>(QStringLiteral("consoleClearButton")), Qt::LeftButton);
    QCOMPARE(console.log->toPlainText(), QString());
    QVERIFY(instrument.sendLine("*T = 77.360 K"));
    QTRY_COMPARE(entries(console.log), QStringList{"< *T = 77.360 K"});
}

// Off hides the automatic readings from the view; the saved log keeps them, and On shows them again in place.
void TestConsole::showReadingsHidesOnlyReadings()
{
    QTemporaryDir dir;
    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    PtyInstrument &instrument = session.instrument;
    const Console &console = session.console;
    auto *showReadings = console.window->findChild<QCheckBox *>(QStringLiteral("consoleShowReadingsBox"));
    QVERIFY(showReadings && showReadings->isChecked());
    QCOMPARE(showReadings->text(), QStringLiteral("Show readings"));
    QVERIFY(instrument.sendLine("*T = 1.000 K"));
    QVERIFY(instrument.sendLine("*MGMT"));
    QVERIFY(instrument.sendLine("*T = 2.000 K"));
    const QStringList all{"> \\x03\\n*idn?", "< *T = 1.000 K", "< *MGMT", "> *IDN?", "< *T = 2.000 K"};
    QTRY_COMPARE(entries(console.log), all);

    QTest::mouseClick(showReadings, Qt::LeftButton);
    QVERIFY(!showReadings->isChecked());
    QCOMPARE(entries(console.log), (QStringList{"> \\x03\\n*idn?", "< *MGMT", "> *IDN?"}));
    QVERIFY(instrument.sendLine("*T = 3.000 K"));
    QVERIFY(instrument.sendLine("relay1:temp = 5.000"));
    QTRY_COMPARE(entries(console.log), (QStringList{"> \\x03\\n*idn?", "< *MGMT", "> *IDN?", "< relay1:temp = 5.000"}));

    answerFileDialog(dir.filePath(QStringLiteral("session.txt")), std::make_shared<SeenFileDialog>());
    QTest::mouseClick(console.window->findChild<QPushButton *>(QStringLiteral("consoleSaveButton")), Qt::LeftButton);
    QStringList saved;
    for (const QByteArray &line : readFile(dir.filePath(QStringLiteral("session.txt"))).split('\n')) {
        const QRegularExpressionMatch match = entryPattern.match(QString::fromUtf8(line));
        if (match.hasMatch())
            saved << match.captured(1);
    }
    const QStringList everything = all + QStringList{"< *T = 3.000 K", "< relay1:temp = 5.000"};
    QCOMPARE(saved, everything);

    QTest::mouseClick(showReadings, Qt::LeftButton);
    QCOMPARE(entries(console.log), everything);
}

// A typed query that gets no reply line in time leaves a marked line; a reading is no reply, and an answered
// query is not marked.
void TestConsole::unansweredQueryIsMarked()
{
    Session session;
    QVERIFY(session.ready());
    QVERIFY(session.openPort());
    PtyInstrument &instrument = session.instrument;
    const Console &console = session.console;
    QVERIFY(typeCommand(console.command, ":relay2:temp?"));
    QVERIFY(instrument.waitForReceived(":relay2:temp?\n"));
    QVERIFY(instrument.sendLine("relay2:temp = 100.000"));
    QTRY_VERIFY(entries(console.log).contains(QStringLiteral("< relay2:temp = 100.000")));
    QVERIFY(typeCommand(console.command, ":relay1:temp?"));
    QVERIFY(instrument.waitForReceived(":relay1:temp?\n"));
    QVERIFY(instrument.sendLine("*T = 77.350 K"));

    const QString mark = QStringLiteral("! (no answer) :relay1:temp?");
    QTRY_VERIFY_WITH_TIMEOUT(entries(console.log).contains(mark), 4 * InstrumentConsole::answerTimeoutMs);
    // Both queries' time is up by now: only the unanswered one is marked, after the lines that came meanwhile.
    QCOMPARE(entries(console.log), (QStringList{"> \\x03\\n*idn?", "> :relay2:temp?", "< relay2:temp = 100.000",
                                                "> :relay1:temp?", "< *T = 77.350 K", mark}));
}

QTEST_MAIN(TestConsole)
#include "tst_console.moc"
