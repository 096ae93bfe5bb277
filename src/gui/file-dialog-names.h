// File names chosen in a save dialog: a name without an ending takes the one its selected filter stands for.
#pragma once

#include <QString>

// The first ending a name filter lists: ".xlsx" for "XLSX files (*.xlsx)", ".dat" for
// "Data files (*.dat *.tsv *.txt)"; empty when it lists none ("All files (*)").
QString firstFilterEnding(const QString &nameFilter);

// fileName with the filter's first ending added when its last part has no ending of its own.
QString withFilterEnding(const QString &fileName, const QString &nameFilter);
