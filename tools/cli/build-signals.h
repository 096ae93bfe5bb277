// SIGINT and SIGTERM while workbooks are built, one rule for every subcommand that builds them: the first is
// acknowledged and the builds go on; the second leaves every unfinished workbook, whose rows stay in its ".tmp"
// for build-workbook, and the subcommand exits 1.
#pragma once

#include <QString>

class BuildSignals
{
public:
    // A signal came while `unfinished` workbooks were being built: true when they are to be left now.
    bool signalled(int unfinished);

private:
    bool acknowledged = false;
    bool leaving = false;
};

// What a workbook left unbuilt says: its rows are in its ".tmp", and build-workbook makes it from there.
QString workbookLeftText(const QString &workbook, const QString &tmp);
