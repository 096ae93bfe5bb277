// How a recording into a folder names each instrument's file (its serial number and the format's ending), and
// the serial number read back from such a name for the reports.
#pragma once

#include <QString>
#include <QStringList>

// The endings a folder recording may give its files: "csv", "xlsx", "tsv", "dat", "txt".
const QStringList &recordingFolderFormats();
// The serial number as a file name: whatever the instrument's word holds, the file it names stays in the folder.
QString serialFileBaseName(const QString &serial);
// The serial number that a file named by a folder recording holds ("SIM00001" of ".../SIM00001.csv" or of
// "SIM00001.xlsx.tmp"), when the name looks like one: upper-case letters, digits, "-", "_" and ".", with a digit
// among them. Empty for any other name ("run.csv"), whose maker may have chosen it freely.
QString serialNumberInFileName(const QString &fileName);
