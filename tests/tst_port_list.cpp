// Finding instruments in the port list: the texts that tell adapters and simulators apart (USB adapters from
// made-up port records and by-id links, simulators as real processes), a port named at start selected without
// being opened, and Refresh keeping the port the user chose.
#include "mainwindow.h"
#include "port-info.h"
#include "port-list.h"
#include "settings-keys.h"
#include "simulatorprocess.h"
#include "testfiles.h"
#include "testsettings.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Upper bound, in milliseconds, for the wait on the instrument's answer after Open; only the
// serial-number check in namedPortIsSelectedAndNotOpened uses it.
constexpr int stepTimeoutMs = 10000;

// Whether the closed combo box shows its current entry whole: the field it is drawn in holds the text.
bool showsCurrentTextWhole(QComboBox *combo)
{
    // The style option is filled as the combo box would fill it to paint itself, so the style
    // reports the text field with the same frame, arrow and editability the user sees.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    option.currentText = combo->currentText();
    // SC_ComboBoxEditField is the part of the closed box where the current text is drawn, without
    // frame or drop-down arrow.
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    // The text fits when the field is at least as wide as the text's advance: a 180-pixel field
    // with 200 pixels of text gives false, and the callers then print the text that was cut.
    return field.width() >= combo->fontMetrics().horizontalAdvance(combo->currentText());
}

} // namespace

// Each slot runs with settings isolated and a new temporary folder; the window tests reach
// MainWindow's combo box, buttons and device through its ui and device members.
class TestPortList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void entryTexts_data();
    void entryTexts();
    void tellsSimulatorsApartBySerialNumber();
    void namedPortIsSelectedAndNotOpened_data();
    void namedPortIsSelectedAndNotOpened();
    void refreshKeepsTheChosenPort_data();
    void refreshKeepsTheChosenPort();

private:
    // Resolves a name inside this row's temporary folder, such as the trace files and the folder
    // an unannounced simulator is pointed at.
    QString path(const QString &name) const { return folder->filePath(name); }
    // A simulator whose port the list does not show: it announces it in a folder of its own.
    SimulatorProcess *startUnannouncedSimulator(const QString &serialNumber);

    // Made anew by init for every test function and data row, and dropped last in cleanup, after
    // the processes that write into it.
    std::unique_ptr<QTemporaryDir> folder;
    // Simulators started through this set announce themselves in folder; the window tests expect
    // their terminals to appear in the port list.
    SimulatorSet simulators;
    // Owns the simulators from startUnannouncedSimulator until cleanup, apart from the set.
    std::vector<std::unique_ptr<SimulatorProcess>> unannounced;
};

void TestPortList::init()
{
    // Settings are isolated before anything else, as the rows differ in whether a port is
    // remembered, and a port remembered by one must not reach the next.
    isolateSettings();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    // The set is pointed at the new folder on each run, so announcements from an earlier row are
    // not there to be listed.
    simulators.setFolder(folder->path());
}

void TestPortList::cleanup()
{
    // The processes are released before the folder they trace and announce in is removed.
    simulators.clear();
    unannounced.clear();
    folder.reset();
}

SimulatorProcess *TestPortList::startUnannouncedSimulator(const QString &serialNumber)
{
    auto simulator = std::make_unique<SimulatorProcess>();
    // The environment is copied from the system's, with only the announcement folder changed to a
    // subfolder the set never looks in, so this simulator's terminal is not listed.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("THERMAVIK_SIMULATOR_DIR"), path(QStringLiteral("elsewhere")));
    simulator->process().setProcessEnvironment(environment);
    QString error;
    // The trace file is named after the serial number, and the simulator is told that number; on
    // failure a warning is printed and nullptr returned, which the callers' QVERIFY turns into a
    // failure.
    if (!simulator->start(path(QStringLiteral("trace-%1.txt").arg(serialNumber)),
                          {QStringLiteral("--serial"), serialNumber}, &error)) {
        qWarning() << "the simulator did not start:" << error;
        return nullptr;
    }
    // Kept in unannounced so the process lives until cleanup; the raw pointer handed back stays
    // valid until then.
    unannounced.push_back(std::move(simulator));
    return unannounced.back().get();
}

void TestPortList::entryTexts_data()
{
    // A port: "name|manufacturer|description|USB serial number|by-id link", as Qt and udev would tell of it.
    // A simulator's announcement: "terminal|serial number".
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("simulators");
    QTest::addColumn<QStringList>("expected");

    // A manufacturer alone goes in parentheses, and a port with no detail at all is its bare name.
    QTest::newRow("a manufacturer only, no details")
        << QStringList{"COM3|FTDI|||", "COM4||||"} << QStringList() << QStringList{"COM3 (FTDI)", "COM4"};
    // Details are joined with ", " in the order manufacturer, description, serial number.
    QTest::newRow("all three details") << QStringList{"COM3|FTDI|USB Serial Port|A1B2C3|"} << QStringList()
                                       << QStringList{"COM3 (FTDI, USB Serial Port, A1B2C3)"};
    // With a by-id link the text gains " by-id/" and the link's name after the parentheses, so two
    // adapters of one kind differ by their links as well as their serial numbers.
    QTest::newRow("two adapters of one kind")
        << QStringList{"ttyUSB0|FTDI|FT232R USB UART|A1B2C3|usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                       "ttyUSB1|FTDI|FT232R USB UART|ZZ9|usb-FTDI_FT232R_USB_UART_ZZ9-if00-port0"}
        << QStringList()
        << QStringList{"ttyUSB0 (FTDI, FT232R USB UART, A1B2C3) by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                       "ttyUSB1 (FTDI, FT232R USB UART, ZZ9) by-id/usb-FTDI_FT232R_USB_UART_ZZ9-if00-port0"};
    // An on-board port with no details stays a bare name beside a fully described USB port, and
    // the list keeps the order the ports were given in.
    QTest::newRow("an instrument's own USB port beside an on-board UART")
        << QStringList{"ttyS0||||", "ttyACM0|STMicroelectronics|STM32 Virtual ComPort|3757385A3036|"
                                    "usb-STMicroelectronics_STM32_Virtual_ComPort_3757385A3036-if00"}
        << QStringList()
        << QStringList{"ttyS0", "ttyACM0 (STMicroelectronics, STM32 Virtual ComPort, 3757385A3036) "
                                "by-id/usb-STMicroelectronics_STM32_Virtual_ComPort_3757385A3036-if00"};
    // Simulators follow the ports; "/dev/pts/9|" carries an empty serial number, so its text has
    // no serial-number part.
    QTest::newRow("simulators, one announced without a serial number")
        << QStringList{"ttyS0||||"} << QStringList{"/dev/pts/4|SIM00001", "/dev/pts/7|LAB-7", "/dev/pts/9|"}
        << QStringList{"ttyS0", "/dev/pts/4 (Simulated instrument, serial number SIM00001)",
                       "/dev/pts/7 (Simulated instrument, serial number LAB-7)", "/dev/pts/9 (Simulated instrument)"};
    // The same terminal announced twice gives one entry, not two.
    QTest::newRow("a terminal announced twice is listed once")
        << QStringList() << QStringList{"/dev/pts/4|SIM00001", "/dev/pts/4|SIM00001"}
        << QStringList{"/dev/pts/4 (Simulated instrument, serial number SIM00001)"};
}

void TestPortList::entryTexts()
{
    QFETCH(QStringList, ports);
    QFETCH(QStringList, simulators);
    QFETCH(QStringList, expected);
    // Device nodes and udev's links to them, laid out in the test's folder.
    const QString devices = path(QStringLiteral("dev"));
    // Each port's node is an empty file in the dev folder, and its link, when it has one, goes
    // into the by-id folder, so no real device is involved.
    const QString byId = path(QStringLiteral("by-id"));
    QVERIFY(QDir().mkpath(devices) && QDir().mkpath(byId));
    QVector<PortInfo> infos;
    for (const QString &record : ports) {
        // Each record has five bar-separated fields even when some are empty, as in "COM4||||", so
        // at(4) is always present.
        const QStringList fields = record.split(QLatin1Char('|'));
        PortInfo port;
        port.portName = fields.at(0);
        port.systemLocation = devices + QLatin1Char('/') + port.portName;
        port.manufacturer = fields.at(1);
        port.description = fields.at(2);
        port.usbSerialNumber = fields.at(3);
        QVERIFY(writeFile(port.systemLocation, QByteArray()));
        if (!fields.at(4).isEmpty())
            QVERIFY(QFile::link(port.systemLocation, byId + QLatin1Char('/') + fields.at(4)));
        infos.append(port);
    }
    // The by-id path comes from the links in the folder, not from the record, so the "by-id/..."
    // part of an expected text shows that the link was found.
    addByIdLinks(&infos, byId);
    QVector<SimulatedPort> announced;
    for (const QString &record : simulators) {
        SimulatedPort simulator;
        // section(…, 0, 0) takes the text before the first bar and section(…, 1) everything after
        // it, so "/dev/pts/9|" gives an empty serial number.
        simulator.portPath = record.section(QLatin1Char('|'), 0, 0);
        simulator.serialNumber = record.section(QLatin1Char('|'), 1);
        announced.append(simulator);
    }

    const QVector<PortListEntry> entries = portListEntries(infos, announced);
    QStringList texts;
    for (const PortListEntry &entry : entries)
        texts << entry.text;
    QCOMPARE(texts, expected);
    // What is opened and remembered is the port's bare name, whatever the text says.
    for (int i = 0; i < infos.size(); ++i) {
        QCOMPARE(entries.at(i).portName, infos.at(i).portName);
        // Looking an entry up by the port's full location finds the same row: in the first row,
        // <folder>/dev/COM3 gives index 0.
        QCOMPARE(indexOfPortListEntry(entries, infos.at(i).systemLocation), i);
    }
}

void TestPortList::tellsSimulatorsApartBySerialNumber()
{
    // The two simulators are started before the window exists, so its first port list already
    // holds both; the test expects them to report SIM00001 and SIM00002 in the order they were
    // started.
    SimulatorProcess *first = simulators.start({});
    SimulatorProcess *second = simulators.start({});
    QVERIFY(first && second);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QComboBox *combo = window.ui->serialPortCombo;
    const QStringList serialNumbers = {QStringLiteral("SIM00001"), QStringLiteral("SIM00002")};
    const QStringList ports = {first->portPath(), second->portPath()};
    for (int i = 0; i < ports.size(); ++i) {
        // Each entry's data is the terminal path, so findData finds a simulator by its path
        // whatever the text says.
        const int index = combo->findData(ports.at(i));
        QVERIFY2(index >= 0, qPrintable(ports.at(i)));
        QCOMPARE(combo->itemText(index),
                 ports.at(i) + QStringLiteral(" (Simulated instrument, serial number %1)").arg(serialNumbers.at(i)));
        // The serial number ends the text: the closed list shows it too.
        combo->setCurrentIndex(index);
        QVERIFY2(showsCurrentTextWhole(combo), qPrintable(combo->currentText()));
    }
}

void TestPortList::namedPortIsSelectedAndNotOpened_data()
{
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QString>("expectedText");
    // "%1" is filled later with the named port's path; an announced simulator's text ends with its
    // serial number.
    QTest::newRow("an announced simulator")
        << true << QStringLiteral("%1 (Simulated instrument, serial number SIM00002)");
    // As the user may name a terminal or a link that no list shows.
    QTest::newRow("a port the list does not show") << false << QStringLiteral("%1");
}

void TestPortList::namedPortIsSelectedAndNotOpened()
{
    QFETCH(bool, announced);
    QFETCH(QString, expectedText);
    // The first simulator is the one remembered and the one a port list without a choice would show.
    SimulatorProcess *remembered = simulators.start({});
    // The unannounced one is also given SIM00002, so both rows expect the same serial number once
    // the port is opened.
    SimulatorProcess *named = announced ? simulators.start({}) : startUnannouncedSimulator(QStringLiteral("SIM00002"));
    QVERIFY(remembered && named);
    // The remembered port is stored before the window is built, so without selectNamedPort the
    // window would select the first simulator.
    QSettings().setValue(SettingsKeys::serialPortName, remembered->portPath());

    MainWindow window;
    // The port is named before the window is shown, as at start.
    window.selectNamedPort(named->portPath());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QComboBox *combo = window.ui->serialPortCombo;
    // For a port no list shows, the text is the bare path, and the entry's data still holds that
    // path for Open.
    QCOMPARE(combo->currentText(), expectedText.arg(named->portPath()));
    QCOMPARE(combo->currentData().toString(), named->portPath());
    QVERIFY(showsCurrentTextWhole(combo));
    // Selecting a port opens nothing: there is no device, the status says so, and Open and the
    // list stay usable.
    QVERIFY(!window.device);
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Port closed"));
    QVERIFY(window.ui->serialPortOpenButton->isEnabled());
    QVERIFY(combo->isEnabled());

    // A Refresh keeps it, listed or not.
    QTest::mouseClick(window.ui->serialPortsRefreshButton, Qt::LeftButton);
    QCOMPARE(combo->currentText(), expectedText.arg(named->portPath()));
    // The Refresh did not touch the port either: the simulator received no command and its trace
    // shows no open by a peer.
    QCOMPARE(named->received(), QStringList());
    QVERIFY(!named->traceHas(QStringLiteral("# peer opened the port")));

    // Open then opens the named port, and nothing else.
    QTest::mouseClick(window.ui->serialPortOpenButton, Qt::LeftButton);
    QVERIFY(window.device);
    // The serial number appears only after the "*idn?" query is answered, so the test polls for it
    // up to stepTimeoutMs.
    QTRY_COMPARE_WITH_TIMEOUT(window.ui->serialNumberValue->text(), QStringLiteral("SIM00002"), stepTimeoutMs);
    QVERIFY(named->traceHas(QStringLiteral("< *idn?")));
    // The remembered simulator received nothing, so Open used only the named port, and that port
    // now takes its place in the settings.
    QCOMPARE(remembered->received(), QStringList());
    QCOMPARE(QSettings().value(SettingsKeys::serialPortName).toString(), named->portPath());
}

void TestPortList::refreshKeepsTheChosenPort_data()
{
    QTest::addColumn<bool>("rememberFirst");
    QTest::addColumn<bool>("chosenGoes");
    // The word names which port should be current after the Refresh, and is checked by plain
    // string comparison at the end.
    QTest::addColumn<QString>("expected"); // "chosen", "first simulator" or "first entry"
    QTest::newRow("the chosen port is still there") << true << false << QStringLiteral("chosen");
    QTest::newRow("the chosen port is gone, the remembered one is there")
        << true << true << QStringLiteral("first simulator");
    // With nothing remembered and the chosen port gone, the first entry of the new list is
    // expected.
    QTest::newRow("the chosen port is gone, none remembered") << false << true << QStringLiteral("first entry");
}

void TestPortList::refreshKeepsTheChosenPort()
{
    QFETCH(bool, rememberFirst);
    QFETCH(bool, chosenGoes);
    QFETCH(QString, expected);
    // Both simulators start before the window, so both are in its first list; chosen is the one
    // the user will pick.
    SimulatorProcess *first = simulators.start({});
    SimulatorProcess *chosen = simulators.start({});
    QVERIFY(first && chosen);
    if (rememberFirst)
        QSettings().setValue(SettingsKeys::serialPortName, first->portPath());
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QComboBox *combo = window.ui->serialPortCombo;

    // The user picks the second simulator with the keyboard; then another simulator starts, which may be listed
    // before it.
    combo->setFocus();
    // Home goes to the first entry, then Down moves on until the chosen simulator is current; the
    // bound on the index stops at the last entry, so a missing entry ends the loop and the check
    // below fails.
    QTest::keyClick(combo, Qt::Key_Home);
    while (combo->currentData().toString() != chosen->portPath() && combo->currentIndex() < combo->count() - 1)
        QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentData().toString(), chosen->portPath());
    // A third simulator starts after the choice, and its entry may come before the chosen one, so
    // keeping the index alone would not keep the port.
    QVERIFY(simulators.start({}));
    if (chosenGoes)
        chosen->kill();
    QTest::mouseClick(window.ui->serialPortsRefreshButton, Qt::LeftButton);

    // The chosen port is listed after the Refresh exactly when it was not killed.
    QCOMPARE(combo->findData(chosen->portPath()) >= 0, !chosenGoes);
    if (expected == QLatin1String("chosen"))
        QCOMPARE(combo->currentData().toString(), chosen->portPath());
    else if (expected == QLatin1String("first simulator"))
        QCOMPARE(combo->currentData().toString(), first->portPath());
    else
        QCOMPARE(combo->currentIndex(), 0);
    // Whatever the Refresh selected, it opened no port.
    QVERIFY(!window.device);
}

// QTEST_MAIN builds the application object the widget tests need and runs every private slot with
// its data rows.
QTEST_MAIN(TestPortList)
#include "tst_port_list.moc"
