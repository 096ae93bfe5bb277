// Keeps a passing mouse wheel from changing fields whose every change goes out at once: a guarded spin box or
// combo box takes the wheel only while it has the keyboard focus, which a click or Tab gives it (the wheel no
// longer does). Otherwise the wheel goes on to the field's parent, which may scroll.
#pragma once

#include <QObject>

class QWidget;

class WheelGuard : public QObject
{
    Q_OBJECT

public:
    explicit WheelGuard(QObject *parent) : QObject(parent) {}

    void guard(QWidget *field);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
