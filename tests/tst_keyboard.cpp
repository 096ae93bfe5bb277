// The keyboard: the main window's shortcuts trigger their actions, and the console and the viewer close with
// Esc, Ctrl+W and their Close buttons, with a sensible tab order.
#include "instrument-console.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "recording-viewer.h"
#include "testsettings.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Key clicks go to the active window's focus, so shortcuts only fire once the window manager
// reports the window active; false if that never happens within QTest's default wait.
bool activate(QWidget *window)
{
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT

private slots:
    // Each test starts from isolated settings, so stored window state cannot carry over from one
    // test to the next.
    void init() { isolateSettings(); }

    void mainWindowShortcuts();
    void quitShortcut();
    void closingKeys_data();
    void closingKeys();
    void consoleTabOrder();
};

void TestKeyboard::mainWindowShortcuts()
{
    MainWindow window;
    QVERIFY(activate(&window));
    // The sequence is only compared here; quitShortcut presses it, since that closes the window.
    QCOMPARE(window.ui->actionQuit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Ctrl+O opens the recording dialog.
    const auto seen = std::make_shared<SeenFileDialog>();
    // The answer must be in place before Ctrl+O, because the dialog opens during the key press;
    // seen records that it was shown.
    answerFileDialog(QString(), seen);
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    QTRY_VERIFY(seen->shown);

    // Ctrl+Shift+C shows the console.
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // The file dialog took activation away, so the window is made active again before the next
    // shortcut.
    QVERIFY(activate(&window));
    // No console exists yet, so finding one afterwards shows that the shortcut created it.
    QVERIFY(!window.findChild<InstrumentConsole *>(QStringLiteral("instrumentConsole")));
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    InstrumentConsole *console = nullptr;
    // The assignment sits inside the condition, so it is retried until the console is found and
    // leaves console set for the next check.
    QTRY_VERIFY((console = window.findChild<InstrumentConsole *>(QStringLiteral("instrumentConsole"))));
    QTRY_VERIFY(console->isVisible());
}

void TestKeyboard::quitShortcut()
{
    MainWindow window;
    QVERIFY(activate(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!window.isVisible());
}

void TestKeyboard::closingKeys_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("how");
    // Two windows by three ways of closing gives six rows, named like "console, Esc".
    for (const char *window : {"console", "viewer"}) {
        for (const char *how : {"Esc", "Ctrl+W", "Close button"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(window, how))) << window << how;
    }
}

void TestKeyboard::closingKeys()
{
    QFETCH(QString, window);
    QFETCH(QString, how);
    MainWindow mainWindow;
    QTemporaryDir dir;
    QWidget *shown = nullptr;
    QPushButton *closeButton = nullptr;
    if (window == QLatin1String("console")) {
        // The console is opened through its action rather than its shortcut; it is then found as a
        // child of the main window.
        mainWindow.findChild<QAction *>(QStringLiteral("actionInstrumentConsole"))->trigger();
        shown = mainWindow.findChild<InstrumentConsole *>(QStringLiteral("instrumentConsole"));
        closeButton = shown->findChild<QPushButton *>(QStringLiteral("consoleCloseButton"));
    } else {
        // Parented to the main window, so it is deleted with it; the file named is one the test
        // never creates.
        auto *viewer = new RecordingViewer(&mainWindow);
        viewer->openRecording(dir.filePath(QStringLiteral("none.csv")));
        shown = viewer;
        closeButton = shown->findChild<QPushButton *>(QStringLiteral("recordingCloseButton"));
    }
    QVERIFY(closeButton);
    QCOMPARE(closeButton->text(), QStringLiteral("Close"));
    QVERIFY(activate(shown));
    // Keys go to the focused child, as a real key press would; the window itself receives them
    // when nothing inside has focus.
    QWidget *focused = shown->focusWidget() ? shown->focusWidget() : shown;
    if (how == QLatin1String("Esc"))
        QTest::keyClick(focused, Qt::Key_Escape);
    else if (how == QLatin1String("Ctrl+W"))
        QTest::keyClick(focused, Qt::Key_W, Qt::ControlModifier);
    else
        QTest::mouseClick(closeButton, Qt::LeftButton);
    // Retried, since a window may be hidden only after the event loop runs.
    QTRY_VERIFY(!shown->isVisible());
}

void TestKeyboard::consoleTabOrder()
{
    MainWindow mainWindow;
    mainWindow.findChild<QAction *>(QStringLiteral("actionInstrumentConsole"))->trigger();
    auto *console = mainWindow.findChild<InstrumentConsole *>(QStringLiteral("instrumentConsole"));
    QVERIFY(console);
    const QList<QWidget *> expected{
        console->findChild<QLineEdit *>(QStringLiteral("consoleCommandEdit")),
        console->findChild<QCheckBox *>(QStringLiteral("consoleShowReadingsBox")),
        console->findChild<QPushButton *>(QStringLiteral("consoleSaveButton")),
        console->findChild<QPushButton *>(QStringLiteral("consoleClearButton")),
        console->findChild<QPushButton *>(QStringLiteral("consoleCloseButton")),
        console->findChild<QPlainTextEdit *>(QStringLiteral("consoleLog")),
    };
    // A renamed or missing child would be null, and the walk below would then dereference it.
    QVERIFY(!expected.contains(nullptr));
    QWidget *widget = expected.first();
    // The walk starts at the command edit and skips widgets that take no focus, so each expected
    // widget must be the next focusable one in the chain.
    for (int i = 1; i < expected.size(); ++i) {
        widget = widget->nextInFocusChain();
        while (widget->focusPolicy() == Qt::NoFocus)
            widget = widget->nextInFocusChain();
        QCOMPARE(widget, expected.at(i));
    }
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
