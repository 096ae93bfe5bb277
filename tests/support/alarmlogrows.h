// The alarm log as another program reads it: Python's csv module (";" between fields), each time field turned
// into milliseconds since the epoch by Python's own ISO 8601 reader.
#pragma once

#include <QJsonArray>
#include <QString>

// One JSON object per data row, keyed by the header's names ("Time", "Event", "Value, K", ...); the three time
// columns as numbers of milliseconds (null when empty), the rest as the texts in the file. Also "lines", the
// file's physical lines, and "header", the first row. Null on failure (with a warning).
QJsonObject alarmLogRows(const QString &path);
