/*
 * Computes a recording's expected report figures with an embedded Python script and compares them
 * with the program's JSON report. expectedStatistics passes the file path and the options, as
 * compact JSON, to the script through runPythonJson. statisticsDifference walks the expected
 * object recursively through difference, which returns the first mismatch with a path such as
 * "report.gaps.list[0].seconds". Keys found only in the actual report are not checked.
 */
#include "expectedstatistics.h"

#include "testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

// Within a run, t is an offset plus the seconds column. When the seconds drop, the offset is set
// so that t goes on by the wall-clock pause between the two stamps. After intervals of 10, 10 and
// 10 seconds (median 10), one of 31 is a gap because 31 > 30. Each interval d that is no gap gives
// d/2 weight to both of its readings. The mean kinetic temperature uses these weights, or equal
// ones when no interval is covered, at 60 digits. Its activation is deltaH*1000/8.3144, so the
// default 83.144 gives 10000.
const char script[] = R"py(
import json, math, statistics, sys, time
from decimal import Decimal, getcontext
import numpy

getcontext().prec = 60
path, options = sys.argv[1], json.loads(sys.argv[2])

def rows():
    if path.lower().endswith('.xlsx'):
        import openpyxl
        book = openpyxl.load_workbook(path, read_only=True)
        for sheet in book.worksheets:
            for row in sheet.iter_rows(values_only=True):
                if row[0] == 'Timestamp':
                    continue
                yield str(row[0]), float(row[1]), float(row[2])
        return
    separator = ';' if path.lower().endswith('.csv') else '\t'
    with open(path, 'rb') as f:
        for raw in f:
            line = raw.decode().strip()
            if not line or line.replace('"', '').startswith('Timestamp'):
                continue
            stamp, seconds, kelvin = line.split(separator)
            yield stamp.strip('"'), float(seconds), float(kelvin)

def instant(stamp):
    whole, millis = stamp.split('.')
    return time.mktime(time.strptime(whole, '%Y-%m-%d %H:%M:%S')) + int(millis) / 1000.0

# The clock: seconds since start within a run, the stamps' step across a restart; gaps by the median of the
# last 15 intervals (more than three times it), the pace learnt anew after a restart.
readings = []
recent = []
previous = None
for stamp, seconds, kelvin in rows():
    if previous is None:
        offset, gap = -seconds, False
    elif seconds < previous['since']:
        pause = max(0.0, instant(stamp) - instant(previous['stamp']))
        offset, gap, recent = previous['t'] + pause - seconds, True, []
    else:
        interval = seconds - previous['since']
        median = float(numpy.median(recent)) if recent else 0.0
        gap = median > 0 and interval > 3 * median
        recent = (recent + [interval])[-15:]
    previous = {'t': offset + seconds, 'since': seconds, 'stamp': stamp, 'kelvin': kelvin, 'gap': gap}
    readings.append(previous)

start, end = options.get('from'), options.get('to')
chosen = [r for r in readings if (start is None or r['t'] >= start) and (end is None or r['t'] < end)]
position = {id(r): i for i, r in enumerate(readings)}
def moment(r):
    return {'seconds': r['t'], 'time': r['stamp']}

n = len(chosen)
kelvins = [r['kelvin'] for r in chosen]
weights = [0.0] * n
intervals, gaps = [], []
for i in range(1, n):
    a, b = chosen[i - 1], chosen[i]
    d = b['t'] - a['t']
    # A reading left out between two chosen ones makes a gap as well.
    if b['gap'] or position[id(b)] != position[id(a)] + 1:
        gaps.append({'from': moment(a), 'to': moment(b), 'seconds': d})
    else:
        intervals.append(d)
        weights[i - 1] += d / 2
        weights[i] += d / 2

high, low = options.get('high'), options.get('low')
activation = Decimal(repr(options['deltaH'])) * 1000 / Decimal('8.3144')
covered = math.fsum(intervals)
weighted = covered > 0
use = weights if weighted else [1.0] * n
# No mean kinetic temperature with a reading at or below absolute zero.
mkt = None
if min(kelvins) > 0:
    numerator = sum(Decimal(repr(w)) * (-activation / Decimal(repr(k))).exp() for w, k in zip(use, kelvins))
    mkt = float(activation / -(numerator / Decimal(repr(math.fsum(use)))).ln())

lowest = int(numpy.argmin(kelvins))
highest = int(numpy.argmax(kelvins))
result = {
    'readings': n,
    'first': moment(chosen[0]), 'last': moment(chosen[-1]),
    'spanSeconds': chosen[-1]['t'] - chosen[0]['t'],
    'coveredSeconds': covered,
    'minimum': dict(moment(chosen[lowest]), kelvin=kelvins[lowest]),
    'maximum': dict(moment(chosen[highest]), kelvin=kelvins[highest]),
    'mean': math.fsum(kelvins) / n,
    'standardDeviation': statistics.stdev(kelvins) if n > 1 else None,
    'meanKineticTemperature': mkt,
    'timeWeighted': weighted,
    'gaps': {'count': len(gaps), 'totalSeconds': math.fsum(g['seconds'] for g in gaps),
             'longestSeconds': max([g['seconds'] for g in gaps], default=0.0), 'list': gaps},
}

if high is not None or low is not None:
    result['secondsAbove'] = math.fsum(w for w, k in zip(weights, kelvins) if high is not None and k > high)
    result['secondsBelow'] = math.fsum(w for w, k in zip(weights, kelvins) if low is not None and k < low)
    excursions = []
    for kind, limit in (('high', high), ('low', low)):
        if limit is None:
            continue
        sign = 1 if kind == 'high' else -1
        beyond = lambda k: sign * (k - limit) > 0
        inside = lambda k: sign * (k - limit) <= -options['hysteresis']
        state, record = 'normal', None
        for r in chosen:
            k = r['kelvin']
            if state == 'raised':
                if sign * (k - record['extreme']['kelvin']) > 0:
                    record['extreme'] = dict(moment(r), kelvin=k)
                if inside(k):
                    record['end'] = moment(r)
                    record['durationSeconds'] = r['t'] - record['start']['seconds']
                    record['ongoing'] = False
                    excursions.append(record)
                    state = 'normal'
                continue
            if not beyond(k):
                state = 'normal'
                continue
            if state == 'normal':
                state = 'pending'
                record = {'kind': kind, 'limit': limit, 'first': k, 'start': moment(r),
                          'extreme': dict(moment(r), kelvin=k)}
            elif sign * (k - record['extreme']['kelvin']) > 0:
                record['extreme'] = dict(moment(r), kelvin=k)
            # A delay reached to within a microsecond has passed: times hold milliseconds.
            if r['t'] - record['start']['seconds'] >= options['delay'] - 1e-6:
                state = 'raised'
                record['raised'] = moment(r)
        if state == 'raised':
            record['end'] = None
            record['durationSeconds'] = chosen[-1]['t'] - record['start']['seconds']
            record['ongoing'] = True
            excursions.append(record)
    excursions.sort(key=lambda e: e['start']['seconds'])
    result['excursions'] = excursions
print(json.dumps(result))
)py";

// QJsonDocument serializes only arrays or objects, so the value is wrapped in a one-element array,
// giving for example "report.mean: [293.15]".
QString describe(const QString &path, const QJsonValue &value)
{
    return QStringLiteral("%1: %2").arg(
        path, QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)));
}

// Depth-first over expected's keys and entries: the first mismatch message, or an empty string
// when all match.
QString difference(const QString &path, const QJsonValue &actual, const QJsonValue &expected)
{
    if (expected.isObject()) {
        if (!actual.isObject())
            return QStringLiteral("%1 is no object").arg(path);
        const QJsonObject want = expected.toObject();
        const QJsonObject have = actual.toObject();
        for (auto it = want.begin(); it != want.end(); ++it) {
            if (!have.contains(it.key()))
                return QStringLiteral("%1.%2 is missing").arg(path, it.key());
            const QString found = difference(path + QLatin1Char('.') + it.key(), have.value(it.key()), it.value());
            if (!found.isEmpty())
                return found;
        }
        return QString();
    }
    if (expected.isArray()) {
        const QJsonArray want = expected.toArray();
        const QJsonArray have = actual.toArray();
        // toArray() of a value that is no array is empty, so a missing array is reported as having
        // 0 entries.
        if (!actual.isArray() || have.size() != want.size())
            return QStringLiteral("%1 has %2 entries, expected %3").arg(path).arg(have.size()).arg(want.size());
        for (int i = 0; i < want.size(); ++i) {
            const QString found = difference(QStringLiteral("%1[%2]").arg(path).arg(i), have.at(i), want.at(i));
            if (!found.isEmpty())
                return found;
        }
        return QString();
    }
    if (expected.isDouble()) {
        // Temperatures and seconds hold three decimals: a millionth is far below them, and far above rounding.
        const bool fine =
            path.endsWith(QLatin1String("meanKineticTemperature")) || path.endsWith(QLatin1String("mean"));
        // Means and mean kinetic temperatures must agree within 1e-9, every other number within
        // 1e-6.
        const double tolerance = fine ? 1e-9 : 1e-6;
        // The negated <= comparison also fails when the difference is NaN.
        if (!actual.isDouble() || !(std::fabs(actual.toDouble() - expected.toDouble()) <= tolerance))
            return QStringLiteral("%1 is %2, expected %3")
                .arg(describe(path, actual))
                .arg(QString::number(actual.toDouble(), 'g', 17), QString::number(expected.toDouble(), 'g', 17));
    }
    if (expected.isString() && path.endsWith(QLatin1String(".time"))) {
        // "2026-12-13T17:00:00.000+01:00" against the file's "2026-12-13 17:00:00.000".
        const auto local = [](const QJsonValue &time) {
            // Only the first 23 characters (date, time and milliseconds) count, so the ISO form's
            // offset is ignored and its 'T' matches the file's space.
            return time.toString().left(23).replace(QLatin1Char('T'), QLatin1Char(' '));
        };
        if (local(actual) != local(expected))
            return QStringLiteral("%1, expected %2").arg(describe(path, actual), expected.toString());
        return QString();
    }
    // Numbers were settled above, so exact QJsonValue equality is skipped for them. Strings,
    // booleans and nulls must match exactly: an expected null, such as the standard deviation of a
    // single reading, needs null in the report too.
    if (!expected.isDouble() && actual != expected)
        return QStringLiteral("%1, expected %2").arg(describe(path, actual), describe(path, expected));
    return QString();
}

} // namespace

QJsonObject expectedStatistics(const QString &path, const ExpectedStatisticsOptions &options)
{
    // delay, hysteresis and deltaH are always sent. The limits and the window are added only when
    // set, so the script's options.get gives None: no limit and no bound.
    QJsonObject given{{QStringLiteral("delay"), options.delay},
                      {QStringLiteral("hysteresis"), options.hysteresis},
                      {QStringLiteral("deltaH"), options.deltaH}};
    if (options.high)
        given.insert(QStringLiteral("high"), *options.high);
    if (options.low)
        given.insert(QStringLiteral("low"), *options.low);
    if (options.from)
        given.insert(QStringLiteral("from"), *options.from);
    if (options.to)
        given.insert(QStringLiteral("to"), *options.to);
    // The script may take up to 120 seconds. object() of a document that holds no object is empty,
    // which statisticsDifference reports as "no expected figures".
    return runPythonJson(script, {path, QString::fromUtf8(QJsonDocument(given).toJson(QJsonDocument::Compact))}, 120000)
        .object();
}

QString statisticsDifference(const QJsonObject &actual, const QJsonObject &expected)
{
    // An empty expected object would otherwise match every report.
    if (expected.isEmpty())
        return QStringLiteral("no expected figures");
    return difference(QStringLiteral("report"), actual, expected);
}
