/*
 * Stores the instrument's settings and calibration table as text lines of the form "key = value".
 * Loading reads into copies and assigns both outputs only after the file has been read through, so
 * a file that cannot be opened leaves the caller's values alone. Saving builds the whole text
 * first and hands it to writeWholeFile, which uses QSaveFile so the file on disk changes only when
 * the commit succeeds.
 */
#include "state-file.h"

#include "instrument-words.h"

#include <QFile>
#include <QSaveFile>

namespace {

const QByteArray calibrationKey = "calibration";
const QByteArray separator = " = ";
// Room for the largest calibration table, two hexadecimal digits a byte.
constexpr qint64 longestLine = 1 << 18;

} // namespace

bool loadInstrumentState(const QString &path, InstrumentSettings *settings, QByteArray *calibrationTable)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    InstrumentSettings loaded = *settings;
    QByteArray table = *calibrationTable;
    while (!file.atEnd()) {
        // A line longer than the limit comes back in parts, and each later part is read as a line
        // of its own.
        const QByteArray line = file.readLine(longestLine).trimmed();
        const int at = line.indexOf(separator);
        if (at < 0)
            continue;
        const QByteArray key = line.left(at);
        // Only the first " = " splits key from value, and the value is split on spaces, so "gain =
        // 3 4" gives key "gain" and values "3" and "4".
        const QList<QByteArray> values = line.mid(at + separator.size()).split(' ');
        if (key == calibrationKey) {
            QByteArray image;
            // When the hex does not parse, the table read so far stays in place.
            if (parseHexBytes(values.at(0), &image))
                table = image;
            continue;
        }
        // Read back through the commands, the values are checked as the peer's are.
        QByteArray ignored;
        // Prefixing ':' turns the key into a command, so "gain" becomes ":gain"; the reply is
        // discarded.
        applySettingCommand(&loaded, ':' + key, values, &ignored);
    }
    *settings = loaded;
    *calibrationTable = table;
    return true;
}

bool saveInstrumentState(const QString &path, const InstrumentSettings &settings, const QByteArray &calibrationTable)
{
    QByteArray text;
    for (const auto &setting : settingValues(settings))
        text += setting.first + separator + setting.second + '\n';
    // An empty table writes no calibration line, so a later load keeps whatever table its caller
    // passed in.
    if (!calibrationTable.isEmpty())
        text += calibrationKey + separator + calibrationTable.toHex() + '\n';
    return writeWholeFile(path, text);
}

bool writeWholeFile(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(data);
    return file.commit();
}
