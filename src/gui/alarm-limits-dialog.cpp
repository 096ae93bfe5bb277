/*
 * Edits one instrument's alarm limits, starting from the limits it is given. Each change to the
 * high or low field runs check, which asks problem whether the fields can be taken. check enables
 * OK only when they can; otherwise it puts the reason in the note label, and when they can, it
 * lists any Celsius conversions there. limits reads the fields back through the same limitOf
 * parser, so its result matches what check accepted only while OK is enabled. Delay and hysteresis
 * need no check, because their spin-box ranges already bound them.
 */
#include "alarm-limits-dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The value is shown in kelvin with three decimals and is empty when absent, so an empty field
// reads back as no limit.
QString kelvinText(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'f', 3) : QString();
}

// A limit field: empty for none; false for text that is no temperature.
bool limitOf(const QLineEdit *edit, std::optional<double> *value, bool *celsius)
{
    // Both outputs are reset first, so the empty and the failing paths report no value and no
    // Celsius flag.
    const QString text = edit->text().trimmed();
    *value = std::nullopt;
    *celsius = false;
    if (text.isEmpty())
        return true;
    // The placeholder's own example shows the parse: "8C" gives 281.15 K with the Celsius flag
    // set, and "281.15" gives the same value without it.
    double kelvin = 0.0;
    if (!parseTemperatureText(text, &kelvin, celsius))
        return false;
    *value = kelvin;
    return true;
}

// Every spin box starts at 0, so a negative delay or hysteresis cannot be entered.
QDoubleSpinBox *spinBox(const QString &name, int decimals, double maximum, const QString &suffix, QWidget *parent)
{
    auto *spin = new QDoubleSpinBox(parent);
    spin->setObjectName(name);
    spin->setDecimals(decimals);
    spin->setRange(0.0, maximum);
    spin->setSuffix(suffix);
    // As every spin box of the program: a typed value counts once, when editing finishes.
    spin->setKeyboardTracking(false);
    return spin;
}

} // namespace

AlarmLimitsDialog::AlarmLimitsDialog(const QString &serial, const AlarmLimits &limits, QWidget *parent)
    : QDialog(parent), highEdit(new QLineEdit(this)), lowEdit(new QLineEdit(this)),
      delaySpin(spinBox(QStringLiteral("alarmDelaySpin"), 1, 86400.0, tr(" s"), this)),
      hysteresisSpin(spinBox(QStringLiteral("alarmHysteresisSpin"), 3, 1000.0, tr(" K"), this)),
      staleCheck(new QCheckBox(tr("When the instrument sends no readings (stale)"), this)),
      disconnectedCheck(new QCheckBox(tr("When the port is lost (disconnected)"), this)), noteLabel(new QLabel(this)),
      buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(tr("Alarm limits for %1").arg(serial));
    highEdit->setObjectName(QStringLiteral("alarmHighEdit"));
    lowEdit->setObjectName(QStringLiteral("alarmLowEdit"));
    staleCheck->setObjectName(QStringLiteral("alarmStaleCheck"));
    disconnectedCheck->setObjectName(QStringLiteral("alarmDisconnectedCheck"));
    noteLabel->setObjectName(QStringLiteral("alarmLimitsNote"));
    noteLabel->setWordWrap(true);
    for (QLineEdit *edit : {highEdit, lowEdit})
        edit->setPlaceholderText(tr("none, or K, or °C with a C: 281.15 or 8C"));

    // Stored limits are in kelvin, so a limit once typed in Celsius comes back shown in kelvin.
    highEdit->setText(kelvinText(limits.high));
    lowEdit->setText(kelvinText(limits.low));
    delaySpin->setValue(limits.delaySeconds);
    hysteresisSpin->setValue(limits.hysteresis);
    staleCheck->setChecked(limits.stale);
    disconnectedCheck->setChecked(limits.disconnected);

    auto *form = new QFormLayout;
    form->addRow(tr("High limit"), highEdit);
    form->addRow(tr("Low limit"), lowEdit);
    form->addRow(tr("Delay"), delaySpin);
    form->addRow(tr("Hysteresis"), hysteresisSpin);
    form->addRow(tr("Alarm also"), staleCheck);
    form->addRow(QString(), disconnectedCheck);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(noteLabel);
    layout->addWidget(buttons);

    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(highEdit, &QLineEdit::textChanged, this, &AlarmLimitsDialog::check);
    connect(lowEdit, &QLineEdit::textChanged, this, &AlarmLimitsDialog::check);
    // Running check once here makes OK and the note fit the starting values, e.g. OK is disabled
    // if the stored high limit is not above the low one.
    check();
}

AlarmLimits AlarmLimitsDialog::limits() const
{
    AlarmLimits result;
    bool celsius = false;
    // The parse result is ignored: a field that fails leaves its limit absent, and the Celsius
    // flag is shared and then discarded.
    limitOf(highEdit, &result.high, &celsius);
    limitOf(lowEdit, &result.low, &celsius);
    result.delaySeconds = delaySpin->value();
    result.hysteresis = hysteresisSpin->value();
    result.stale = staleCheck->isChecked();
    result.disconnected = disconnectedCheck->isChecked();
    return result;
}

QString AlarmLimitsDialog::problem() const
{
    std::optional<double> high;
    std::optional<double> low;
    bool celsius = false;
    // The high field is checked first, so only one message shows even when both fields are bad.
    if (!limitOf(highEdit, &high, &celsius))
        return tr("The high limit is no temperature.");
    if (!limitOf(lowEdit, &low, &celsius))
        return tr("The low limit is no temperature.");
    // Equal limits are refused as well: "281.15" and "8C" are both 281.15 K.
    if (high && low && *high <= *low)
        return tr("The high limit must be above the low limit.");
    return QString();
}

void AlarmLimitsDialog::check()
{
    const QString reason = problem();
    buttons->button(QDialogButtonBox::Ok)->setEnabled(reason.isEmpty());
    // While a problem is shown it replaces any list of conversions.
    if (!reason.isEmpty()) {
        noteLabel->setText(reason);
        return;
    }
    // Degrees Celsius are taken once, in kelvin: the user sees what will be watched.
    QStringList conversions;
    // Each field written in Celsius adds a note such as "8C is 281.150 K".
    for (QLineEdit *edit : {highEdit, lowEdit}) {
        std::optional<double> value;
        bool celsius = false;
        if (limitOf(edit, &value, &celsius) && celsius)
            conversions.append(tr("%1 is %2 K").arg(edit->text().trimmed(), kelvinText(value)));
    }
    // With no Celsius field the note becomes empty, clearing any earlier text.
    noteLabel->setText(conversions.join(QStringLiteral(", ")));
}
