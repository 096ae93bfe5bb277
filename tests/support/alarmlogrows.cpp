/*
 * Reads the alarm log the way another program would, by running a Python script over the file and
 * returning the JSON it prints.
 */
#include "alarmlogrows.h"

#include "testfiles.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A row whose field count differs from the header's keeps its raw texts and still carries
// "fields", so a test can spot it; "lines" counts CRLF line ends, and a time without an offset
// fails the script.
const char script[] = R"(
import csv, datetime, json, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    text = f.read()
rows = list(csv.reader(text.splitlines(keepends=True), delimiter=";"))
header = rows[0]
def millis(value):
    if value == "":
        return None
    stamp = datetime.datetime.fromisoformat(value)
    if stamp.tzinfo is None:
        raise ValueError("no offset in " + value)
    return round(stamp.timestamp() * 1000)
out = []
for row in rows[1:]:
    entry = dict(zip(header, row))
    entry["fields"] = len(row)
    if len(row) == len(header):
        for key in ("Time", "Start", "End"):
            entry[key] = millis(entry[key])
    out.append(entry)
print(json.dumps({"header": header, "rows": out, "lines": len(text.split("\r\n")) - 1}))
)";

} // namespace

QJsonObject alarmLogRows(const QString &path)
{
    return runPythonJson(script, {path}, 30000).object();
}
