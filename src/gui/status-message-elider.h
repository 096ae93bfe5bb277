// Paints a status bar's message elided where the permanent widgets on its right begin, with the whole message in
// a tool tip over it, where QStatusBar itself would cut the message off in the middle of a word.
#pragma once

#include <QObject>
#include <QRect>
#include <QString>

class QPaintEvent;
class QStatusBar;

class StatusMessageElider : public QObject
{
    Q_OBJECT

public:
    explicit StatusMessageElider(QStatusBar *bar);

    // The room the message has, left of the permanent widgets and the size grip.
    QRect messageRect() const;
    // The message as painted: the whole of it, or its beginning and "…".
    QString shownText() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void paint(const QPaintEvent *event);

    QStatusBar *bar;
};
