// The settings page with the instrument on a pseudo-terminal: the reply-driven read-back of the
// instrument's settings, the echo guard while replies are shown, and the command and stored
// value of every edit.
#include "logcapture.h"
#include "mainwindow.h"
#include "ptyinstrument.h"
#include "settings-keys.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QSettings>
#include <QtTest>

namespace {

// The store may hand a value back as text once it has been written out; compare as the expected type.
bool storedEquals(const QVariant &stored, const QVariant &expected)
{
    // The copy is converted to the expected value's type before comparing. A failed conversion
    // counts as unequal, so text that is not a number never matches a number.
    QVariant converted = stored;
    return converted.convert(expected.userType()) && converted == expected;
}

// An application identification makes the window start the read-back. The boot loader one, whose
// model field shows in modelValue, starts none, so edit and reply tests use it to keep queries out
// of what they read.
const QByteArray applicationId = "TALVO,ZQTMV500,1234,1.3.9";
const QByteArray bootLoaderId = "TALVO,ZQTMV500-BS,1,1.3.0";

// One query per table key, in table order, each sent only after the previous query has been
// answered.
const QList<QByteArray> readBackQueries = {
    ":cal?\n",         ":rs232:period?\n",   ":rs485:period?\n", ":relay1:default?\n", ":relay1:temp?\n",
    ":relay1:hyst?\n", ":relay2:default?\n", ":relay2:temp?\n",  ":relay2:hyst?\n",    ":display:period?\n",
};

// A window with the pseudo-terminal in its port list.
struct Bench
{
    // Members are built in declaration order, so the pseudo-terminal exists before the window is
    // constructed and lists ports. Members are destroyed in reverse order, so the window goes away
    // while the terminal is still open.
    PtyInstrument instrument;
    MainWindow window;

    Bench() { selectPort(window, instrument.portName()); }

    // Opens the port and answers the identification request with id.
    bool open(const QByteArray &id)
    {
        // Clearing what was received after the "*idn?" request means sentSoFar() later reports
        // only what the window sent in answer to the identification. It returns false if no device
        // was opened or no request arrived.
        window.serialPortOpenButtonClicked();
        if (!window.device || !instrument.waitForReceived("*idn?\n"))
            return false;
        instrument.clearReceived();
        return instrument.sendLine(id);
    }

    // Lines are handled in order, so once the known answer to "*APP " is back, everything the
    // window sent in answer to earlier lines is in received(). Returns that, without the answer.
    QByteArray sentSoFar()
    {
        instrument.sendLine("*APP ");
        if (!instrument.waitForReceived("*IDN?\n"))
            return "<no answer to *APP>";
        QByteArray bytes = instrument.received();
        instrument.clearReceived();
        // Six bytes is the length of the "*IDN?\n" answer, which is always the last thing in
        // received() here.
        bytes.chop(6);
        return bytes;
    }
};

// Applies a value to a widget the way a user edit would reach it: combo boxes by entry text,
// spin boxes by value, buttons by a click.
void drive(QWidget *widget, const QVariant &value)
{
    // findText() gives -1 for an absent entry, and index -1 leaves the combo with no selection
    // rather than failing. QFAIL only returns from this helper, so callers must check
    // QTest::currentTestFailed() afterwards.
    if (auto combo = qobject_cast<QComboBox *>(widget))
        combo->setCurrentIndex(combo->findText(value.toString()));
    else if (auto doubleSpin = qobject_cast<QDoubleSpinBox *>(widget))
        doubleSpin->setValue(value.toDouble());
    else if (auto spin = qobject_cast<QSpinBox *>(widget))
        spin->setValue(value.toInt());
    else if (auto button = qobject_cast<QPushButton *>(widget))
        button->click();
    else
        QFAIL(qPrintable(QStringLiteral("cannot drive %1").arg(widget->objectName())));
}

// Sets widgets silently, as restored settings are, from "widget" -> value and "widget.hidden" -> bool.
void prepare(MainWindow &window, const QVariantMap &setup)
{
    // QVariantMap iterates in key order, so setup entries are applied alphabetically whatever
    // order a row lists them in.
    for (auto it = setup.cbegin(); it != setup.cend(); ++it) {
        const QStringList parts = it.key().split(QLatin1Char('.'));
        QWidget *widget = window.findChild<QWidget *>(parts.at(0));
        QVERIFY2(widget, qPrintable(it.key()));
        // Hiding is applied directly. Value changes go through a QSignalBlocker, so the window's
        // slots never see them and nothing is sent or stored, matching how restored settings
        // arrive.
        if (parts.size() == 2 && parts.at(1) == QLatin1String("hidden")) {
            widget->setHidden(it.value().toBool());
        } else {
            const QSignalBlocker blocker(widget);
            drive(widget, it.value());
        }
    }
}

// Checks "widget.property" -> expected value; the pseudo-property "hidden" is QWidget::isHidden().
void verifyWidgets(MainWindow &window, const QVariantMap &expected)
{
    // Every key must be "widget.property". parts.at(1) would assert on a key without a dot.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QStringList parts = it.key().split(QLatin1Char('.'));
        QWidget *widget = window.findChild<QWidget *>(parts.at(0));
        QVERIFY2(widget, qPrintable(it.key()));
        const QByteArray property = parts.at(1).toLatin1();
        // isHidden() reports the widget's own hidden flag, whether or not the window itself is on
        // screen. Other names are read through the Qt property system, such as value, currentText,
        // currentIndex and text.
        const QVariant actual = property == "hidden" ? QVariant(widget->isHidden()) : widget->property(property);
        // storedEquals() lets an integer expectation such as 500 match a spin box value of the
        // same number.
        QVERIFY2(storedEquals(actual, it.value()),
                 qPrintable(
                     QStringLiteral("%1 is %2, expected %3").arg(it.key(), actual.toString(), it.value().toString())));
    }
}

} // namespace

class TestSettingsPage : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void readBackQueriesOneReplyAtATime();
    void everyReplyAdvancesReadBack_data();
    void everyReplyAdvancesReadBack();
    void bootLoaderStartsNoReadBack();
    void reidentificationRestartsReadBack();
    void replyShownWithoutEcho_data();
    void replyShownWithoutEcho();

    void editSendsAndStores_data();
    void editSendsAndStores();
    void typedValueSendsOnceOnEnter();
};

// Each reply answers the query just sent, and the next query must appear only after that reply
// arrives. getParametersStage equals the index of the query awaiting its answer and becomes -1
// once the sequence ends.
void TestSettingsPage::readBackQueriesOneReplyAtATime()
{
    const QList<QByteArray> replies = {
        "cal = dt-670",       "rs232:period = 250", "rs485:period = 700", "relay1:default = 1", "relay1:temp = 80.5",
        "relay1:hyst = 2.25", "relay2:default = 1", "relay2:temp = 4.2",  "relay2:hyst = 0.5",  "display:period = 500",
    };
    LogCapture log;
    Bench bench;
    QVERIFY(bench.open(applicationId));

    for (int stage = 0; stage < readBackQueries.size(); ++stage) {
        QVERIFY2(bench.instrument.waitForReceived(readBackQueries.at(stage)), readBackQueries.at(stage).constData());
        // The next query waits for the reply to this one.
        QCOMPARE(bench.sentSoFar(), readBackQueries.at(stage));
        QCOMPARE(bench.window.getParametersStage, stage);
        if (stage == 0)
            QCOMPARE(QSettings().allKeys(), QStringList{QStringLiteral("serial/port-name")});
        QVERIFY(bench.instrument.sendLine(replies.at(stage)));
    }
    // After the tenth reply nothing more is sent.
    QCOMPARE(bench.sentSoFar(), QByteArray());
    QCOMPARE(bench.window.getParametersStage, -1);

    const Ui_MainWindow *ui = bench.window.ui;
    // The reply word "dt-670" selects the entry "DT-670" and also sets the name label. A nonzero
    // period such as 250 selects "Enabled" and puts the period in the spin box.
    QCOMPARE(ui->sensorCombo->currentText(), QStringLiteral("DT-670"));
    QCOMPARE(ui->sensorNameValue->text(), QStringLiteral("DT-670"));
    QCOMPARE(ui->rs232AutomaticOutputCombo->currentText(), QStringLiteral("Enabled"));
    QCOMPARE(ui->rs232OutputPeriodSpin->value(), 250.0);
    QCOMPARE(ui->rs485AutomaticOutputCombo->currentText(), QStringLiteral("Enabled"));
    QCOMPARE(ui->rs485OutputPeriodSpin->value(), 700.0);
    QCOMPARE(ui->relay1DefaultStateCombo->currentText(), QStringLiteral("On"));
    QCOMPARE(ui->relay1TempSpin->value(), 80.5);
    QCOMPARE(ui->relay1HystSpin->value(), 2.25);
    QCOMPARE(ui->relay2DefaultStateCombo->currentText(), QStringLiteral("On"));
    QCOMPARE(ui->relay2TempSpin->value(), 4.2);
    QCOMPARE(ui->relay2HystSpin->value(), 0.5);
    QCOMPARE(ui->displayRefreshSpin->value(), 500);

    // Shown values are not the user's choices; only the display period is remembered.
    QVariantMap stored = storedSettings();
    // take() removes the display period so that the remaining keys can be compared as a whole.
    QVERIFY(storedEquals(stored.take(QStringLiteral("display-refresh-period")), 500));
    QCOMPARE(stored.keys(), QStringList{QStringLiteral("serial/port-name")});

    // Eleven stage lines for ten queries: getParameters() logs once per query and once more after
    // the tenth reply, when nothing is left to ask.
    QStringList stages;
    for (const QString &line : log.messages().filter(QStringLiteral("getParameters(): getParametersStage =")))
        stages << line.section(QLatin1Char(' '), -1);
    QCOMPARE(stages, QStringList({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    // One receipt is logged per reply line, and the first carries both the key and the raw value
    // word.
    const QStringList received = log.messages().filter(QStringLiteral("deviceParameterReceived(): key ="));
    QCOMPARE(received.size(), replies.size());
    QVERIFY2(received.first().contains(QLatin1String("cal")) && received.first().contains(QLatin1String("dt-670")),
             qPrintable(received.first()));
}

// None of these replies can be applied as an answer to the pending ":cal?" query: the value does
// not convert, the key has no setting or no widget, or the reply answers a different query.
void TestSettingsPage::everyReplyAdvancesReadBack_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("value that does not convert") << QByteArray("relay1:temp = warm");
    QTest::newRow("ADC voltage") << QByteArray("Vunc = 1234567");
    QTest::newRow("key of no setting") << QByteArray("relay3:temp = 1");
    QTest::newRow("answer to another query") << QByteArray("display:period = 200");
}

// Any reply line moves the read-back on by one stage, whether or not it answers the pending query.
void TestSettingsPage::everyReplyAdvancesReadBack()
{
    QFETCH(QByteArray, reply);
    Bench bench;
    QVERIFY(bench.open(applicationId));
    QVERIFY(bench.instrument.waitForReceived(":cal?\n"));
    bench.instrument.clearReceived();
    // Read before the reply so the "warm" row can show that an unconvertible value leaves the spin
    // box unchanged.
    const double relay1Before = bench.window.ui->relay1TempSpin->value();

    QVERIFY(bench.instrument.sendLine(reply));
    QCOMPARE(bench.sentSoFar(), QByteArray(":rs232:period?\n"));
    QCOMPARE(bench.window.getParametersStage, 1);
    QCOMPARE(bench.window.ui->relay1TempSpin->value(), relay1Before);
    // No row sends a cal reply, so the sensor combo keeps the entry it started with.
    QCOMPARE(bench.window.ui->sensorCombo->currentText(), QStringLiteral("ZQT"));

    // Each query still goes out once, and the sequence ends one reply earlier.
    for (int stage = 2; stage < readBackQueries.size(); ++stage) {
        QVERIFY(bench.instrument.sendLine("relay2:hyst = 1"));
        QCOMPARE(bench.sentSoFar(), readBackQueries.at(stage));
    }
    // This line answers ":display:period?", the last query, so nothing follows and the stage
    // returns to -1.
    QVERIFY(bench.instrument.sendLine("relay2:hyst = 1"));
    QCOMPARE(bench.sentSoFar(), QByteArray());
    QCOMPARE(bench.window.getParametersStage, -1);
}

// The model label is filled when the identification reply is processed, which QTRY_COMPARE waits
// for. A boot loader identification sends no query.
void TestSettingsPage::bootLoaderStartsNoReadBack()
{
    Bench bench;
    QVERIFY(bench.open(bootLoaderId));
    QTRY_COMPARE(bench.window.ui->modelValue->text(), QStringLiteral("ZQTMV500-BS"));
    QCOMPARE(bench.sentSoFar(), QByteArray());

    // Replies are still shown, but start nothing.
    QVERIFY(bench.instrument.sendLine("relay1:temp = 80.5"));
    QCOMPARE(bench.sentSoFar(), QByteArray());
    QCOMPARE(bench.window.ui->relay1TempSpin->value(), 80.5);
    QCOMPARE(bench.window.getParametersStage, -1);
}

// Three replies move the sequence to stage 3, so ":relay1:default?" is pending when the instrument
// identifies itself again.
void TestSettingsPage::reidentificationRestartsReadBack()
{
    Bench bench;
    QVERIFY(bench.open(applicationId));
    QVERIFY(bench.instrument.waitForReceived(":cal?\n"));
    QVERIFY(bench.instrument.sendLine("cal = zqt"));
    QVERIFY(bench.instrument.sendLine("rs232:period = 0"));
    QVERIFY(bench.instrument.sendLine("rs485:period = 0"));
    QVERIFY(bench.instrument.waitForReceived(":relay1:default?\n"));
    bench.instrument.clearReceived();

    // The instrument restarted in the middle of the sequence and identifies itself again.
    QVERIFY(bench.instrument.sendLine(applicationId));
    // The pending query is dropped, and the read-back starts over from ":cal?" at stage 0.
    QCOMPARE(bench.sentSoFar(), QByteArray(":cal?\n"));
    QCOMPARE(bench.window.getParametersStage, 0);
    QVERIFY(bench.instrument.sendLine("cal = zqt"));
    QCOMPARE(bench.sentSoFar(), QByteArray(":rs232:period?\n"));

    // A boot loader identification leaves the running sequence where it is.
    QVERIFY(bench.instrument.sendLine(bootLoaderId));
    QCOMPARE(bench.sentSoFar(), QByteArray());
    // The sequence is still waiting on ":rs232:period?" at stage 1.
    QCOMPARE(bench.window.getParametersStage, 1);
}

// The before lines set a known starting state, and expected maps "widget.property" to its value.
// For example, "cal = pt100" after "cal = dt-400" leaves the combo on DT-400 and rewrites the name
// label from that entry. A period of 5000 shows as 1000 because a spin box clamps to its maximum.
// A relay state of 5 leaves no entry selected (index -1). Rows for one relay also check that the
// other relay's widget keeps its starting value.
void TestSettingsPage::replyShownWithoutEcho_data()
{
    QTest::addColumn<QByteArrayList>("before");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QVariantMap>("expected");

    const QByteArrayList none;
    auto sensor = [](const char *text) {
        return QVariantMap{{"sensorCombo.currentText", text}, {"sensorNameValue.text", text}};
    };
    QTest::newRow("cal zqt") << QByteArrayList{"cal = asc"} << QByteArray("cal = zqt") << sensor("ZQT");
    QTest::newRow("cal dt-400") << none << QByteArray("cal = dt-400") << sensor("DT-400");
    QTest::newRow("cal dt-670") << none << QByteArray("cal = dt-670") << sensor("DT-670");
    QTest::newRow("cal asc") << none << QByteArray("cal = asc") << sensor("ASC");
    QTest::newRow("cal user") << none << QByteArray("cal = user") << sensor("Custom");
    QTest::newRow("cal unknown keeps entry, refreshes name")
        << QByteArrayList{"cal = dt-400"} << QByteArray("cal = pt100") << sensor("DT-400");
    QTest::newRow("cal is case-sensitive") << QByteArrayList{"cal = asc"} << QByteArray("cal = ZQT") << sensor("ASC");

    QTest::newRow("rs232 period") << none << QByteArray("rs232:period = 250")
                                  << QVariantMap{{"rs232AutomaticOutputCombo.currentText", "Enabled"},
                                                 {"rs232OutputPeriodSpin.value", 250.0},
                                                 {"enableSerialOutputButton.hidden", true}};
    QTest::newRow("rs232 period 0") << QByteArrayList{"rs232:period = 250"} << QByteArray("rs232:period = 0")
                                    << QVariantMap{{"rs232AutomaticOutputCombo.currentText", "Disabled"},
                                                   {"rs232OutputPeriodSpin.value", 250.0},
                                                   {"enableSerialOutputButton.hidden", false}};
    QTest::newRow("rs232 period 0 then 250")
        << QByteArrayList{"rs232:period = 0"} << QByteArray("rs232:period = 250")
        << QVariantMap{{"rs232AutomaticOutputCombo.currentText", "Enabled"}, {"enableSerialOutputButton.hidden", true}};
    QTest::newRow("rs232 period not a number")
        << QByteArrayList{"rs232:period = 0"} << QByteArray("rs232:period = often")
        << QVariantMap{{"rs232AutomaticOutputCombo.currentText", "Disabled"},
                       {"rs232OutputPeriodSpin.value", 500.0},
                       {"enableSerialOutputButton.hidden", false}};
    QTest::newRow("rs232 period above range")
        << none << QByteArray("rs232:period = 5000") << QVariantMap{{"rs232OutputPeriodSpin.value", 1000.0}};

    QTest::newRow("rs485 period") << none << QByteArray("rs485:period = 700")
                                  << QVariantMap{{"rs485AutomaticOutputCombo.currentText", "Enabled"},
                                                 {"rs485OutputPeriodSpin.value", 700.0},
                                                 {"enableSerialOutputButton.hidden", true}};
    // A zero rs485 period disables only the rs485 combo, and the enable button stays hidden,
    // unlike the rs232 row with 0.
    QTest::newRow("rs485 period 0") << QByteArrayList{"rs485:period = 700"} << QByteArray("rs485:period = 0")
                                    << QVariantMap{{"rs485AutomaticOutputCombo.currentText", "Disabled"},
                                                   {"rs485OutputPeriodSpin.value", 700.0},
                                                   {"enableSerialOutputButton.hidden", true}};

    QTest::newRow("relay1 default") << none << QByteArray("relay1:default = 1")
                                    << QVariantMap{{"relay1DefaultStateCombo.currentText", "On"}};
    QTest::newRow("relay1 default out of range")
        << none << QByteArray("relay1:default = 5") << QVariantMap{{"relay1DefaultStateCombo.currentIndex", -1}};
    QTest::newRow("relay2 default") << none << QByteArray("relay2:default = 1")
                                    << QVariantMap{{"relay2DefaultStateCombo.currentText", "On"},
                                                   {"relay1DefaultStateCombo.currentText", "Off"}};
    QTest::newRow("relay2 default off") << QByteArrayList{"relay2:default = 1"} << QByteArray("relay2:default = 0")
                                        << QVariantMap{{"relay2DefaultStateCombo.currentText", "Off"}};

    QTest::newRow("relay1 temp") << none << QByteArray("relay1:temp = 80.5")
                                 << QVariantMap{{"relay1TempSpin.value", 80.5}, {"relay2TempSpin.value", 150.0}};
    QTest::newRow("relay1 temp not a number")
        << QByteArrayList{"relay1:temp = 80.5"} << QByteArray("relay1:temp = 8o.5")
        << QVariantMap{{"relay1TempSpin.value", 80.5}};
    QTest::newRow("relay1 temp above range")
        << none << QByteArray("relay1:temp = 5000") << QVariantMap{{"relay1TempSpin.value", 1000.0}};
    QTest::newRow("relay1 hyst") << none << QByteArray("relay1:hyst = 2.25")
                                 << QVariantMap{{"relay1HystSpin.value", 2.25}, {"relay2HystSpin.value", 10.0}};
    QTest::newRow("relay2 temp") << none << QByteArray("relay2:temp = 4.2")
                                 << QVariantMap{{"relay2TempSpin.value", 4.2}, {"relay1TempSpin.value", 100.0}};
    QTest::newRow("relay2 hyst") << none << QByteArray("relay2:hyst = 0.5")
                                 << QVariantMap{{"relay2HystSpin.value", 0.5}, {"relay1HystSpin.value", 10.0}};
    QTest::newRow("display period") << none << QByteArray("display:period = 500")
                                    << QVariantMap{{"displayRefreshSpin.value", 500}};
    QTest::newRow("display period not a number")
        << QByteArrayList{"display:period = 500"} << QByteArray("display:period = 1e3")
        << QVariantMap{{"displayRefreshSpin.value", 500}};

    QTest::newRow("key case matters") << none << QByteArray("RELAY1:TEMP = 80")
                                      << QVariantMap{{"relay1TempSpin.value", 100.0}};
    QTest::newRow("unknown key") << none << QByteArray("relay3:temp = 80")
                                 << QVariantMap{{"relay1TempSpin.value", 100.0}, {"relay2TempSpin.value", 150.0}};
}

// The boot loader identification keeps read-back queries out of received(). The empty sentSoFar()
// shows that the before lines sent nothing either.
void TestSettingsPage::replyShownWithoutEcho()
{
    QFETCH(QByteArrayList, before);
    QFETCH(QByteArray, reply);
    QFETCH(QVariantMap, expected);

    Bench bench;
    QVERIFY(bench.open(bootLoaderId));
    for (const QByteArray &line : before)
        QVERIFY(bench.instrument.sendLine(line));
    QCOMPARE(bench.sentSoFar(), QByteArray());
    // Only cal replies rewrite the name label, so a "stale" label shows whether a reply refreshed
    // it.
    bench.window.ui->sensorNameValue->setText(QStringLiteral("stale"));
    QVariantMap storedBefore = storedSettings();

    QVERIFY(bench.instrument.sendLine(reply));
    // Showing a reply must not send the value back to the instrument as a command.
    QCOMPARE(bench.sentSoFar(), QByteArray());
    verifyWidgets(bench.window, expected);
    if (!reply.startsWith("cal "))
        QCOMPARE(bench.window.ui->sensorNameValue->text(), QStringLiteral("stale"));

    // Nothing shown is stored as the user's choice, except the display period.
    QVariantMap storedAfter = storedSettings();
    // The display period is the one value a reply also stores, so it is checked and then set aside
    // before comparing the rest of the store.
    if (expected.contains(QStringLiteral("displayRefreshSpin.value"))) {
        QVERIFY(storedEquals(storedAfter.take(QStringLiteral("display-refresh-period")),
                             expected.value(QStringLiteral("displayRefreshSpin.value"))));
        storedBefore.remove(QStringLiteral("display-refresh-period"));
    }
    QCOMPARE(storedAfter, storedBefore);
}

// Each row gives a silent setup, the widget to drive and the value for it, the command expected in
// return, and the one store key expected to change with its new value. The last column holds
// widget states checked afterwards.
void TestSettingsPage::editSendsAndStores_data()
{
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<QVariantMap>("setup");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("storedKey");
    QTest::addColumn<QVariant>("storedValue");
    QTest::addColumn<QVariantMap>("expected");

    // Every edit is also made with no port open: stored just the same, sent nothing.
    auto row = [](const char *name, const QVariantMap &setup, const char *widget, const QVariant &value,
                  const QByteArray &command, const QString &storedKey, const QVariant &storedValue,
                  const QVariantMap &expected = {}) {
        // Each call adds two rows: one with the port open, and one closed, where the expected
        // command is empty.
        QTest::addRow("%s", name) << true << setup << widget << value << command << storedKey << storedValue
                                  << expected;
        QTest::addRow("%s, port closed", name)
            << false << setup << widget << value << QByteArray() << storedKey << storedValue << expected;
    };
    using namespace SettingsKeys;
    const QVariantMap none;
    const QVariantMap rs232Disabled{{"rs232AutomaticOutputCombo", "Disabled"},
                                    {"enableSerialOutputButton.hidden", false}};
    const QVariantMap rs232Enabled{{"rs232AutomaticOutputCombo", "Enabled"}, {"enableSerialOutputButton.hidden", true}};

    row("relay1 temp 12.5", none, "relay1TempSpin", 12.5, ":relay1:temp 12.500\n", relay1Temperature, 12.5);
    row("relay1 temp 1000", none, "relay1TempSpin", 1000.0, ":relay1:temp 1000.000\n", relay1Temperature, 1000.0);
    row("relay1 temp 0.1", none, "relay1TempSpin", 0.1, ":relay1:temp 0.100\n", relay1Temperature, 0.1);
    row("relay2 temp", none, "relay2TempSpin", 77.125, ":relay2:temp 77.125\n", relay2Temperature, 77.125);
    row("relay1 hyst", none, "relay1HystSpin", 3.5, ":relay1:hyst 3.500\n", relay1Hysteresis, 3.5);
    row("relay2 hyst 2", none, "relay2HystSpin", 2.0, ":relay2:hyst 2.000\n", relay2Hysteresis, 2.0);

    // Sensors are stored as their choice data, for example Custom as 16 and DT-400 as 1. The "zqt"
    // row starts on ASC because setting a combo to its current index emits no change, and the same
    // holds for "relay2 default off" starting on On.
    row("sensor custom", none, "sensorCombo", "Custom", ":cal user\n", sensorId, 16,
        {{"sensorNameValue.text", "Custom"}});
    row("sensor zqt", {{"sensorCombo", "ASC"}}, "sensorCombo", "ZQT", ":cal zqt\n", sensorId, 0,
        {{"sensorNameValue.text", "ZQT"}});
    row("sensor dt-400", none, "sensorCombo", "DT-400", ":cal dt-400\n", sensorId, 1,
        {{"sensorNameValue.text", "DT-400"}});
    row("sensor dt-670", none, "sensorCombo", "DT-670", ":cal dt-670\n", sensorId, 2,
        {{"sensorNameValue.text", "DT-670"}});
    row("sensor asc", none, "sensorCombo", "ASC", ":cal asc\n", sensorId, 3, {{"sensorNameValue.text", "ASC"}});

    row("relay1 default on", none, "relay1DefaultStateCombo", "On", ":relay1:default 1\n", relay1DefaultState, 1);
    row("relay2 default on", none, "relay2DefaultStateCombo", "On", ":relay2:default 1\n", relay2DefaultState, 1);
    row("relay2 default off", {{"relay2DefaultStateCombo", "On"}}, "relay2DefaultStateCombo", "Off",
        ":relay2:default 0\n", relay2DefaultState, 0);

    // Disabling sends period 0 and stores only the flag, so the stored period stays as it was. A
    // period edited while the output is disabled is stored, but the command still says 0, as in
    // the 300 row below.
    row("rs232 disabled", {{"rs232AutomaticOutputCombo", "Enabled"}, {"rs232OutputPeriodSpin", 250.0}},
        "rs232AutomaticOutputCombo", "Disabled", ":rs232:period 0\n", rs232AutomaticOutput, 0,
        {{"enableSerialOutputButton.hidden", false}});
    row("rs232 enabled", {{"rs232OutputPeriodSpin", 250.0}, {"enableSerialOutputButton.hidden", false}},
        "rs232AutomaticOutputCombo", "Enabled", ":rs232:period 250\n", rs232AutomaticOutput, 1,
        {{"enableSerialOutputButton.hidden", true}});
    row("rs232 period while disabled", rs232Disabled, "rs232OutputPeriodSpin", 300.0, ":rs232:period 0\n",
        rs232AutomaticOutputPeriod, 300.0, {{"enableSerialOutputButton.hidden", false}});
    row("rs232 period while enabled", rs232Enabled, "rs232OutputPeriodSpin", 300.0, ":rs232:period 300\n",
        rs232AutomaticOutputPeriod, 300.0, {{"enableSerialOutputButton.hidden", true}});

    // rs485 changes leave the enable serial output button as the setup left it, shown or hidden.
    row("rs485 disabled, button shown",
        {{"rs485AutomaticOutputCombo", "Enabled"},
         {"rs485OutputPeriodSpin", 250.0},
         {"enableSerialOutputButton.hidden", false}},
        "rs485AutomaticOutputCombo", "Disabled", ":rs485:period 0\n", rs485AutomaticOutput, 0,
        {{"enableSerialOutputButton.hidden", false}});
    row("rs485 disabled, button hidden", {{"rs485AutomaticOutputCombo", "Enabled"}}, "rs485AutomaticOutputCombo",
        "Disabled", ":rs485:period 0\n", rs485AutomaticOutput, 0, {{"enableSerialOutputButton.hidden", true}});
    row("rs485 enabled, button shown", {{"rs485OutputPeriodSpin", 250.0}, {"enableSerialOutputButton.hidden", false}},
        "rs485AutomaticOutputCombo", "Enabled", ":rs485:period 250\n", rs485AutomaticOutput, 1,
        {{"enableSerialOutputButton.hidden", false}});
    row("rs485 period while disabled", none, "rs485OutputPeriodSpin", 300.0, ":rs485:period 0\n",
        rs485AutomaticOutputPeriod, 300.0);
    row("rs485 period while enabled", {{"rs485AutomaticOutputCombo", "Enabled"}}, "rs485OutputPeriodSpin", 300.0,
        ":rs485:period 300\n", rs485AutomaticOutputPeriod, 300.0, {{"enableSerialOutputButton.hidden", true}});

    row("display period", none, "displayRefreshSpin", 1000, ":display:period 1000\n", displayRefreshPeriod, 1000);

    // The button sends the rs232 spin box's period (500 here), selects "Enabled", hides itself and
    // stores the flag as 1. Once output is already enabled it sends and stores nothing.
    row("enable serial output", {{"rs232OutputPeriodSpin", 500.0}, {"enableSerialOutputButton.hidden", false}},
        "enableSerialOutputButton", QVariant(), ":rs232:period 500\n", rs232AutomaticOutput, 1,
        {{"enableSerialOutputButton.hidden", true}, {"rs232AutomaticOutputCombo.currentText", "Enabled"}});
    row("enable serial output when enabled", rs232Enabled, "enableSerialOutputButton", QVariant(), QByteArray(),
        QString(), QVariant(), {{"rs232AutomaticOutputCombo.currentText", "Enabled"}});

    // Each of the three save buttons sends ":save\n" and stores nothing. Apply sends and stores
    // nothing in this state.
    row("save", none, "saveButton", QVariant(), ":save\n", QString(), QVariant());
    row("save on ADC page", none, "saveButton2", QVariant(), ":save\n", QString(), QVariant());
    row("save on DAC page", none, "dacSaveButton", QVariant(), ":save\n", QString(), QVariant());
    row("apply", none, "applyButton", QVariant(), QByteArray(), QString(), QVariant());
}

void TestSettingsPage::editSendsAndStores()
{
    QFETCH(bool, portOpen);
    QFETCH(QVariantMap, setup);
    QFETCH(QString, widget);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, command);
    QFETCH(QString, storedKey);
    QFETCH(QVariant, storedValue);
    QFETCH(QVariantMap, expected);

    Bench bench;
    // Setup happens before the port opens, and with signals blocked, so it can neither send a
    // command nor count as an edit.
    prepare(bench.window, setup);
    // A QVERIFY or QFAIL inside prepare() returns only from prepare(), so the failure is checked
    // here.
    if (QTest::currentTestFailed())
        return;
    // With the boot loader identification there is no read-back, so an edit's command is the only
    // traffic.
    QVERIFY(bench.open(bootLoaderId));
    QCOMPARE(bench.sentSoFar(), QByteArray());
    if (!portOpen)
        bench.window.serialPortCloseButtonClicked();
    // Taken after opening, so the stored port name is already part of the baseline.
    QVariantMap storedBefore = storedSettings();

    QWidget *target = bench.window.findChild<QWidget *>(widget);
    QVERIFY(target);
    // Apply is disabled while the port is closed, and a disabled button ignores click().
    target->setEnabled(true);
    drive(target, value);
    if (QTest::currentTestFailed())
        return;

    if (portOpen) {
        QCOMPARE(bench.sentSoFar(), command);
    } else {
        // Opening again sends the identification request and nothing that was edited meanwhile.
        bench.window.serialPortOpenButtonClicked();
        QVERIFY(bench.instrument.waitForReceived("*idn?\n"));
        // received() must hold exactly the bytes that opening the port sends, and none of the edit
        // made while it was closed.
        QCOMPARE(bench.instrument.received(), QByteArray("\x03\n*idn?\n"));
    }
    verifyWidgets(bench.window, expected);

    QVariantMap storedAfter = storedSettings();
    if (!storedKey.isEmpty()) {
        // storedSettings() lists keys without the first character that the SettingsKeys constants
        // carry.
        const QString key = storedKey.mid(1);
        QVERIFY2(storedAfter.contains(key), qPrintable(storedKey));
        QVERIFY2(storedEquals(storedAfter.take(key), storedValue), qPrintable(storedKey));
        storedBefore.remove(key);
    }
    // Apart from the one expected key, the store must be unchanged.
    QCOMPARE(storedAfter, storedBefore);
}

// Typing into the spin box must send nothing per keystroke. Enter sends the value once, with three
// decimals, and stores it.
void TestSettingsPage::typedValueSendsOnceOnEnter()
{
    Bench bench;
    QVERIFY(bench.open(bootLoaderId));
    QCOMPARE(bench.sentSoFar(), QByteArray());

    QDoubleSpinBox *spin = bench.window.ui->relay1TempSpin;
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("12.5"));
    QCOMPARE(bench.sentSoFar(), QByteArray());
    QTest::keyClick(spin, Qt::Key_Enter);
    // "12.5" typed goes out as "12.500", the three-decimal form the table uses for set points.
    QCOMPARE(bench.sentSoFar(), QByteArray(":relay1:temp 12.500\n"));
    QVERIFY(storedEquals(QSettings().value(SettingsKeys::relay1Temperature), 12.5));
}

QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
