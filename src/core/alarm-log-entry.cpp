/*
 * Writes alarm log entries as semicolon-separated lines of fourteen fields and reads them back,
 * checking both the field count and which fields are quoted. alarmLogLine() quotes texts and times
 * and leaves numbers bare. It writes a NaN number as an empty field and a null time as an empty
 * quoted field. parseAlarmLogLine() splits a line with splitFields(), checks each column's quoting
 * against the same layout, then reads times, names and numbers back. operator== treats NaN as
 * equal to NaN and compares times by their milliseconds. describeAlarmEvent() builds one readable
 * sentence for an entry from its event and kind.
 */
#include "alarm-log-entry.h"

#include "iso-timestamp.h"

#include <QByteArrayList>
#include <QStringList>

#include <cmath>

namespace {

// Must match the header, the fields alarmLogLine writes and both column tables in
// parseAlarmLogLine.
constexpr int fieldCount = 14;

bool sameNumber(double a, double b)
{
    // Absent numbers are NaN, and NaN never equals itself, so two absent values must be matched
    // explicitly.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

bool sameTime(const QDateTime &a, const QDateTime &b)
{
    // Two null times are equal; otherwise times compare by instant, so the same moment in two
    // zones is equal.
    return (a.isNull() && b.isNull()) || (!a.isNull() && !b.isNull() && a.toMSecsSinceEpoch() == b.toMSecsSinceEpoch());
}

QByteArray quoted(QString text)
{
    // CRLF is replaced first so that it becomes one space, not two: "a\r\nb" becomes "a b". This
    // keeps each entry on one line.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Quotes are doubled: He said "hi" is written as "He said ""hi""".
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return '"' + text.toUtf8() + '"';
}

QByteArray numberField(double value)
{
    // A NaN value becomes an empty field; other values get three decimals, so 281.15 is written as
    // 281.150.
    return std::isnan(value) ? QByteArray() : QByteArray::number(value, 'f', 3);
}

QByteArray timeField(const QDateTime &time)
{
    // An absent time is still quoted (""), which keeps the quoting of its column the same on every
    // line.
    return quoted(time.isNull() ? QString() : isoTimestamp(time));
}

// The fields of a line, and whether each was quoted; false for a quote that does not end or stray text after one.
bool splitFields(const QByteArray &line, QList<QString> *fields, QList<bool> *quotedFields)
{
    // Each pass of the loop reads one field and then steps over its separator.
    int i = 0;
    const int size = line.size();
    while (true) {
        QByteArray field;
        bool isQuoted = false;
        if (i < size && line.at(i) == '"') {
            isQuoted = true;
            ++i;
            while (true) {
                if (i >= size)
                    return false;
                if (line.at(i) == '"') {
                    // A doubled quote inside a quoted field stands for one quote character.
                    if (i + 1 < size && line.at(i + 1) == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line.at(i++);
            }
            // After a closing quote, only a separator or the end of the line may follow, so "a"b
            // fails.
            if (i < size && line.at(i) != ';')
                return false;
        } else {
            // An unquoted field runs to the next separator and may itself contain quotes.
            const int separator = line.indexOf(';', i);
            const int end = separator < 0 ? size : separator;
            field = line.mid(i, end - i);
            i = end;
        }
        fields->append(QString::fromUtf8(field));
        quotedFields->append(isQuoted);
        // A trailing separator yields one more empty field: "a;" gives two fields, and an empty
        // line gives one empty, unquoted field.
        if (i >= size)
            return true;
        ++i;
    }
}

} // namespace

QString alarmEventName(AlarmEventType type)
{
    switch (type) {
    case AlarmEventType::Raised:
        return QStringLiteral("raised");
    case AlarmEventType::Cleared:
        return QStringLiteral("cleared");
    case AlarmEventType::Acknowledged:
        return QStringLiteral("acknowledged");
    }
    // Reached only for a value outside the enum.
    return QString();
}

bool alarmEventFromName(const QString &name, AlarmEventType *type)
{
    for (const AlarmEventType candidate :
         {AlarmEventType::Raised, AlarmEventType::Cleared, AlarmEventType::Acknowledged}) {
        // Names match exactly and case-sensitively, as alarmEventName writes them.
        if (name == alarmEventName(candidate)) {
            *type = candidate;
            return true;
        }
    }
    return false;
}

bool alarmKindFromName(const QString &name, AlarmKind *kind)
{
    for (const AlarmKind candidate : {AlarmKind::High, AlarmKind::Low, AlarmKind::Stale, AlarmKind::Disconnected}) {
        if (name == alarmKindName(candidate)) {
            *kind = candidate;
            return true;
        }
    }
    return false;
}

bool AlarmLogEntry::operator==(const AlarmLogEntry &other) const
{
    return sameTime(time, other.time) && event == other.event && kind == other.kind && serial == other.serial &&
           port == other.port && sameNumber(value, other.value) && sameNumber(limit, other.limit) &&
           sameNumber(first, other.first) && sameNumber(extreme, other.extreme) && sameTime(start, other.start) &&
           sameTime(end, other.end) && sameNumber(durationSeconds, other.durationSeconds) && person == other.person &&
           comment == other.comment;
}

QByteArray alarmLogHeader()
{
    // The column names are quoted, and the line ends with CRLF like every entry line.
    return QByteArrayLiteral(
        "\"Time\";\"Event\";\"Alarm\";\"Serial number\";\"Port\";\"Value, K\";\"Limit, K\";"
        "\"First, K\";\"Extreme, K\";\"Start\";\"End\";\"Duration, s\";\"Person\";\"Comment\"\r\n");
}

QByteArray alarmLogLine(const AlarmLogEntry &entry)
{
    const QByteArrayList fields = {timeField(entry.time),
                                   quoted(alarmEventName(entry.event)),
                                   quoted(alarmKindName(entry.kind)),
                                   quoted(entry.serial),
                                   quoted(entry.port),
                                   numberField(entry.value),
                                   numberField(entry.limit),
                                   numberField(entry.first),
                                   numberField(entry.extreme),
                                   timeField(entry.start),
                                   timeField(entry.end),
                                   numberField(entry.durationSeconds),
                                   quoted(entry.person),
                                   quoted(entry.comment)};
    return fields.join(';') + "\r\n";
}

StatusOr<AlarmLogEntry> parseAlarmLogLine(const QByteArray &line)
{
    const auto fail = [](const QString &reason) { return Status::invalid(reason); };
    QByteArray text = line;
    // Strips any trailing run of CR and LF, so lines ending in CRLF and in LF alike parse.
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    QList<QString> fields;
    QList<bool> quotedFields;
    if (!splitFields(text, &fields, &quotedFields))
        return fail(QStringLiteral("a quoted text does not end where a field does"));
    if (fields.size() != fieldCount)
        return fail(QStringLiteral("%1 fields instead of %2").arg(fields.size()).arg(fieldCount));
    // Texts and times are quoted, numbers are not: the log's own lines tell one from the other.
    static const bool quotedColumns[fieldCount] = {true,  true,  true, true, true,  false, false,
                                                   false, false, true, true, false, true,  true};
    static const char *const columnNames[fieldCount] = {"Time",     "Event",       "Alarm",    "Serial number", "Port",
                                                        "Value, K", "Limit, K",    "First, K", "Extreme, K",    "Start",
                                                        "End",      "Duration, s", "Person",   "Comment"};
    for (int i = 0; i < fieldCount; ++i) {
        // A column quoted differently from how the log writes it fails; for example, an unquoted
        // time or a quoted number.
        if (quotedFields.at(i) != quotedColumns[i])
            return fail(QStringLiteral("the field \"%1\" %2")
                            .arg(QLatin1String(columnNames[i]),
                                 quotedColumns[i] ? QStringLiteral("is not quoted") : QStringLiteral("is quoted")));
    }
    AlarmLogEntry parsed;
    const auto time = [&](int column, QDateTime *result, bool required) {
        // An empty time is accepted only when it is not required: Time is required, while Start
        // and End may be empty.
        if (fields.at(column).isEmpty())
            return !required;
        *result = parseIsoTimestamp(fields.at(column));
        return result->isValid();
    };
    const auto number = [&](int column, double *result) {
        // An empty number leaves the field as AlarmLogEntry initialises it.
        if (fields.at(column).isEmpty())
            return true;
        bool ok = false;
        *result = fields.at(column).toDouble(&ok);
        // Non-finite numbers are rejected, just as the writer never produces them.
        return ok && std::isfinite(*result);
    };
    if (!time(0, &parsed.time, true))
        return fail(QStringLiteral("\"%1\" is no time").arg(fields.at(0)));
    if (!alarmEventFromName(fields.at(1), &parsed.event))
        return fail(QStringLiteral("\"%1\" is no alarm event").arg(fields.at(1)));
    if (!alarmKindFromName(fields.at(2), &parsed.kind))
        return fail(QStringLiteral("\"%1\" is no kind of alarm").arg(fields.at(2)));
    parsed.serial = fields.at(3);
    parsed.port = fields.at(4);
    // Columns 5 to 8 hold Value, Limit, First and Extreme, in that order.
    double *const numbers[] = {&parsed.value, &parsed.limit, &parsed.first, &parsed.extreme};
    for (int i = 0; i < 4; ++i) {
        if (!number(5 + i, numbers[i]))
            return fail(QStringLiteral("\"%1\" is no number of kelvin").arg(fields.at(5 + i)));
    }
    if (!time(9, &parsed.start, false))
        return fail(QStringLiteral("\"%1\" is no time").arg(fields.at(9)));
    if (!time(10, &parsed.end, false))
        return fail(QStringLiteral("\"%1\" is no time").arg(fields.at(10)));
    if (!number(11, &parsed.durationSeconds))
        return fail(QStringLiteral("\"%1\" is no number of seconds").arg(fields.at(11)));
    parsed.person = fields.at(12);
    parsed.comment = fields.at(13);
    // Columns 12 and 13, Person and Comment, are taken as they stand.
    return parsed;
}

namespace {

QString kelvin(double value)
{
    return QString::number(value, 'f', 3) + QStringLiteral(" K");
}

QString seconds(double value)
{
    // Six significant digits: 600 gives "600 s" and 1234567 gives "1.23457e+06 s".
    return QString::number(value, 'g', 6) + QStringLiteral(" s");
}

QString raisedText(const AlarmLogEntry &entry)
{
    // The last reading is mentioned only when the entry has one.
    const QString last =
        std::isnan(entry.value) ? QString() : QStringLiteral(" (the last reading: %1)").arg(kelvin(entry.value));
    switch (entry.kind) {
    case AlarmKind::High:
    case AlarmKind::Low:
        // For a high alarm with value 281.65 and limit 281.15, this gives "281.650 K, 0.500 K
        // above the limit of 281.150 K since" followed by the start time.
        return QStringLiteral("%1, %2 %3 the limit of %4 since %5")
            .arg(kelvin(entry.value), kelvin(std::abs(entry.value - entry.limit)),
                 entry.kind == AlarmKind::High ? QStringLiteral("above") : QStringLiteral("below"), kelvin(entry.limit),
                 isoTimestamp(entry.start));
    case AlarmKind::Stale:
        return QStringLiteral("the instrument is connected but sends no readings%1").arg(last);
    case AlarmKind::Disconnected:
        return QStringLiteral("the port is lost%1").arg(last);
    }
    return QString();
}

QString clearedText(const AlarmLogEntry &entry)
{
    switch (entry.kind) {
    case AlarmKind::High:
    case AlarmKind::Low:
        // States the reading that ended the alarm, the limit, the duration and the farthest
        // reading reached.
        return QStringLiteral("%1, back within the limit of %2 after %3 (the %4 reading: %5)")
            .arg(kelvin(entry.value), kelvin(entry.limit), seconds(entry.durationSeconds),
                 entry.kind == AlarmKind::High ? QStringLiteral("highest") : QStringLiteral("lowest"),
                 kelvin(entry.extreme));
    case AlarmKind::Stale:
        return QStringLiteral("readings arrive again after %1").arg(seconds(entry.durationSeconds));
    case AlarmKind::Disconnected:
        return QStringLiteral("the instrument is back after %1").arg(seconds(entry.durationSeconds));
    }
    return QString();
}

} // namespace

QString alarmEventSubject(const AlarmLogEntry &entry)
{
    // "SERIAL on PORT", or the serial alone when the port is empty.
    return entry.port.isEmpty() ? entry.serial : QStringLiteral("%1 on %2").arg(entry.serial, entry.port);
}

QString describeAlarmEvent(const AlarmLogEntry &entry)
{
    // The prefix reads, for example, "high alarm raised: ".
    QString text = QStringLiteral("%1 alarm %2: ").arg(alarmKindName(entry.kind), alarmEventName(entry.event));
    switch (entry.event) {
    case AlarmEventType::Raised:
        return text + raisedText(entry);
    case AlarmEventType::Cleared:
        return text + clearedText(entry);
    case AlarmEventType::Acknowledged:
        // The ": " is dropped so the acknowledgement reads "... acknowledged by" the person
        // "after" the duration, followed by ": " and the comment only when there is one.
        text.chop(2);
        text += QStringLiteral(" by %1 after %2").arg(entry.person, seconds(entry.durationSeconds));
        return entry.comment.isEmpty() ? text : text + QStringLiteral(": ") + entry.comment;
    }
    // Reached only for an event value outside the enum; gives the prefix alone.
    return text;
}
