/*
 * Names a folder recording's files after instrument serial numbers and reads serial numbers back
 * from such names. Both directions rely on the endings that recordingFolderFormats lists.
 */
#include "recording-names.h"

#include <QFileInfo>
#include <QRegularExpression>

const QStringList &recordingFolderFormats()
{
    static const QStringList formats = {QStringLiteral("csv"), QStringLiteral("xlsx"), QStringLiteral("tsv"),
                                        QStringLiteral("dat"), QStringLiteral("txt")};
    return formats;
}

QString serialFileBaseName(const QString &serial)
{
    QString name = serial;
    for (QChar &c : name) {
        // Any non-ASCII character, and any ASCII one other than a letter, digit, "-", "_" or ".",
        // becomes "_", so "A/B 1" gives "A_B_1" and no separator survives.
        if (c.unicode() >= 128 ||
            !(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.')))
            c = QLatin1Char('_');
    }
    // An empty serial gives "_", and ".x" gives "_.x", so the name is never empty and never begins
    // with a dot.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    return name;
}

QString serialNumberInFileName(const QString &fileName)
{
    QString name = QFileInfo(fileName).fileName();
    // Chopping the four characters ".tmp" leaves "SIM00001.xlsx", so a running recording yields
    // its serial as the finished workbook does.
    if (name.endsWith(QLatin1String(".xlsx.tmp")))
        name.chop(4);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // dot <= 0 rejects names without an ending and names whose only dot leads, such as ".csv".
    if (dot <= 0 || !recordingFolderFormats().contains(name.mid(dot + 1)))
        return QString();
    name.truncate(dot);
    static const QRegularExpression serialPattern(QStringLiteral("^[A-Z0-9][A-Z0-9._-]*$"));
    if (!serialPattern.match(name).hasMatch() || !name.contains(QRegularExpression(QStringLiteral("[0-9]"))))
        return QString();
    return name;
}
