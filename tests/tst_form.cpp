// Checks the main window form as built by setupUi on a plain QMainWindow: names, texts, properties, layouts
// and placement of every control that the window code reaches by name.
#include "ui_mainwindow.h"

#include <QtTest>

#include <memory>

namespace {

// One expected widget: its object name, which also becomes the data tag of its test row, the name
// of the page it must be a direct child of, and the exact value of its text property.
struct TextRow
{
    const char *name;
    // Name of a tab page or of centralWidget; the texts test looks the widget up only among that
    // object's direct children.
    const char *parent;
    const char *text;
};

// Every label, button and initially filled line edit of the form, with the widget it must sit on.
const TextRow textRows[] = {
    {"serialPoerLabel", "centralWidget", "Serial port"},
    {"serialPortsRefreshButton", "centralWidget", "Refresh"},
    {"serialPortOpenButton", "centralWidget", "Open"},
    {"serialPortCloseButton", "centralWidget", "Close"},
    {"temperatureLabel", "tab", "Temperature: "},
    {"temperatureValue", "tab", "unknown"},
    {"sensorNameLabel_2", "tab", "Sensor:"},
    {"sensorNameValue", "tab", "unknown"},
    {"enableSerialOutputButton", "tab", "Enable serial output"},
    {"plotClearButton", "tab", "Clear"},
    {"outputFileNameLabel", "tab", "File name"},
    {"outputFileSelectButton", "tab", "Select"},
    {"outputFileSaveStartButton", "tab", "Start"},
    {"outputFileSaveStopButton", "tab", "Stop"},
    {"sensorComboLabel", "tab_2", "Sensor"},
    {"relay1TempLabel", "tab_2", "Relay 1 temperature"},
    {"relay1HystLabel", "tab_2", "Relay 1 hysteresis"},
    {"relay1DefaultStateLabel", "tab_2", "Relay 1 default state"},
    {"relay2TempLabel", "tab_2", "Relay 2 temperature"},
    {"relay2HystLabel", "tab_2", "Relay 2 hysteresis"},
    {"relay2DefaultStateLabel", "tab_2", "Relay 2 default state"},
    {"rs232AutomaticOutputLabel", "tab_2", "RS232 automatic output"},
    {"rs232OutputPeriodLabel", "tab_2", "RS232 output period"},
    {"rs485AutomaticOutputLabel", "tab_2", "RS485 automatic output"},
    {"rs485OutputPeriodLabel", "tab_2", "RS485 output period"},
    {"displayRefreshLabel", "tab_2", "Display refresh period"},
    {"applyButton", "tab_2", "Apply"},
    {"saveButton", "tab_2", "Save"},
    {"sensorFileLabel", "tab_4", "Calibration file"},
    {"sensorFileChooseButton", "tab_4", "Choose..."},
    {"sensorNameLabel", "tab_4", "Sensor name"},
    {"sensorUploadButton", "tab_4", "Upload"},
    {"sensorTransposeButton", "tab_4", "Transpose"},
    {"upgradeButton", "tab_3", "Upgrade firmware..."},
    {"deviceModelLabel", "tab_3", "Model"},
    {"modelValue", "tab_3", "unknown"},
    {"versionLabel", "tab_3", "Version"},
    {"versionValue", "tab_3", "unknown"},
    {"serialNumberLabel", "tab_3", "Serial number"},
    {"serialNumberValue", "tab_3", "unknown"},
    {"progressLabel", "tab_3", "Progress"},
    {"adcCalibrationR1Label", "adcCalibrationTab", "ADC voltage 1"},
    {"adcCalibrationR1MeasureButton", "adcCalibrationTab", "Measure"},
    {"adcCalibrationV1Label", "adcCalibrationTab", "Real voltage 1"},
    {"adcCalibrationR2Label", "adcCalibrationTab", "ADC voltage 2"},
    {"adcCalibrationR2MeasureButton", "adcCalibrationTab", "Measure"},
    {"adcCalibrationV2Label", "adcCalibrationTab", "Real voltage 2"},
    {"label", "adcCalibrationTab", "ADC ofset"},
    {"label_2", "adcCalibrationTab", "ADC slope"},
    {"adcCalibrationRealLabel", "adcCalibrationTab", "Calibrated voltage"},
    {"adcCalibrationRealMeasureButton", "adcCalibrationTab", "Measure"},
    {"adcActionsLabel", "adcCalibrationTab", "Actions"},
    {"adcCalibrationButton", "adcCalibrationTab", "Calibrate"},
    {"adcCalibrationResetButton", "adcCalibrationTab", "Reset calibration"},
    {"saveButton2", "adcCalibrationTab", "Save"},
    {"dacModeLabel", "dacCalibrationTab", "Mode"},
    {"dacPoint1Label", "dacCalibrationTab", "Point 1"},
    {"dacPoint2Label", "dacCalibrationTab", "Point 2"},
    {"dacActionsLabel", "dacCalibrationTab", "Actions"},
    {"dacCalibrateButton", "dacCalibrationTab", "Calibrate"},
    {"dacSaveButton", "dacCalibrationTab", "Save"},
};

// One expected layout: the object name used as the data tag, the widget it is installed on, and
// the item string that describeLayout must reproduce character for character.
struct LayoutRow
{
    const char *name;
    const char *owner; // widget the layout is set on; empty for layouts nested in another layout
    // Items are separated by single spaces, matching the join in describeLayout; a nested layout
    // appears both as an item of its parent row and as a row of its own.
    const char *items;
};

// Box layouts list their items in order; grid and form layouts list "row,column=item" in row-major order
// (column L/F for the label and field role of a form row).
const LayoutRow layoutRows[] = {
    {"verticalLayout_3", "centralWidget", "horizontalLayout tabWidget"},
    {"horizontalLayout", "",
     "serialPoerLabel serialPortCombo serialPortsRefreshButton serialPortOpenButton serialPortCloseButton"},
    {"verticalLayout", "tab", "horizontalLayout_2 horizontalLayout_16 horizontalLayout_3"},
    {"horizontalLayout_2", "",
     "temperatureLabel temperatureValue sensorNameLabel_2 sensorNameValue hspacer enableSerialOutputButton "
     "plotClearButton"},
    {"horizontalLayout_16", "",
     "outputFileNameLabel outputFileNameEdit outputFileSelectButton outputFileSaveStartButton "
     "outputFileSaveStopButton"},
    {"horizontalLayout_3", "", "plotFrame"},
    {"gridLayout", "tab_2",
     "0,0=sensorComboLabel 0,1=sensorCombo 1,0=relay1TempLabel 1,1=relay1TempSpin 2,0=relay1HystLabel "
     "2,1=relay1HystSpin 3,0=relay1DefaultStateLabel 3,1=relay1DefaultStateCombo 4,0=relay2TempLabel "
     "4,1=relay2TempSpin 5,0=relay2HystLabel 5,1=relay2HystSpin 6,0=relay2DefaultStateLabel "
     "6,1=relay2DefaultStateCombo 7,0=rs232AutomaticOutputLabel 7,1=rs232AutomaticOutputCombo "
     "8,0=rs232OutputPeriodLabel 8,1=rs232OutputPeriodSpin 9,0=rs485AutomaticOutputLabel "
     "9,1=rs485AutomaticOutputCombo 10,0=rs485OutputPeriodLabel 10,1=rs485OutputPeriodSpin "
     "11,0=displayRefreshLabel 11,1=displayRefreshSpin 12,1=horizontalLayout_7 13,1=vspacer"},
    {"horizontalLayout_7", "", "applyButton saveButton"},
    {"verticalLayout_5", "tab_4", "formLayout_2 horizontalLayout_12 sensorPlotFrame"},
    {"formLayout_2", "", "0,L=sensorFileLabel 0,F=horizontalLayout_5 1,L=sensorNameLabel 1,F=horizontalLayout_6"},
    {"horizontalLayout_5", "", "sensorFileEdit sensorFileChooseButton"},
    {"horizontalLayout_6", "", "sensorNameEdit sensorUploadButton"},
    {"horizontalLayout_12", "", "sensorTransposeButton hspacer"},
    {"verticalLayout_4", "tab_3", "horizontalLayout_4 formLayout"},
    {"horizontalLayout_4", "", "upgradeButton hspacer"},
    {"formLayout", "",
     "0,L=deviceModelLabel 0,F=modelValue 1,L=versionLabel 1,F=versionValue 2,L=serialNumberLabel "
     "2,F=serialNumberValue 3,L=progressLabel 3,F=progressBar 4,L=vspacer"},
    {"formLayout_3", "adcCalibrationTab",
     "0,L=adcCalibrationR1Label 0,F=horizontalLayout_8 1,L=adcCalibrationV1Label 1,F=adcCalibrationV1 "
     "2,L=adcCalibrationR2Label 2,F=horizontalLayout_9 3,L=adcCalibrationV2Label 3,F=adcCalibrationV2 "
     "4,L=label 4,F=adcCalibrationOffset 5,L=label_2 5,F=adcCalibrationSlope 6,L=adcCalibrationRealLabel "
     "6,F=horizontalLayout_11 7,L=adcActionsLabel 7,F=horizontalLayout_10"},
    {"horizontalLayout_8", "", "adcCalibrationR1 adcCalibrationR1MeasureButton"},
    {"horizontalLayout_9", "", "adcCalibrationR2 adcCalibrationR2MeasureButton"},
    {"horizontalLayout_11", "", "adcCalibrationRealValue adcCalibrationRealMeasureButton"},
    {"horizontalLayout_10", "", "hspacer adcCalibrationButton adcCalibrationResetButton saveButton2"},
    {"formLayout_4", "dacCalibrationTab",
     "0,L=dacModeLabel 0,F=dacModeCombo 1,L=dacPoint1Label 1,F=horizontalLayout_15 2,L=dacPoint2Label "
     "2,F=horizontalLayout_14 3,L=dacActionsLabel 3,F=horizontalLayout_13 4,F=dacResultEdit"},
    {"horizontalLayout_15", "", "dacPoint1Value dacPoint1Voltage"},
    {"horizontalLayout_14", "", "dacPoint2Value dacPoint2Voltage"},
    {"horizontalLayout_13", "", "hspacer dacCalibrateButton dacSaveButton"},
};

// Reduces one layout item to a single token: the object name of a widget or layout, or hspacer or
// vspacer for spacers, so whole layouts can be compared as plain strings.
QString describeItem(QLayoutItem *item)
{
    if (QWidget *widget = item->widget())
        return widget->objectName();
    if (QLayout *layout = item->layout())
        return layout->objectName();
    if (QSpacerItem *spacer = item->spacerItem()) {
        // A spacer is recognised only by both its size hint and its expanding direction; a 40x20
        // spacer that expands horizontally gives "hspacer", while a 40x20 spacer that expands
        // vertically matches neither case.
        if (spacer->sizeHint() == QSize(40, 20) && spacer->expandingDirections() == Qt::Horizontal)
            return QStringLiteral("hspacer");
        if (spacer->sizeHint() == QSize(20, 40) && spacer->expandingDirections() == Qt::Vertical)
            return QStringLiteral("vspacer");
    }
    // Any other item, including a spacer with a different size or direction, yields this token, so
    // the layout comparison fails and shows where the item sits.
    return QStringLiteral("unexpected-item");
}

// Produces the item string for one layout in the notation of layoutRows, picking the grid, form or
// box format from the layout's concrete class.
QString describeLayout(QLayout *layout)
{
    QStringList items;
    // Walks every cell in row-major order; itemAtPosition returns the item covering a cell, so an
    // item spanning several cells is reported at each of them.
    if (auto *grid = qobject_cast<QGridLayout *>(layout)) {
        for (int row = 0; row < grid->rowCount(); ++row) {
            for (int column = 0; column < grid->columnCount(); ++column) {
                QLayoutItem *item = grid->itemAtPosition(row, column);
                if (!item)
                    continue;
                // The span is looked up through the item's index so that spanning items get a
                // "+span" suffix; the expected strings contain no span, so any span added in the
                // form fails the test.
                int r, c, rowSpan, columnSpan;
                grid->getItemPosition(grid->indexOf(item), &r, &c, &rowSpan, &columnSpan);
                const QString span = rowSpan == 1 && columnSpan == 1 ? QString() : QStringLiteral("+span");
                // For example, the Apply/Save row of the settings grid becomes
                // "12,1=horizontalLayout_7", and row 13 becomes "13,1=vspacer".
                items << QStringLiteral("%1,%2=%3%4").arg(row).arg(column).arg(describeItem(item), span);
            }
        }
    } else if (auto *form = qobject_cast<QFormLayout *>(layout)) {
        // Roles are probed in this fixed order for each row, giving L before F; a widget spanning
        // the whole row would be reported as S, which no expected string uses.
        const QPair<QFormLayout::ItemRole, QString> roles[] = {
            {QFormLayout::LabelRole, "L"}, {QFormLayout::FieldRole, "F"}, {QFormLayout::SpanningRole, "S"}};
        // Rows holding only a label, such as the spacer row "4,L=vspacer" in formLayout,
        // contribute a single entry.
        for (int row = 0; row < form->rowCount(); ++row) {
            for (const auto &role : roles) {
                if (QLayoutItem *item = form->itemAt(row, role.first))
                    items << QStringLiteral("%1,%2=%3").arg(row).arg(role.second, describeItem(item));
            }
        }
    } else {
        // Box layouts report items in index order, which is the order they were added.
        for (int i = 0; i < layout->count(); ++i)
            items << describeItem(layout->itemAt(i));
    }
    return items.join(' ');
}

// Returns the sorted object names so results can be compared regardless of the order findChildren
// returns them in.
QStringList namesOf(const QList<QObject *> &objects)
{
    QStringList names;
    for (QObject *object : objects) {
        // Objects named with the qt_ prefix are skipped; an object with an empty name still
        // contributes an empty string and would make the list comparisons fail.
        if (!object->objectName().startsWith(QLatin1String("qt_")))
            names << object->objectName();
    }
    names.sort();
    return names;
}

// Searches the whole subtree under root and widens the results to QObject pointers, so searches
// for different widget classes can be joined with + before naming them.
template <typename T> QList<QObject *> formChildren(QWidget *root)
{
    QList<QObject *> objects;
    for (T *child : root->findChildren<T *>())
        objects << child;
    return objects;
}

} // namespace

// Each test slot runs against a freshly built form; data-driven slots take the widget or layout
// name from the current data tag and find it by name rather than through ui.
class FormTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void windowFrame();
    void menusAndBars();
    void tabPages();
    void texts_data();
    void texts();
    void everyLabelAndButtonHasItsText();
    void statusFonts();
    void framesAndSizePolicies();
    void comboBoxesStartEmpty();
    void spinBoxes_data();
    void spinBoxes();
    void noUnlistedSpinBoxes();
    void typingReportsOneValueChange_data();
    void typingReportsOneValueChange();
    void lineEdits_data();
    void lineEdits();
    void sensorNameTakesEightCharacters();
    void progressBarStartsAtZero();
    void layouts_data();
    void layouts();
    void noUnlistedLayouts();

private:
    // Selects the tab page that contains the widget, shows the window and waits until it is
    // exposed; returns false if the wait times out or the widget is still hidden. A widget outside
    // every page leaves the current tab unchanged.
    bool showPageOf(QWidget *widget);

    // Owns the window whose widget tree setupUi fills; ui holds pointers into that tree.
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<Ui_MainWindow> ui;
};

void FormTest::initTestCase()
{
    // Makes the C locale the default before any form is built, so spin boxes created afterwards
    // use a dot as decimal separator and texts such as "10.000 K" or typed "273.15" match on any
    // system locale.
    QLocale::setDefault(QLocale::c());
}

void FormTest::init()
{
    // Runs before every test function and every data row, so changes made by one test, such as
    // typed values or the selected tab, never reach the next.
    window = std::make_unique<QMainWindow>();
    ui = std::make_unique<Ui_MainWindow>();
    ui->setupUi(window.get());
}

void FormTest::cleanup()
{
    // ui is released before the window that owns the widgets it points to.
    ui.reset();
    window.reset();
}

// Spin boxes format their text when shown, so what the user sees is checked on the visible page.
bool FormTest::showPageOf(QWidget *widget)
{
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        if (ui->tabWidget->widget(i)->isAncestorOf(widget))
            ui->tabWidget->setCurrentIndex(i);
    }
    window->show();
    // The window is shown only here, so tests that never call showPageOf check the form without
    // showing it.
    return QTest::qWaitForWindowExposed(window.get()) && widget->isVisible();
}

// Checks the top-level window's name, fixed 1024x600 size, title, and that setupUi installed
// centralWidget as the central widget.
void FormTest::windowFrame()
{
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->size(), QSize(1024, 600));
    QCOMPARE(window->windowTitle(), QStringLiteral("Temperature monitor configuration tool"));
    QCOMPARE(window->centralWidget(), ui->centralWidget);
    QCOMPARE(ui->centralWidget->objectName(), QStringLiteral("centralWidget"));
}

// The menu bar must hold exactly the Main and Tools menus in that order, each with one action, and
// both actions must be parented to the window.
void FormTest::menusAndBars()
{
    QCOMPARE(window->menuBar(), ui->menuBar);
    QCOMPARE(ui->menuBar->objectName(), QStringLiteral("menuBar"));
    QCOMPARE(ui->menuBar->actions(), (QList<QAction *>{ui->menuMain->menuAction(), ui->menuTools->menuAction()}));
    QCOMPARE(ui->menuMain->objectName(), QStringLiteral("menuMain"));
    QCOMPARE(ui->menuMain->title(), QStringLiteral("Main"));
    QCOMPARE(ui->menuMain->actions(), QList<QAction *>{ui->actionQuit});
    QCOMPARE(ui->menuTools->objectName(), QStringLiteral("menuTools"));
    QCOMPARE(ui->menuTools->title(), QStringLiteral("Tools"));
    QCOMPARE(ui->menuTools->actions(), QList<QAction *>{ui->actionCheckForUpdates});
    QCOMPARE(ui->actionQuit->objectName(), QStringLiteral("actionQuit"));
    QCOMPARE(ui->actionQuit->text(), QStringLiteral("Quit"));
    QCOMPARE(ui->actionCheckForUpdates->objectName(), QStringLiteral("actionCheckForUpdates"));
    QCOMPARE(ui->actionCheckForUpdates->text(), QStringLiteral("Check for updates"));
    QCOMPARE(ui->actionQuit->parent(), window.get());
    QCOMPARE(ui->actionCheckForUpdates->parent(), window.get());

    QCOMPARE(ui->mainToolBar->objectName(), QStringLiteral("mainToolBar"));
    QCOMPARE(window->toolBarArea(ui->mainToolBar), Qt::TopToolBarArea);
    QVERIFY(ui->mainToolBar->actions().isEmpty());
    QCOMPARE(window->statusBar(), ui->statusBar);
    QCOMPARE(ui->statusBar->objectName(), QStringLiteral("statusBar"));
}

// Tab order differs from the numbering of the page names: tab_4 comes before tab_3. The names list
// must stay index-aligned with pages.
void FormTest::tabPages()
{
    const QList<QPair<QWidget *, QString>> pages = {{ui->tab, "Status"},
                                                    {ui->tab_2, "Settings"},
                                                    {ui->tab_4, "Custom sensor"},
                                                    {ui->tab_3, "Upgrade"},
                                                    {ui->adcCalibrationTab, "ADC calibration"},
                                                    {ui->dacCalibrationTab, "DAC calibration"}};
    const QStringList names = {"tab", "tab_2", "tab_4", "tab_3", "adcCalibrationTab", "dacCalibrationTab"};
    QCOMPARE(ui->tabWidget->objectName(), QStringLiteral("tabWidget"));
    QCOMPARE(ui->tabWidget->parentWidget(), ui->centralWidget);
    QCOMPARE(ui->tabWidget->count(), pages.size());
    for (int i = 0; i < pages.size(); ++i) {
        QCOMPARE(ui->tabWidget->widget(i), pages[i].first);
        QCOMPARE(pages[i].first->objectName(), names[i]);
        QCOMPARE(ui->tabWidget->tabText(i), pages[i].second);
    }
    // The first page, Status, must be the one shown when the form is built.
    QCOMPARE(ui->tabWidget->currentIndex(), 0);
    QCOMPARE(ui->tabWidget->currentWidget(), ui->tab);
}

// One row per textRows entry; the widget name is carried only as the row tag.
void FormTest::texts_data()
{
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("text");
    for (const TextRow &row : textRows)
        QTest::newRow(row.name) << row.parent << row.text;
}

// Reads text through the meta-object property, so one check covers labels, buttons and line edits
// alike.
void FormTest::texts()
{
    QFETCH(QString, parent);
    QFETCH(QString, text);
    auto *page = window->findChild<QWidget *>(parent);
    QVERIFY(page);
    // Restricting the search to direct children checks placement as well: widgets arranged by
    // nested layouts must still have the page itself as parent.
    auto *widget = page->findChild<QWidget *>(QTest::currentDataTag(), Qt::FindDirectChildrenOnly);
    QVERIFY2(widget, "missing, or not a direct child of its page");
    QCOMPARE(widget->property("text").toString(), text);
}

// Ties textRows to the form in both directions: every label, button or line edit with non-empty
// text must have a row, and every listed widget must have text. Widgets whose text is empty are
// left out of the comparison.
void FormTest::everyLabelAndButtonHasItsText()
{
    QStringList listed;
    for (const TextRow &row : textRows)
        listed << row.name;
    listed.sort();
    const QStringList present =
        namesOf(formChildren<QLabel>(ui->centralWidget) + formChildren<QPushButton>(ui->centralWidget) +
                formChildren<QLineEdit>(ui->centralWidget));
    QStringList withText;
    for (const QString &name : present) {
        // Looks up the widget by name from the window; if two widgets shared a name only the first
        // found would be checked.
        if (!window->findChild<QWidget *>(name)->property("text").toString().isEmpty())
            withText << name;
    }
    QCOMPARE(withText, listed);
}

// The four temperature and sensor readouts on the status page must use a 16-point, non-bold font.
void FormTest::statusFonts()
{
    const QList<QLabel *> large = {ui->temperatureLabel, ui->temperatureValue, ui->sensorNameLabel_2,
                                   ui->sensorNameValue};
    for (QLabel *label : large) {
        QVERIFY2(label->font().pointSize() == 16, qPrintable(label->objectName()));
        QVERIFY2(!label->font().bold(), qPrintable(label->objectName()));
    }
    // These two labels guard against the larger font being set on a whole page or the window
    // instead of on the four readouts.
    QVERIFY(ui->outputFileNameLabel->font().pointSize() != 16);
    QVERIFY(ui->serialPoerLabel->font().pointSize() != 16);
    QCOMPARE(ui->temperatureValue->minimumSize(), QSize(80, 0));
}

void FormTest::framesAndSizePolicies()
{
    for (QFrame *frame : {ui->plotFrame, ui->sensorPlotFrame}) {
        QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
        QCOMPARE(frame->frameShadow(), QFrame::Raised);
    }
    QCOMPARE(ui->plotFrame->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui->plotFrame->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui->sensorPlotFrame->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(ui->sensorPlotFrame->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui->serialPortCombo->sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
    QCOMPARE(ui->serialPortCombo->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
}

// Every combo box must start with no items, and the set of combo boxes must be exactly these seven
// names.
void FormTest::comboBoxesStartEmpty()
{
    const QList<QObject *> combos = formChildren<QComboBox>(ui->centralWidget);
    QCOMPARE(namesOf(combos),
             (QStringList{"dacModeCombo", "relay1DefaultStateCombo", "relay2DefaultStateCombo",
                          "rs232AutomaticOutputCombo", "rs485AutomaticOutputCombo", "sensorCombo", "serialPortCombo"}));
    // The cast cannot fail, since the list comes from a search for QComboBox.
    for (QObject *combo : combos)
        QVERIFY2(qobject_cast<QComboBox *>(combo)->count() == 0, qPrintable(combo->objectName()));
}

// All limits are held as doubles so one column set serves both QSpinBox and QDoubleSpinBox;
// decimals is checked only for double spin boxes. Values must be streamed in the column order
// above.
void FormTest::spinBoxes_data()
{
    QTest::addColumn<bool>("integer");
    QTest::addColumn<double>("minimum");
    QTest::addColumn<double>("maximum");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");

    // For example, a relay spin accepts 0.1 to 1000 in steps of 1 with three decimals and starts
    // at 10, which displays as "10.000 K".
    for (const char *relay : {"relay1TempSpin", "relay1HystSpin", "relay2TempSpin", "relay2HystSpin"})
        QTest::newRow(relay) << false << 0.1 << 1000.0 << 1.0 << 3 << " K" << 10.0 << "10.000 K";
    for (const char *period : {"rs232OutputPeriodSpin", "rs485OutputPeriodSpin"})
        QTest::newRow(period) << false << 100.0 << 1000.0 << 10.0 << 0 << " ms" << 100.0 << "100 ms";
    QTest::newRow("displayRefreshSpin") << true << 100.0 << 10000.0 << 100.0 << 0 << " ms" << 100.0 << "100 ms";
    for (const char *adc : {"adcCalibrationV1", "adcCalibrationV2"})
        QTest::newRow(adc) << false << 0.0 << 10.0 << 0.01 << 6 << " V" << 0.0 << "0.000000 V";
    for (const char *code : {"dacPoint1Value", "dacPoint2Value"})
        QTest::newRow(code) << true << 0.0 << 65535.0 << 1.0 << 0 << "" << 0.0 << "0";
    for (const char *voltage : {"dacPoint1Voltage", "dacPoint2Voltage"})
        QTest::newRow(voltage) << false << -100.0 << 100.0 << 1.0 << 6 << " V" << 0.0 << "0.000000 V";
}

// Checks the class, limits, step, suffix, starting value and displayed text of one spin box, then
// checks that out-of-range values are clamped.
void FormTest::spinBoxes()
{
    QFETCH(bool, integer);
    QFETCH(double, minimum);
    QFETCH(double, maximum);
    QFETCH(double, step);
    QFETCH(int, decimals);
    QFETCH(QString, suffix);
    QFETCH(double, value);
    QFETCH(QString, shown);

    auto *spin = window->findChild<QAbstractSpinBox *>(QTest::currentDataTag());
    QVERIFY(spin);
    if (integer) {
        QVERIFY(qobject_cast<QSpinBox *>(spin));
    } else {
        auto *doubleSpin = qobject_cast<QDoubleSpinBox *>(spin);
        QVERIFY(doubleSpin);
        QCOMPARE(doubleSpin->decimals(), decimals);
    }
    // Keyboard tracking off means the value signal fires only when editing is finished;
    // typingReportsOneValueChange relies on this.
    QVERIFY(!spin->keyboardTracking());
    QCOMPARE(spin->property("minimum").toDouble(), minimum);
    QCOMPARE(spin->property("maximum").toDouble(), maximum);
    QCOMPARE(spin->property("singleStep").toDouble(), step);
    QCOMPARE(spin->property("suffix").toString(), suffix);
    QCOMPARE(spin->property("value").toDouble(), value);
    // The displayed text is compared only after the page is visible, because spin boxes format
    // their text when shown.
    QVERIFY(showPageOf(spin));
    QCOMPARE(spin->text(), shown);

    // setProperty returns false if the property does not exist. A relay spin set to 0.1 - 1000 =
    // -999.9 must clamp back to its minimum of 0.1, and 1000 + 1000 = 2000 must clamp to its
    // maximum of 1000.
    QVERIFY(spin->setProperty("value", minimum - 1000.0));
    QCOMPARE(spin->property("value").toDouble(), minimum);
    QVERIFY(spin->setProperty("value", maximum + 1000.0));
    QCOMPARE(spin->property("value").toDouble(), maximum);
}

// Any spin box added to or removed from the form must also be added to or removed from this sorted
// list and from spinBoxes_data.
void FormTest::noUnlistedSpinBoxes()
{
    QCOMPARE(
        namesOf(formChildren<QAbstractSpinBox>(ui->centralWidget)),
        (QStringList{"adcCalibrationV1", "adcCalibrationV2", "dacPoint1Value", "dacPoint1Voltage", "dacPoint2Value",
                     "dacPoint2Voltage", "displayRefreshSpin", "relay1HystSpin", "relay1TempSpin", "relay2HystSpin",
                     "relay2TempSpin", "rs232OutputPeriodSpin", "rs485OutputPeriodSpin"}));
}

// Each typed value lies within its row's range and fits its decimals, so the committed value must
// equal it exactly; for example "-12.5" is inside the -100 to 100 range of dacPoint2Voltage.
void FormTest::typingReportsOneValueChange_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("expected");
    QTest::newRow("relay1TempSpin") << "273.15" << 273.15;
    QTest::newRow("relay2HystSpin") << "0.5" << 0.5;
    QTest::newRow("rs232OutputPeriodSpin") << "750" << 750.0;
    QTest::newRow("rs485OutputPeriodSpin") << "250" << 250.0;
    QTest::newRow("displayRefreshSpin") << "2500" << 2500.0;
    QTest::newRow("adcCalibrationV2") << "1.234567" << 1.234567;
    QTest::newRow("dacPoint1Value") << "40000" << 40000.0;
    QTest::newRow("dacPoint2Voltage") << "-12.5" << -12.5;
}

// Types a new value into a visible spin box and expects no value signal while typing, then exactly
// one when Return commits the edit.
void FormTest::typingReportsOneValueChange()
{
    QFETCH(QString, typed);
    QFETCH(double, expected);

    auto *spin = window->findChild<QAbstractSpinBox *>(QTest::currentDataTag());
    QVERIFY(spin);
    QVERIFY(showPageOf(spin));
    // Focus and selection make the typed keys replace the current number instead of being appended
    // to it.
    spin->setFocus();
    spin->selectAll();

    // Spy on the value signal of the concrete class; both report through the same counter.
    int changes = 0;
    if (auto *doubleSpin = qobject_cast<QDoubleSpinBox *>(spin))
        connect(doubleSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [&changes] { ++changes; });
    else
        connect(qobject_cast<QSpinBox *>(spin), qOverload<int>(&QSpinBox::valueChanged), this,
                [&changes] { ++changes; });

    QTest::keyClicks(spin, typed);
    // Zero changes here depends on keyboardTracking being false, as checked in spinBoxes.
    QCOMPARE(changes, 0);
    QTest::keyClick(spin, Qt::Key_Return);
    // A second emission, for instance one per keystroke plus one on commit, would make this count
    // exceed one.
    QCOMPARE(changes, 1);
    QCOMPARE(spin->property("value").toDouble(), expected);
}

void FormTest::lineEdits_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("outputFileNameEdit") << false;
    QTest::newRow("sensorFileEdit") << true;
    QTest::newRow("sensorNameEdit") << false;
    QTest::newRow("modelValue") << true;
    QTest::newRow("versionValue") << true;
    QTest::newRow("serialNumberValue") << true;
    QTest::newRow("adcCalibrationR1") << true;
    QTest::newRow("adcCalibrationR2") << true;
    QTest::newRow("adcCalibrationOffset") << true;
    QTest::newRow("adcCalibrationSlope") << true;
    QTest::newRow("adcCalibrationRealValue") << true;
}

// Checks the read-only flag of one line edit, and on every row also checks how many named line
// edits exist and that dacResultEdit is editable.
void FormTest::lineEdits()
{
    QFETCH(bool, readOnly);
    auto *edit = window->findChild<QLineEdit *>(QTest::currentDataTag());
    QVERIFY(edit);
    QCOMPARE(edit->isReadOnly(), readOnly);
    // Eleven equals the number of rows in lineEdits_data, so a line edit added to the form without
    // a row here fails every row.
    QCOMPARE(namesOf(formChildren<QLineEdit>(ui->centralWidget)).size(), 11);
    QVERIFY(!ui->dacResultEdit->isReadOnly());
}

// Keys beyond the maximum length are dropped: of the thirteen characters typed only the first
// eight, "PT1000-C", remain.
void FormTest::sensorNameTakesEightCharacters()
{
    QCOMPARE(ui->sensorNameEdit->maxLength(), 8);
    QTest::keyClicks(ui->sensorNameEdit, "PT1000-CUSTOM");
    QCOMPARE(ui->sensorNameEdit->text(), QStringLiteral("PT1000-C"));
}

// The bar must start empty on a 0 to 100 scale.
void FormTest::progressBarStartsAtZero()
{
    QCOMPARE(ui->progressBar->minimum(), 0);
    QCOMPARE(ui->progressBar->maximum(), 100);
    QCOMPARE(ui->progressBar->value(), 0);
}

void FormTest::layouts_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("items");
    for (const LayoutRow &row : layoutRows)
        QTest::newRow(row.name) << row.owner << row.items;
}

// Checks one layout's spacing, margins, placement and items against its layoutRows entry.
void FormTest::layouts()
{
    QFETCH(QString, owner);
    QFETCH(QString, items);

    auto *layout = window->findChild<QLayout *>(QTest::currentDataTag());
    QVERIFY(layout);
    // Every listed layout, nested or top-level, must use spacing 6; form layouts are also checked
    // in both directions.
    QCOMPARE(layout->spacing(), 6);
    if (auto *form = qobject_cast<QFormLayout *>(layout)) {
        QCOMPARE(form->horizontalSpacing(), 6);
        QCOMPARE(form->verticalSpacing(), 6);
    }
    // An empty owner means the layout is nested: its QObject parent must be another layout and it
    // must have zero margins. A top-level layout must be the layout installed on its owner widget
    // and keep 11-pixel margins.
    if (owner.isEmpty()) {
        QVERIFY2(qobject_cast<QLayout *>(layout->parent()), "expected inside another layout");
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    } else {
        QVERIFY(layout->parentWidget());
        QCOMPARE(layout->parentWidget()->objectName(), owner);
        QCOMPARE(layout->parentWidget()->layout(), layout);
        QCOMPARE(layout->contentsMargins(), QMargins(11, 11, 11, 11));
    }
    // For example, the row for horizontalLayout_7 passes only if describeLayout returns exactly
    // "applyButton saveButton".
    QCOMPARE(describeLayout(layout), items);
}

// Ties layoutRows to the form: every layout under centralWidget must have a row, and every row
// must name a layout that exists.
void FormTest::noUnlistedLayouts()
{
    QStringList listed;
    for (const LayoutRow &row : layoutRows)
        listed << row.name;
    listed.sort();
    // Qt's own container widgets (tab stack, scroll bars of the text box) bring layouts of their own.
    QList<QObject *> layouts;
    // parentWidget is called for each layout found; nested layouts report the widget of the layout
    // that holds them, so only layouts belonging to qt_-named widgets are dropped.
    for (QLayout *layout : ui->centralWidget->findChildren<QLayout *>()) {
        if (!layout->parentWidget()->objectName().startsWith(QLatin1String("qt_")))
            layouts << layout;
    }
    QCOMPARE(namesOf(layouts), listed);
}

// Creates the application object and runs every private slot in declaration order, calling
// initTestCase once and init and cleanup around each test function and data row.
QTEST_MAIN(FormTest)
#include "tst_form.moc"
