// The window's alarms through the real window on the offscreen platform and real simulators driven across a
// limit by their start and base temperatures and time constant: one raise after the delay and one clear after the
// hysteresis (the readout's painted colour, the status text, the call for attention), nothing for a crossing
// shorter than the delay, "stale" for a frozen simulator when asked for, acknowledgements, the alarm log read back
// with Python's csv module, the limits dialog remembered per serial number, the dashed limit lines painted on the
// live plot and in the viewer, and the history table.
#include "alarmlogrows.h"
#include "mainwindow.h"
#include "modaldialog.h"
#include "recording-viewer.h"
#include "simulatorprocess.h"
#include "stale-watch.h"
#include "testsettings.h"
#include "ui_mainwindow.h"
#include "window-alarms.h"
#include "windowinstrument.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_map.h>

#include <csignal>
#include <memory>

namespace {

// Every wait ends as soon as its state comes; the bound only ends a failing run on a loaded machine.
constexpr int stepTimeoutMs = 90000;
constexpr int staleMs = 800;

struct Limits
{
    QString high;
    QString low;
    double delay = 0.0;
    double hysteresis = 0.0;
    bool stale = false;
    bool disconnected = false;
};

// Pixels of the alarm colour as the window paints it (lines and the cores of glyphs are not blended).
int alarmPixels(const QImage &image, int y0 = 0, int y1 = -1)
{
    const QRgb alarm = WindowAlarms::alarmColour().rgb();
    if (y1 < 0)
        y1 = image.height() - 1;
    int count = 0;
    for (int y = qMax(0, y0); y <= qMin(y1, image.height() - 1); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if ((image.pixel(x, y) & 0xffffff) == (alarm & 0xffffff))
                ++count;
        }
    }
    return count;
}

// Runs of pixels of the colour along row y: a dashed line has many, a solid one a single one.
int colourRuns(const QImage &image, int y, const QColor &colour)
{
    const QRgb alarm = colour.rgb() & 0xffffff;
    int runs = 0;
    bool inside = false;
    for (int x = 0; x < image.width(); ++x) {
        const bool on = (image.pixel(x, y) & 0xffffff) == alarm;
        if (on && !inside)
            ++runs;
        inside = on;
    }
    return runs;
}

// Readings from start towards base with the time constant (0 holds start), without noise.
QStringList temperatures(double start, double base = 0.0, double timeConstant = 0.0)
{
    return {QStringLiteral("--start-temperature"), QString::number(start),
            QStringLiteral("--base-temperature"),  QString::number(base),
            QStringLiteral("--time-constant"),     QString::number(timeConstant)};
}

QString loginNameByItself()
{
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-un")});
    id.waitForFinished();
    return QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
}

} // namespace

class TestWindowAlarms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void crossingRaisesOnceAndClears();
    void crossingShorterThanDelayRaisesNothing();
    void frozenInstrumentRaisesStale_data();
    void frozenInstrumentRaisesStale();
    void lostPortRaisesDisconnected();
    void acknowledgementIsLoggedAndListed();
    void dialogTakesLimits_data();
    void dialogTakesLimits();
    void limitsAreRememberedPerInstrument();
    void limitLinesArePainted();

private:
    SimulatorProcess *startSimulator(const QString &serial, const QStringList &options);
    // Opens the simulator's port and waits for its identification and readings.
    bool connectTo(SimulatorProcess *simulator, const QString &serial);
    // Opens Tools → "Alarm limits...", fills it and presses Enter; returns the dialog's state when answered.
    void setLimits(const Limits &limits, bool *accepted = nullptr);
    QLabel *alarmStatus() const { return window->findChild<QLabel *>(QStringLiteral("alarmStatus")); }
    bool readoutPaintedInAlarmColour() const;
    QJsonArray logRows() const;
    QString path(const QString &name) const { return workDir->filePath(name); }

    QTemporaryDir home;
    std::unique_ptr<QTemporaryDir> workDir;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
    std::unique_ptr<MainWindow> window;
};

void TestWindowAlarms::initTestCase()
{
    // The alarm log lives in the data folder: this run's own, apart from other runs and the user's.
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
}

void TestWindowAlarms::init()
{
    isolateSettings();
    QFile::remove(WindowAlarms::logPath());
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *staleWatch = window->findChild<StaleWatch *>();
    QVERIFY(staleWatch);
    staleWatch->setFixedTimeout(staleMs);
}

void TestWindowAlarms::cleanup()
{
    window.reset();
    for (const auto &simulator : simulators)
        ::kill(pid_t(simulator->process().processId()), SIGCONT);
    simulators.clear();
    workDir.reset();
}

SimulatorProcess *TestWindowAlarms::startSimulator(const QString &serial, const QStringList &options)
{
    simulators.push_back(std::make_unique<SimulatorProcess>());
    SimulatorProcess *simulator = simulators.back().get();
    QString error;
    if (!simulator->start(path(serial + QStringLiteral(".trace")),
                          QStringList{QStringLiteral("--serial"), serial, QStringLiteral("--period"),
                                      QStringLiteral("100"), QStringLiteral("--noise"), QStringLiteral("0")} +
                              options,
                          &error)) {
        qWarning("simulator: %s", qPrintable(error));
        return nullptr;
    }
    return simulator;
}

bool TestWindowAlarms::connectTo(SimulatorProcess *simulator, const QString &serial)
{
    if (!simulator || !openListedPort(*window, simulator->portPath()))
        return false;
    return QTest::qWaitFor(
        [&] {
            // The settings read back, so that what the window stores of them is done.
            return window->ui->serialNumberValue->text() == serial && window->getParametersStage < 0 &&
                   window->ui->temperatureValue->text().endsWith(QStringLiteral(" K"));
        },
        stepTimeoutMs);
}

void TestWindowAlarms::setLimits(const Limits &limits, bool *accepted)
{
    auto *action = window->findChild<QAction *>(QStringLiteral("actionAlarmLimits"));
    QVERIFY(action && action->isEnabled());
    bool answered = false;
    bool wasAccepted = false;
    answerNextModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QDialog *>(modal);
        answered = dialog && dialog->objectName() == QStringLiteral("alarmLimitsDialog");
        if (!answered) {
            modal->close();
            return;
        }
        auto *high = dialog->findChild<QLineEdit *>(QStringLiteral("alarmHighEdit"));
        auto *low = dialog->findChild<QLineEdit *>(QStringLiteral("alarmLowEdit"));
        high->setText(limits.high);
        low->setText(limits.low);
        dialog->findChild<QDoubleSpinBox *>(QStringLiteral("alarmDelaySpin"))->setValue(limits.delay);
        dialog->findChild<QDoubleSpinBox *>(QStringLiteral("alarmHysteresisSpin"))->setValue(limits.hysteresis);
        dialog->findChild<QCheckBox *>(QStringLiteral("alarmStaleCheck"))->setChecked(limits.stale);
        dialog->findChild<QCheckBox *>(QStringLiteral("alarmDisconnectedCheck"))->setChecked(limits.disconnected);
        // Enter in a field, as a user ends typing: the default button decides.
        QTest::keyClick(low, Qt::Key_Return);
        if (dialog->isVisible())
            dialog->reject();
        else
            wasAccepted = dialog->result() == QDialog::Accepted;
    });
    action->trigger();
    QVERIFY(answered);
    if (accepted)
        *accepted = wasAccepted;
    else
        QVERIFY(wasAccepted);
}

bool TestWindowAlarms::readoutPaintedInAlarmColour() const
{
    return alarmPixels(window->ui->temperatureValue->grab().toImage()) > 10;
}

QJsonArray TestWindowAlarms::logRows() const
{
    return alarmLogRows(WindowAlarms::logPath()).value(QStringLiteral("rows")).toArray();
}

void TestWindowAlarms::crossingRaisesOnceAndClears()
{
    // From 285 K towards 270 K with a time constant of 60 s: above 281.15 K for the first 17.8 s, back below
    // 280.65 K after 20.5 s.
    SimulatorProcess *simulator = startSimulator(QStringLiteral("SIM00001"), temperatures(285, 270, 60));
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    auto *alarms = window->findChild<WindowAlarms *>();
    QVERIFY(alarms);
    QSignalSpy attention(alarms, &WindowAlarms::attentionAsked);
    QVERIFY(!readoutPaintedInAlarmColour());
    setLimits({QStringLiteral("281.15"), QString(), 2.0, 0.5});

    QVERIFY(QTest::qWaitFor([&] { return alarmStatus()->isVisible(); }, stepTimeoutMs));
    QCOMPARE(attention.count(), 1);
    QVERIFY(readoutPaintedInAlarmColour());
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^HIGH since (\\d\\d:\\d\\d:\\d\\d), (\\d+\\.\\d) K above 281\\.15 K$"))
            .match(alarmStatus()->text());
    QVERIFY2(match.hasMatch(), qPrintable(alarmStatus()->text()));
    const double shown = window->ui->temperatureValue->text().chopped(2).toDouble();
    QCOMPARE(match.captured(2), QString::number(shown - 281.15, 'f', 1));
    QJsonArray rows = logRows();
    QCOMPARE(rows.size(), 1);
    const QJsonObject raise = rows.at(0).toObject();
    QCOMPARE(raise.value(QStringLiteral("Event")).toString(), QStringLiteral("raised"));
    QCOMPARE(raise.value(QStringLiteral("Alarm")).toString(), QStringLiteral("high"));
    QCOMPARE(raise.value(QStringLiteral("Serial number")).toString(), QStringLiteral("SIM00001"));
    QCOMPARE(raise.value(QStringLiteral("Port")).toString(), simulator->portPath());
    QCOMPARE(raise.value(QStringLiteral("Limit, K")).toString(), QStringLiteral("281.150"));
    // The status bar's "since" is the alarm's start, and the raise came at least the delay after it.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(qint64(raise.value(QStringLiteral("Start")).toDouble()));
    QCOMPARE(match.captured(1), start.toString(QStringLiteral("hh:mm:ss")));
    QVERIFY(raise.value(QStringLiteral("Duration, s")).toString().toDouble() >= 2.0);
    QVERIFY(raise.value(QStringLiteral("Time")).toDouble() - raise.value(QStringLiteral("Start")).toDouble() >=
            2000 - 1);
    // Values the instrument really sent.
    QStringList sent = simulator->sentReadings();
    QVERIFY(sent.contains(raise.value(QStringLiteral("Value, K")).toString()));
    QVERIFY(sent.contains(raise.value(QStringLiteral("First, K")).toString()));

    QVERIFY(QTest::qWaitFor([&] { return alarmStatus()->isHidden(); }, stepTimeoutMs));
    QVERIFY(!readoutPaintedInAlarmColour());
    sent = simulator->sentReadings();
    rows = logRows();
    QCOMPARE(rows.size(), 2);
    const QJsonObject clear = rows.at(1).toObject();
    QCOMPARE(clear.value(QStringLiteral("Event")).toString(), QStringLiteral("cleared"));
    QCOMPARE(clear.value(QStringLiteral("Alarm")).toString(), QStringLiteral("high"));
    // Cleared by the first reading sent at or below the limit less the hysteresis, not before.
    const QString cleared = clear.value(QStringLiteral("Value, K")).toString();
    QString firstInside;
    for (const QString &reading : sent) {
        if (reading.toDouble() <= 280.65) {
            firstInside = reading;
            break;
        }
    }
    QCOMPARE(cleared, firstInside);
    QCOMPARE(clear.value(QStringLiteral("Start")).toDouble(), raise.value(QStringLiteral("Start")).toDouble());
    // The highest reading of the crossing is its first one: the simulator only cools.
    QCOMPARE(clear.value(QStringLiteral("Extreme, K")).toString(), raise.value(QStringLiteral("First, K")).toString());

    // Colder still, and nothing more is raised or called for.
    const int readings = simulator->sentReadings().size();
    QVERIFY(QTest::qWaitFor([&] { return simulator->sentReadings().size() > readings + 10; }, stepTimeoutMs));
    QCOMPARE(attention.count(), 1);
    QCOMPARE(logRows().size(), 2);
}

void TestWindowAlarms::crossingShorterThanDelayRaisesNothing()
{
    // Above 281.15 K for the first 6 s only, against a delay of 30 s.
    SimulatorProcess *simulator = startSimulator(QStringLiteral("SIM00001"), temperatures(285, 270, 20));
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    auto *alarms = window->findChild<WindowAlarms *>();
    QSignalSpy attention(alarms, &WindowAlarms::attentionAsked);
    setLimits({QStringLiteral("281.15"), QString(), 30.0, 0.5});
    // Well back inside: the pending crossing is over.
    QVERIFY(QTest::qWaitFor([&] { return window->ui->temperatureValue->text().chopped(2).toDouble() < 279.0; },
                            stepTimeoutMs));
    QCOMPARE(attention.count(), 0);
    QVERIFY(alarmStatus()->isHidden());
    QVERIFY(!readoutPaintedInAlarmColour());
    QVERIFY(!QFile::exists(WindowAlarms::logPath()) || logRows().isEmpty());
}

void TestWindowAlarms::frozenInstrumentRaisesStale_data()
{
    QTest::addColumn<bool>("watched");
    QTest::newRow("stale watched") << true;
    QTest::newRow("stale not watched") << false;
}

void TestWindowAlarms::frozenInstrumentRaisesStale()
{
    QFETCH(bool, watched);
    SimulatorProcess *simulator = startSimulator(QStringLiteral("SIM00001"), temperatures(290));
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    auto *alarms = window->findChild<WindowAlarms *>();
    QSignalSpy attention(alarms, &WindowAlarms::attentionAsked);
    // Limits far from the readings, so that only the silence can raise anything.
    setLimits({QStringLiteral("400"), QStringLiteral("100"), 0.0, 0.0, watched});
    const auto live = [&] { return window->ui->temperatureValue->isEnabled(); };
    // A reading under these limits, which the silence's alarm names as the last one.
    QSignalSpy readings(window->device, &Device::temperatureChanged);
    QVERIFY(readings.wait(stepTimeoutMs));

    const pid_t pid = pid_t(simulator->process().processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QVERIFY(QTest::qWaitFor([&] { return !live(); }, stepTimeoutMs));
    if (watched) {
        QVERIFY(QTest::qWaitFor([&] { return alarmStatus()->isVisible(); }, stepTimeoutMs));
        QVERIFY2(alarmStatus()->text().startsWith(QStringLiteral("STALE since ")), qPrintable(alarmStatus()->text()));
        QVERIFY(readoutPaintedInAlarmColour());
        QCOMPARE(attention.count(), 1);
    }
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QVERIFY(QTest::qWaitFor(live, stepTimeoutMs));
    QVERIFY(QTest::qWaitFor([&] { return alarmStatus()->isHidden(); }, stepTimeoutMs));
    QVERIFY(!readoutPaintedInAlarmColour());

    const QJsonArray rows = QFile::exists(WindowAlarms::logPath()) ? logRows() : QJsonArray();
    QCOMPARE(rows.size(), watched ? 2 : 0);
    QCOMPARE(attention.count(), watched ? 1 : 0);
    if (!watched)
        return;
    QCOMPARE(rows.at(0).toObject().value(QStringLiteral("Event")).toString(), QStringLiteral("raised"));
    QCOMPARE(rows.at(1).toObject().value(QStringLiteral("Event")).toString(), QStringLiteral("cleared"));
    for (const QJsonValue &row : rows) {
        QCOMPARE(row.toObject().value(QStringLiteral("Alarm")).toString(), QStringLiteral("stale"));
        QCOMPARE(row.toObject().value(QStringLiteral("Value, K")).toString(), QStringLiteral("290.000"));
    }
}

void TestWindowAlarms::lostPortRaisesDisconnected()
{
    // Unplugged 8 s after its start, back on a new terminal 2 s later, where the window finds it again.
    SimulatorProcess *simulator =
        startSimulator(QStringLiteral("SIM00001"),
                       temperatures(290) + QStringList{QStringLiteral("--fault"), QStringLiteral("unplug-after=8:2")});
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    auto *alarms = window->findChild<WindowAlarms *>();
    QSignalSpy attention(alarms, &WindowAlarms::attentionAsked);
    QSignalSpy logged(alarms, &WindowAlarms::eventLogged);
    setLimits({QStringLiteral("400"), QString(), 0.0, 0.0, false, true});
    QSignalSpy readings(window->device, &Device::temperatureChanged);
    QVERIFY(readings.wait(stepTimeoutMs));

    QVERIFY(QTest::qWaitFor([&] { return alarmStatus()->isVisible(); }, stepTimeoutMs));
    QVERIFY2(alarmStatus()->text().startsWith(QStringLiteral("DISCONNECTED since ")),
             qPrintable(alarmStatus()->text()));
    QCOMPARE(attention.count(), 1);
    QVERIFY(QTest::qWaitFor([&] { return logged.count() == 2; }, stepTimeoutMs));
    QVERIFY(alarmStatus()->isHidden());
    QCOMPARE(attention.count(), 1);
    const QJsonArray rows = logRows();
    QVERIFY(rows.size() >= 2);
    QCOMPARE(rows.at(0).toObject().value(QStringLiteral("Event")).toString(), QStringLiteral("raised"));
    QCOMPARE(rows.at(1).toObject().value(QStringLiteral("Event")).toString(), QStringLiteral("cleared"));
    for (int i = 0; i < 2; ++i) {
        const QJsonObject row = rows.at(i).toObject();
        QCOMPARE(row.value(QStringLiteral("Alarm")).toString(), QStringLiteral("disconnected"));
        QCOMPARE(row.value(QStringLiteral("Value, K")).toString(), QStringLiteral("290.000"));
    }
    // Back on the terminal it came back on, as the simulator's trace says.
    QCOMPARE(rows.at(1).toObject().value(QStringLiteral("Port")).toString(), simulator->replugPort());
}

void TestWindowAlarms::acknowledgementIsLoggedAndListed()
{
    // Held at 290 K: above the limit from the first reading.
    SimulatorProcess *simulator = startSimulator(QStringLiteral("SIM00001"), temperatures(290));
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    setLimits({QStringLiteral("8C"), QString(), 0.0, 0.0});
    QVERIFY(QTest::qWaitFor([&] { return alarmStatus()->isVisible(); }, stepTimeoutMs));
    auto *button = window->findChild<QPushButton *>(QStringLiteral("alarmAcknowledgeButton"));
    auto *action = window->findChild<QAction *>(QStringLiteral("actionAcknowledge"));
    QVERIFY(button && action);
    QVERIFY(button->isVisible() && action->isEnabled());

    // A comment with the log's separator and a quote in it, and Enter for the default button.
    const QString comment = QStringLiteral("door open; \"checked\" by the night shift");
    bool answered = false;
    answerNextModal([&](QWidget *modal) {
        auto *edit = modal->findChild<QLineEdit *>(QStringLiteral("alarmAcknowledgeComment"));
        answered = edit != nullptr;
        if (!edit) {
            modal->close();
            return;
        }
        QTest::keyClicks(edit, comment);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(answered);
    QVERIFY(button->isHidden() && !action->isEnabled());
    QVERIFY2(alarmStatus()->text().endsWith(QStringLiteral("(acknowledged)")), qPrintable(alarmStatus()->text()));
    // Acknowledged is still raised.
    QVERIFY(readoutPaintedInAlarmColour());

    const QJsonObject log = alarmLogRows(WindowAlarms::logPath());
    const QJsonArray rows = log.value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 2);
    const QJsonObject acknowledgement = rows.at(1).toObject();
    QCOMPARE(acknowledgement.value(QStringLiteral("fields")).toInt(), 14);
    QCOMPARE(acknowledgement.value(QStringLiteral("Event")).toString(), QStringLiteral("acknowledged"));
    QCOMPARE(acknowledgement.value(QStringLiteral("Alarm")).toString(), QStringLiteral("high"));
    QCOMPARE(acknowledgement.value(QStringLiteral("Limit, K")).toString(), QStringLiteral("281.150"));
    QCOMPARE(acknowledgement.value(QStringLiteral("Person")).toString(), loginNameByItself());
    QCOMPARE(acknowledgement.value(QStringLiteral("Comment")).toString(), comment);
    QCOMPARE(acknowledgement.value(QStringLiteral("Start")).toDouble(),
             rows.at(0).toObject().value(QStringLiteral("Start")).toDouble());

    // The history shows the log's lines, field by field.
    window->findChild<QAction *>(QStringLiteral("actionAlarmHistory"))->trigger();
    auto *table = window->findChild<QTableWidget *>(QStringLiteral("alarmHistoryTable"));
    QVERIFY(table && table->window()->isVisible());
    const QJsonArray header = log.value(QStringLiteral("header")).toArray();
    QCOMPARE(table->columnCount(), header.size());
    QCOMPARE(table->rowCount(), rows.size());
    for (int column = 0; column < header.size(); ++column) {
        const QString name = header.at(column).toString();
        QCOMPARE(table->horizontalHeaderItem(column)->text(), name);
        for (int row = 0; row < rows.size(); ++row) {
            const QJsonValue field = rows.at(row).toObject().value(name);
            const QString cell = table->item(row, column)->text();
            if (name == QLatin1String("Time") || name == QLatin1String("Start") || name == QLatin1String("End")) {
                if (field.isNull())
                    QVERIFY(cell.isEmpty());
                else
                    QCOMPARE(QDateTime::fromString(cell, Qt::ISODateWithMs).toMSecsSinceEpoch(),
                             qint64(field.toDouble()));
            } else {
                QCOMPARE(cell, field.toString());
            }
        }
    }
    // Esc and Ctrl+W close it, as the program's other windows beside the main one.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        window->findChild<QAction *>(QStringLiteral("actionAlarmHistory"))->trigger();
        QWidget *history = table->window();
        QApplication::setActiveWindow(history);
        QVERIFY(QTest::qWaitForWindowActive(history));
        QTest::keySequence(history, keys);
        QTRY_VERIFY(!history->isVisible());
    }
}

void TestWindowAlarms::dialogTakesLimits_data()
{
    QTest::addColumn<QString>("high");
    QTest::addColumn<QString>("low");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QVariant>("storedHigh");
    QTest::addColumn<QVariant>("storedLow");
    QTest::newRow("kelvin") << "281.15"
                            << "270" << true << QVariant(281.15) << QVariant(270.0);
    QTest::newRow("celsius") << "8C"
                             << "-18.5C" << true << QVariant(281.15) << QVariant(254.65);
    QTest::newRow("high only") << "300K"
                               << "" << true << QVariant(300.0) << QVariant();
    QTest::newRow("no temperature") << "warm"
                                    << "" << false << QVariant() << QVariant();
    QTest::newRow("below absolute zero") << "-300C"
                                         << "" << false << QVariant() << QVariant();
    QTest::newRow("high not above low") << "270"
                                        << "270" << false << QVariant() << QVariant();
}

void TestWindowAlarms::dialogTakesLimits()
{
    QFETCH(QString, high);
    QFETCH(QString, low);
    QFETCH(bool, accepted);
    QFETCH(QVariant, storedHigh);
    QFETCH(QVariant, storedLow);
    SimulatorProcess *simulator = startSimulator(QStringLiteral("SIM00001"), {});
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    const QVariantMap before = storedSettings();
    bool wasAccepted = false;
    setLimits({high, low, 600.0, 0.5, true, false}, &wasAccepted);
    QCOMPARE(wasAccepted, accepted);
    QVariantMap after = storedSettings();
    // Only keys of their own: the program's other settings stay exactly as they were.
    for (auto it = after.begin(); it != after.end();) {
        if (it.key().startsWith(QStringLiteral("alarm-limits/SIM00001/"))) {
            ++it;
            continue;
        }
        QCOMPARE(it.value(), before.value(it.key()));
        it = after.erase(it);
    }
    QCOMPARE(storedSettings().size() - after.size(), before.size());
    if (!accepted) {
        QVERIFY(after.isEmpty());
        return;
    }
    const auto stored = [&](const char *field) {
        return after.value(QStringLiteral("alarm-limits/SIM00001/") + field);
    };
    QVERIFY(qAbs(stored("high").toDouble() - storedHigh.toDouble()) < 1e-9);
    if (storedLow.isValid())
        QVERIFY(qAbs(stored("low").toDouble() - storedLow.toDouble()) < 1e-9);
    else
        QVERIFY(!stored("low").isValid());
    QCOMPARE(stored("delay").toDouble(), 600.0);
    QCOMPARE(stored("hysteresis").toDouble(), 0.5);
    QCOMPARE(stored("stale").toBool(), true);
    QCOMPARE(stored("disconnected").toBool(), false);
}

void TestWindowAlarms::limitsAreRememberedPerInstrument()
{
    // The Tools menu's entries, each with its text.
    for (const auto &[name, text] : {std::pair<const char *, const char *>{"actionAlarmLimits", "Alarm limits..."},
                                     {"actionAcknowledge", "Acknowledge..."},
                                     {"actionAlarmHistory", "Alarm history"}}) {
        auto *action = window->findChild<QAction *>(QLatin1String(name));
        QVERIFY(action && window->ui->menuTools->actions().contains(action));
        QCOMPARE(action->text(), QString::fromLatin1(text));
    }
    SimulatorProcess *first = startSimulator(QStringLiteral("SIM00001"), {});
    SimulatorProcess *second = startSimulator(QStringLiteral("SIM00002"), {});
    QVERIFY(connectTo(first, QStringLiteral("SIM00001")));
    setLimits({QStringLiteral("8C"), QStringLiteral("2C"), 60.0, 0.25, false, true});
    QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);

    // Another instrument has none; the first one's come back with it, in kelvin.
    const auto shownLimits = [&](QStringList *texts) {
        answerNextModal([texts](QWidget *modal) {
            for (const char *name : {"alarmHighEdit", "alarmLowEdit"})
                texts->append(modal->findChild<QLineEdit *>(QLatin1String(name))->text());
            for (const char *name : {"alarmDelaySpin", "alarmHysteresisSpin"})
                texts->append(modal->findChild<QDoubleSpinBox *>(QLatin1String(name))->text());
            for (const char *name : {"alarmStaleCheck", "alarmDisconnectedCheck"})
                texts->append(modal->findChild<QCheckBox *>(QLatin1String(name))->isChecked() ? "on" : "off");
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        window->findChild<QAction *>(QStringLiteral("actionAlarmLimits"))->trigger();
    };
    QVERIFY(connectTo(second, QStringLiteral("SIM00002")));
    QStringList texts;
    shownLimits(&texts);
    QCOMPARE(texts, (QStringList{"", "", "0.0 s", "0.000 K", "off", "off"}));
    QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
    QVERIFY(!window->findChild<QAction *>(QStringLiteral("actionAlarmLimits"))->isEnabled());

    QVERIFY(connectTo(first, QStringLiteral("SIM00001")));
    texts.clear();
    shownLimits(&texts);
    QCOMPARE(texts, (QStringList{"281.150", "275.150", "60.0 s", "0.250 K", "off", "on"}));
    // Escape changed nothing, and a new window applies them at the identification.
    QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(connectTo(first, QStringLiteral("SIM00001")));
    const AlarmLimits watched = window->findChild<WindowAlarms *>()->limits();
    QVERIFY(watched.high && qAbs(*watched.high - 281.15) < 1e-9);
    QVERIFY(watched.low && qAbs(*watched.low - 275.15) < 1e-9);
    QCOMPARE(watched.delaySeconds, 60.0);
    QVERIFY(watched.disconnected && !watched.stale);
}

void TestWindowAlarms::limitLinesArePainted()
{
    // Readings at 290 K between limits at 295 K and 285 K: the plot's scale takes the lines in.
    SimulatorProcess *simulator = startSimulator(QStringLiteral("SIM00001"), temperatures(290));
    QVERIFY(connectTo(simulator, QStringLiteral("SIM00001")));
    QWidget *canvas = window->temperaturePlot->canvas();
    QCOMPARE(alarmPixels(canvas->grab().toImage()), 0);
    setLimits({QStringLiteral("295"), QStringLiteral("285"), 0.0, 0.0});
    // Recorded meanwhile, for the viewer below.
    const QString recording = path(QStringLiteral("freezer-SIM00001.csv"));
    window->ui->outputFileNameEdit->setText(recording);
    QTest::mouseClick(window->ui->outputFileSaveStartButton, Qt::LeftButton);
    const int readings = simulator->sentReadings().size();
    QVERIFY(QTest::qWaitFor([&] { return simulator->sentReadings().size() > readings + 5; }, stepTimeoutMs));
    QTest::mouseClick(window->ui->outputFileSaveStopButton, Qt::LeftButton);

    // Each limit a dashed line across the canvas, in its line's colour (the live plot's alarm colour, the viewer's
    // own), found in the painted pixels at the limit's height.
    const auto verifyDashedLines = [](QwtPlot *plot) {
        plot->replot();
        const QImage picture = plot->canvas()->grab().toImage();
        const QwtScaleMap map = plot->canvasMap(QwtPlot::yLeft);
        QList<double> drawn;
        for (QwtPlotItem *item : plot->itemList(QwtPlotItem::Rtti_PlotMarker)) {
            auto *line = static_cast<QwtPlotMarker *>(item);
            if (!line->isVisible())
                continue;
            drawn.append(line->yValue());
            const int y = qRound(map.transform(line->yValue()));
            int runs = 0;
            for (int row = y - 1; row <= y + 1; ++row)
                runs = qMax(runs, colourRuns(picture, row, line->linePen().color()));
            QVERIFY2(runs >= 5, qPrintable(QStringLiteral("%1 dashes at %2 K").arg(runs).arg(line->yValue())));
        }
        std::sort(drawn.begin(), drawn.end());
        QCOMPARE(drawn, (QList<double>{285.0, 295.0}));
    };
    verifyDashedLines(window->temperaturePlot);
    // Nothing else in the alarm colour between them: the curve keeps its own.
    const QwtScaleMap map = window->temperaturePlot->canvasMap(QwtPlot::yLeft);
    QCOMPARE(alarmPixels(canvas->grab().toImage(), qRound(map.transform(295.0)) + 2, qRound(map.transform(285.0)) - 2),
             0);

    // The viewer of a recording whose name holds the serial number shows that instrument's limits, also with no
    // instrument connected.
    QTest::mouseClick(window->ui->serialPortCloseButton, Qt::LeftButton);
    answerFileDialog(recording, std::make_shared<SeenFileDialog>());
    window->findChild<QAction *>(QStringLiteral("actionOpenRecording"))->trigger();
    RecordingViewer *viewer = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            viewer = window->findChild<RecordingViewer *>();
            return viewer && !viewer->isReading() && viewer->statusText().contains(QStringLiteral("reading"));
        },
        stepTimeoutMs));
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    // Its statistics take the limits, and its plot draws them.
    QCOMPARE(viewer->findChild<QLineEdit *>(QStringLiteral("highLimitEdit"))->text(), QStringLiteral("295.000"));
    QCOMPARE(viewer->findChild<QLineEdit *>(QStringLiteral("lowLimitEdit"))->text(), QStringLiteral("285.000"));
    verifyDashedLines(viewer->plot());
}

QTEST_MAIN(TestWindowAlarms)
#include "tst_window_alarms.moc"
