// A mouse wheel that passes over the settings page changes nothing: its spin boxes and combo boxes take the
// wheel only once the user has chosen them (a click, or Tab). Through the shown window with a real simulator,
// whose trace tells what reached the instrument.
#include "mainwindow.h"
#include "simulatorprocess.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "windowinstrument.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QTemporaryDir>
#include <QtTest/qtestspontaneevent.h>
#include <QtTest>

namespace {

constexpr int stepTimeoutMs = 60000;

// One notch of a mouse wheel over the middle of field, delivered as the window system delivers one: to the
// widget under the pointer, marked as coming from outside the program (which is what lets the wheel move the
// keyboard focus).
void turnWheel(QWidget *field, int delta)
{
    const QPoint centre = field->rect().center();
    QWidget *target = field->childAt(centre) ? field->childAt(centre) : field;
    const QPoint pos = target->mapFrom(field, centre);
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    // As QTest delivers its mouse events: sendEvent() would take the mark away.
    qApp->notify(target, &event);
}

QVariant fieldValue(QWidget *field)
{
    if (auto *combo = qobject_cast<QComboBox *>(field))
        return combo->currentIndex();
    return field->property("value");
}

} // namespace

class TestSettingsWheel : public QObject
{
    Q_OBJECT

private slots:
    void init() { isolateSettings(); }

    void wheelTurnsOnlyChosenFields_data();
    void wheelTurnsOnlyChosenFields();
};

void TestSettingsWheel::wheelTurnsOnlyChosenFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("command");
    QTest::newRow("sensor") << "sensorCombo"
                            << ":cal ";
    QTest::newRow("relay 1 temperature") << "relay1TempSpin"
                                         << ":relay1:temp ";
    QTest::newRow("relay 1 hysteresis") << "relay1HystSpin"
                                        << ":relay1:hyst ";
    QTest::newRow("relay 1 default state") << "relay1DefaultStateCombo"
                                           << ":relay1:default ";
    QTest::newRow("relay 2 temperature") << "relay2TempSpin"
                                         << ":relay2:temp ";
    QTest::newRow("relay 2 hysteresis") << "relay2HystSpin"
                                        << ":relay2:hyst ";
    QTest::newRow("relay 2 default state") << "relay2DefaultStateCombo"
                                           << ":relay2:default ";
    QTest::newRow("RS232 automatic output") << "rs232AutomaticOutputCombo"
                                            << ":rs232:period ";
    QTest::newRow("RS232 output period") << "rs232OutputPeriodSpin"
                                         << ":rs232:period ";
    QTest::newRow("RS485 automatic output") << "rs485AutomaticOutputCombo"
                                            << ":rs485:period ";
    QTest::newRow("RS485 output period") << "rs485OutputPeriodSpin"
                                         << ":rs485:period ";
    QTest::newRow("display refresh period") << "displayRefreshSpin"
                                            << ":display:period ";
}

void TestSettingsWheel::wheelTurnsOnlyChosenFields()
{
    QFETCH(QString, field);
    QFETCH(QString, command);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimulatorProcess simulator;
    QString error;
    // Its automatic output off, so that the trace holds the commands alone.
    QVERIFY2(simulator.start(dir.filePath(QStringLiteral("trace.txt")),
                             {QStringLiteral("--period"), QStringLiteral("0")}, &error),
             qPrintable(error));
    MainWindow window;
    window.ui->tabWidget->setCurrentWidget(window.ui->tab_2);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(openListedPort(window, simulator.portPath()));
    // Identified and read back: the page shows the instrument's values.
    QTRY_VERIFY_WITH_TIMEOUT(window.ui->serialNumberValue->text() == QLatin1String("SIM00001") &&
                                 window.getParametersStage == -1 &&
                                 simulator.received().contains(QStringLiteral(":display:period?")),
                             stepTimeoutMs);
    const int receivedBefore = simulator.received().size();

    auto *widget = window.ui->tab_2->findChild<QWidget *>(field);
    QVERIFY(widget);
    window.ui->saveButton->setFocus();
    QVERIFY(!widget->hasFocus());
    // Towards a value the field has: the next entry or a step up, unless it is at its end.
    int delta = 120;
    if (auto *combo = qobject_cast<QComboBox *>(widget))
        delta = combo->currentIndex() + 1 < combo->count() ? -120 : 120;
    else if (widget->property("value") == widget->property("maximum"))
        delta = -120;
    const QVariant before = fieldValue(widget);

    turnWheel(widget, delta);
    turnWheel(widget, delta);
    QCOMPARE(fieldValue(widget), before);
    QVERIFY(!widget->hasFocus());

    // Chosen with a click (a combo box's list closed again with Escape), the field takes the wheel, and its
    // change goes out at once: the only command since the read-back, so the passing wheel sent nothing.
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(6, widget->height() / 2));
    if (QWidget *popup = QApplication::activePopupWidget())
        QTest::keyClick(popup, Qt::Key_Escape);
    QTRY_VERIFY(widget->hasFocus());
    QCOMPARE(fieldValue(widget), before);
    turnWheel(widget, delta);
    QVERIFY(fieldValue(widget) != before);
    // Save goes out after it: once the instrument has that, it has everything the window sent before.
    QTest::mouseClick(window.ui->saveButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(simulator.received().contains(QStringLiteral(":save")), stepTimeoutMs);
    const QStringList sent = simulator.received().mid(receivedBefore);
    QCOMPARE(sent.size(), 2);
    QVERIFY2(sent.first().startsWith(command), qPrintable(sent.join(QLatin1Char('|'))));
}

QTEST_MAIN(TestSettingsWheel)
#include "tst_settings_wheel.moc"
