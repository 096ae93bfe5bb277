// Collects the debug-stream messages the code under test writes (its "thermavik.*" categories and the default
// one), whatever QT_LOGGING_RULES says about them, for as long as the object lives. One at a time.
#pragma once

#include <QStringList>

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The messages so far, in order, as the message handler received them.
    QStringList messages() const;
};
