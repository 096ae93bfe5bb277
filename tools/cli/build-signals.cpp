/*
 * Turns repeated stop signals during workbook builds into a two-step choice:
 * BuildSignals::signalled prints a notice and answers false the first time, warns and answers true
 * the second, then false again. workbookLeftText words the message for each workbook left.
 */
#include "build-signals.h"

#include "cli.h"

bool BuildSignals::signalled(int unfinished)
{
    // Once leaving, later signals answer false, so the caller acts on the second signal only.
    if (leaving)
        return false;
    const QString workbooks =
        unfinished == 1 ? QStringLiteral("1 workbook") : QStringLiteral("%1 workbooks").arg(unfinished);
    const QString them = unfinished == 1 ? QStringLiteral("it") : QStringLiteral("them");
    if (!acknowledged) {
        acknowledged = true;
        Output::message(QStringLiteral("thermavik-cli: finishing %1; signal again to leave %2 as .tmp for "
                                       "build-workbook")
                            .arg(workbooks, them));
        return false;
    }
    leaving = true;
    Output::warning(QStringLiteral("thermavik-cli: leaving %1 unbuilt; %2 for build-workbook")
                        .arg(workbooks, unfinished == 1 ? QStringLiteral("its .tmp stays")
                                                        : QStringLiteral("their .tmp files stay")));
    return true;
}

QString workbookLeftText(const QString &workbook, const QString &tmp)
{
    return QStringLiteral("the workbook %1 was not built (interrupted); its rows are in %2, from which "
                          "'thermavik-cli build-workbook %1' builds it")
        .arg(workbook, tmp);
}
