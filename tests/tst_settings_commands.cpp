// The table of the instrument's settings that the window and thermavik-cli share: the form's widgets
// offer what the table says, and the table turns values into the window's commands and back.
#include "mainwindow.h"
#include "settings-commands.h"
#include "testsettings.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QtTest>

class TestSettingsCommands : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void tableHoldsTheReadBackKeysInOrder();
    void formWidgetsCarryTheTable_data();
    void formWidgetsCarryTheTable();
    void commandsAreTheWindows_data();
    void commandsAreTheWindows();
    void userValues_data();
    void userValues();
    void replies_data();
    void replies();
};

// Walks instrumentSettings() in table order. The expected key list below is the same order as
// readBackQueries in the settings page test, where the window sends one query per entry.
void TestSettingsCommands::tableHoldsTheReadBackKeysInOrder()
{
    QStringList keys;
    QStringList queries;
    for (const SettingDescription &setting : instrumentSettings()) {
        keys << QLatin1String(setting.key);
        queries << setting.query();
        // Comparing addresses checks that findSetting() hands back the table's own entry for each
        // key.
        QCOMPARE(findSetting(QLatin1String(setting.key)), &setting);
    }
    QCOMPARE(keys, QStringList({"cal", "rs232:period", "rs485:period", "relay1:default", "relay1:temp", "relay1:hyst",
                                "relay2:default", "relay2:temp", "relay2:hyst", "display:period"}));
    // query() wraps the key as ":" + key + "?\n". Only the two ends of the table are spot-checked
    // here.
    QCOMPARE(queries.first(), QStringLiteral(":cal?\n"));
    QCOMPARE(queries.last(), QStringLiteral(":display:period?\n"));
    // Lookup is exact. "Vunc" is a reply key the instrument sends that has no setting, and
    // "relay1:Temp" differs from a table key only in case; both must find nothing.
    QVERIFY(!findSetting(QStringLiteral("Vunc")));
    QVERIFY(!findSetting(QStringLiteral("relay1:Temp")));
}

// An empty name means the key has no widget of that kind. The two serial periods have both kinds:
// a combo for enabled or disabled and a spin box for the period.
void TestSettingsCommands::formWidgetsCarryTheTable_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("spinBox");
    QTest::addColumn<QString>("comboBox");
    QTest::newRow("cal") << "cal" << QString() << "sensorCombo";
    QTest::newRow("rs232:period") << "rs232:period"
                                  << "rs232OutputPeriodSpin"
                                  << "rs232AutomaticOutputCombo";
    QTest::newRow("rs485:period") << "rs485:period"
                                  << "rs485OutputPeriodSpin"
                                  << "rs485AutomaticOutputCombo";
    QTest::newRow("relay1:default") << "relay1:default" << QString() << "relay1DefaultStateCombo";
    QTest::newRow("relay1:temp") << "relay1:temp"
                                 << "relay1TempSpin" << QString();
    QTest::newRow("relay1:hyst") << "relay1:hyst"
                                 << "relay1HystSpin" << QString();
    QTest::newRow("relay2:default") << "relay2:default" << QString() << "relay2DefaultStateCombo";
    QTest::newRow("relay2:temp") << "relay2:temp"
                                 << "relay2TempSpin" << QString();
    QTest::newRow("relay2:hyst") << "relay2:hyst"
                                 << "relay2HystSpin" << QString();
    QTest::newRow("display:period") << "display:period"
                                    << "displayRefreshSpin" << QString();
}

void TestSettingsCommands::formWidgetsCarryTheTable()
{
    QFETCH(QString, key);
    QFETCH(QString, spinBox);
    QFETCH(QString, comboBox);
    const SettingDescription *setting = findSetting(key);
    QVERIFY(setting);

    // A fresh window per row, with widgets found by object name, so the check is against the form
    // as the window builds it.
    MainWindow window;
    if (!spinBox.isEmpty()) {
        auto *spin = window.findChild<QAbstractSpinBox *>(spinBox);
        QVERIFY(spin);
        // A double spin box must match the table's range and its number of decimals. An integer
        // spin box can show no fraction, so its setting must declare 0 decimals.
        if (auto *doubleSpin = qobject_cast<QDoubleSpinBox *>(spin)) {
            QCOMPARE(doubleSpin->minimum(), setting->minimum);
            QCOMPARE(doubleSpin->maximum(), setting->maximum);
            QCOMPARE(doubleSpin->decimals(), setting->decimals);
        } else {
            auto *intSpin = qobject_cast<QSpinBox *>(spin);
            QVERIFY(intSpin);
            QCOMPARE(double(intSpin->minimum()), setting->minimum);
            QCOMPARE(double(intSpin->maximum()), setting->maximum);
            QCOMPARE(setting->decimals, 0);
        }
    }
    // The combo's entries must be the table's choices in the same order, text and data alike. A
    // key with no combo must carry no choices at all.
    if (!comboBox.isEmpty()) {
        auto *combo = window.findChild<QComboBox *>(comboBox);
        QVERIFY(combo);
        QCOMPARE(combo->count(), setting->choices.size());
        for (int i = 0; i < combo->count(); ++i) {
            QCOMPARE(combo->itemText(i), QLatin1String(setting->choices.at(i).text));
            QCOMPARE(combo->itemData(i).toInt(), setting->choices.at(i).data);
        }
    } else {
        QVERIFY(setting->choices.isEmpty());
    }
}

// For example, 250.9 for a period becomes "250", so the value is truncated rather than rounded to
// 251. Set points always get three decimals, so 0.1 becomes "0.100". A sensor id with no matching
// choice, such as 4, gives an empty command.
void TestSettingsCommands::commandsAreTheWindows_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("command");
    QTest::newRow("custom sensor") << "cal" << 16.0 << ":cal user\n";
    QTest::newRow("dt-670") << "cal" << 2.0 << ":cal dt-670\n";
    QTest::newRow("unknown sensor id") << "cal" << 4.0 << QString();
    QTest::newRow("set point") << "relay1:temp" << 12.5 << ":relay1:temp 12.500\n";
    QTest::newRow("largest set point") << "relay2:temp" << 1000.0 << ":relay2:temp 1000.000\n";
    QTest::newRow("hysteresis") << "relay2:hyst" << 0.1 << ":relay2:hyst 0.100\n";
    QTest::newRow("default state") << "relay2:default" << 1.0 << ":relay2:default 1\n";
    QTest::newRow("disabled output") << "rs232:period" << 0.0 << ":rs232:period 0\n";
    QTest::newRow("period truncated") << "rs485:period" << 250.9 << ":rs485:period 250\n";
    QTest::newRow("display") << "display:period" << 1000.0 << ":display:period 1000\n";
}

void TestSettingsCommands::commandsAreTheWindows()
{
    QFETCH(QString, key);
    QFETCH(double, value);
    QFETCH(QString, command);
    // settingCommand() takes the key as a C string, which is why the key goes through toLatin1().
    QCOMPARE(settingCommand(key.toLatin1().constData(), value), command);
}

// Choice texts are matched without regard to case ("custom" gives 16), and the instrument's own
// word "user" is accepted too. A sensor's numeric id is refused, while a relay state takes 0 or 1
// but not 2. Numbers must lie in the spin box's range with at most three significant decimals.
// Periods must be whole, so "150.0" and "150." are refused. A period of 0 or "Disabled" is
// accepted even though 50 is below the minimum.
void TestSettingsCommands::userValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("value");
    QTest::newRow("sensor as shown") << "cal"
                                     << "DT-400" << true << 1.0;
    QTest::newRow("sensor in lower case") << "cal"
                                          << "custom" << true << 16.0;
    QTest::newRow("sensor as the instrument says") << "cal"
                                                   << "user" << true << 16.0;
    QTest::newRow("sensor unknown") << "cal"
                                    << "pt100" << false << 0.0;
    QTest::newRow("sensor by number") << "cal"
                                      << "16" << false << 0.0;
    QTest::newRow("state as shown") << "relay1:default"
                                    << "On" << true << 1.0;
    QTest::newRow("state as a number") << "relay1:default"
                                       << "0" << true << 0.0;
    QTest::newRow("state out of the list") << "relay1:default"
                                           << "2" << false << 0.0;
    QTest::newRow("lowest set point") << "relay1:temp"
                                      << "0.1" << true << 0.1;
    QTest::newRow("below the spin box") << "relay1:temp"
                                        << "0.09" << false << 0.0;
    QTest::newRow("above the spin box") << "relay2:hyst"
                                        << "1000.001" << false << 0.0;
    QTest::newRow("three decimals") << "relay2:temp"
                                    << "77.125" << true << 77.125;
    QTest::newRow("trailing zeros") << "relay2:temp"
                                    << "77.12500" << true << 77.125;
    QTest::newRow("four decimals") << "relay2:temp"
                                   << "77.1255" << false << 0.0;
    QTest::newRow("decimal comma") << "relay2:temp"
                                   << "77,5" << false << 0.0;
    QTest::newRow("exponent") << "relay2:temp"
                              << "1e2" << false << 0.0;
    QTest::newRow("period") << "rs232:period"
                            << "500" << true << 500.0;
    QTest::newRow("period disabled") << "rs232:period"
                                     << "0" << true << 0.0;
    QTest::newRow("period disabled by name") << "rs485:period"
                                             << "Disabled" << true << 0.0;
    QTest::newRow("period below") << "rs485:period"
                                  << "50" << false << 0.0;
    QTest::newRow("period with decimals") << "rs485:period"
                                          << "150.5" << false << 0.0;
    QTest::newRow("period with a zero decimal") << "rs232:period"
                                                << "150.0" << false << 0.0;
    QTest::newRow("period with a bare point") << "rs232:period"
                                              << "150." << false << 0.0;
    QTest::newRow("display with a zero decimal") << "display:period"
                                                 << "1000.0" << false << 0.0;
    QTest::newRow("display largest") << "display:period"
                                     << "10000" << true << 10000.0;
    QTest::newRow("display zero") << "display:period"
                                  << "0" << false << 0.0;
}

void TestSettingsCommands::userValues()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(double, value);
    // The -1 is never compared, because the value is read only when parsing succeeded.
    const StatusOr<double> result = findSetting(key)->parseUserValue(text);
    const double parsed = result ? result.value() : -1;
    const QString error = result.text();
    QCOMPARE(result.isOk(), accepted);
    if (accepted) {
        QCOMPARE(parsed, value);
    } else {
        // The message names the key, what it takes and what was given.
        QVERIFY2(error.startsWith(key + QStringLiteral(" takes ")), qPrintable(error));
        // allowedValues() comes from the same setting, so this follows the table's own description
        // of the allowed input.
        QVERIFY2(error.contains(findSetting(key)->allowedValues()), qPrintable(error));
        // The rejected text must end the message inside quotes, exactly as given, with no trimming
        // or case change.
        QVERIFY2(error.endsWith(QLatin1Char('"') + text + QLatin1Char('"')), qPrintable(error));
    }
}

// A cal reply matches only the instrument's word, so "user" matches 16 but the display text
// "Custom" does not. Set points are compared as three-decimal text, so "12.501" does not match
// 12.5. A reply that is not a number matches nothing.
void TestSettingsCommands::replies_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("matches");
    QTest::newRow("sensor word") << "cal"
                                 << "user" << 16.0 << true;
    QTest::newRow("other sensor") << "cal"
                                  << "asc" << 16.0 << false;
    QTest::newRow("sensor text is no reply") << "cal"
                                             << "Custom" << 16.0 << false;
    QTest::newRow("set point to three decimals") << "relay1:temp"
                                                 << "12.500" << 12.5 << true;
    QTest::newRow("set point differs") << "relay1:temp"
                                       << "12.501" << 12.5 << false;
    QTest::newRow("no number") << "relay1:temp"
                               << "n/a" << 12.5 << false;
    QTest::newRow("period") << "rs232:period"
                            << "250" << 250.0 << true;
    QTest::newRow("period off") << "rs232:period"
                                << "0" << 250.0 << false;
    QTest::newRow("state") << "relay2:default"
                           << "1" << 1.0 << true;
}

void TestSettingsCommands::replies()
{
    QFETCH(QString, key);
    QFETCH(QString, reply);
    QFETCH(double, value);
    QFETCH(bool, matches);
    // Each row pairs a reply's value text with the number the window holds for that key.
    QCOMPARE(findSetting(key)->replyMatches(reply, value), matches);
}

QTEST_MAIN(TestSettingsCommands)
#include "tst_settings_commands.moc"
