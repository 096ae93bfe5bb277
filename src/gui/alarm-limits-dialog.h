// Tools → "Alarm limits...": the alarm limits of one instrument, the temperatures in kelvin or, with a "C"
// suffix, degrees Celsius as the tool takes them; an empty limit is not watched.
#pragma once

#include "alarm-limits.h"

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;

class AlarmLimitsDialog : public QDialog
{
    Q_OBJECT

public:
    AlarmLimitsDialog(const QString &serial, const AlarmLimits &limits, QWidget *parent = nullptr);

    // What the fields say; only meaningful while they are valid (OK is enabled only then).
    AlarmLimits limits() const;
    // Why the fields cannot be taken, empty when they can.
    QString problem() const;

private:
    void check();

    QLineEdit *highEdit;
    QLineEdit *lowEdit;
    QDoubleSpinBox *delaySpin;
    QDoubleSpinBox *hysteresisSpin;
    QCheckBox *staleCheck;
    QCheckBox *disconnectedCheck;
    QLabel *noteLabel;
    QDialogButtonBox *buttons;
};
