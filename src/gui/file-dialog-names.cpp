/*
 * Takes the first "*.ending" from a save dialog's name filter and appends it to a chosen name
 * whose last part has none.
 */
#include "file-dialog-names.h"

#include <QFileInfo>
#include <QRegularExpression>

QString firstFilterEnding(const QString &nameFilter)
{
    static const QRegularExpression pattern(QStringLiteral("\\*(\\.[^\\s*?()\\[\\]]+)"));
    return pattern.match(nameFilter).captured(1);
}

QString withFilterEnding(const QString &fileName, const QString &nameFilter)
{
    const QString ending = firstFilterEnding(nameFilter);
    // A dot in a folder name doesn't count, since suffix looks only at the last part.
    if (ending.isEmpty() || fileName.isEmpty() || !QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    // "log." would otherwise become "log..xlsx".
    if (fileName.endsWith(QLatin1Char('.')))
        return fileName + ending.mid(1);
    return fileName + ending;
}
