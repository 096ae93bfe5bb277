/*
 * Reads PDF reports through the poppler command-line tools and sha256sum, and checks a report's
 * text against the JSON summary of the same data. reportPageDifference cuts the Statistics section
 * out of pdftotext's output and lets figuresDifference compare each labelled figure that
 * pageFigure finds. It then checks the Gaps table and, when the JSON has limits, the Excursions
 * table. Every check returns an empty string when page and JSON agree and otherwise a message
 * naming the first mismatch, so the caller stops at the first difference.
 */
#include "reportpdf.h"

#include "childprocess.h"
#include "cliprocess.h"

#include <QDebug>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>

namespace {

constexpr int toolTimeoutMs = 60000;
// As many as the page lists of each.
constexpr int listedRows = 50;

// A failure, time-out or non-zero exit gives an empty result after a warning with the tool's
// standard error. Callers turn that into an empty text, an empty font list, a null image or -1
// pages.
QByteArray run(const QString &program, const QStringList &arguments)
{
    ChildProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(toolTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning() << program << arguments << "failed:" << process.readAllStandardError();
        // The process is killed and reaped before returning, so a hung tool does not outlive the
        // call.
        process.kill();
        process.waitForFinished();
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// "2026-12-13T17:00:00.000+01:00" as the page writes it: "2026-12-13 17:00:00.000".
QString localStamp(const QJsonValue &moment)
{
    return moment.toObject()
        .value(QStringLiteral("time"))
        .toString()
        .left(23)
        .replace(QLatin1Char('T'), QLatin1Char(' '));
}

QString secondsOf(const QJsonValue &moment)
{
    // Three decimals, as the page prints seconds: 12.5 becomes "12.500".
    return QString::number(moment.toObject().value(QStringLiteral("seconds")).toDouble(), 'f', 3);
}

// The number a text begins with ("281.123 K at ..." gives 281.123); NaN when it begins with none.
double leadingNumber(const QString &text)
{
    bool ok = false;
    // Commas are dropped as thousands separators, so "1,234.500 s" gives 1234.5. An empty first
    // word makes ok false.
    const double value = text.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char(',')).toDouble(&ok);
    return ok ? value : std::nan("");
}

bool near(double shown, double exact)
{
    // The tolerance is half a unit of the third decimal, the page's rounding, plus a little slack
    // for binary rounding. A NaN from leadingNumber never passes, because any comparison with NaN
    // is false.
    return std::fabs(shown - exact) <= 0.0005 + 1e-9;
}

QString numberDifference(const QString &what, const QString &shown, const QJsonValue &exact)
{
    // A null or missing JSON value is reported as such rather than compared.
    if (!exact.isDouble())
        return QStringLiteral("%1: no number in the JSON (%2)").arg(what, exact.toVariant().toString());
    if (!near(leadingNumber(shown), exact.toDouble()))
        return QStringLiteral("%1: the page shows \"%2\", the JSON %3")
            .arg(what, shown)
            .arg(exact.toDouble(), 0, 'g', 17);
    return QString();
}

// "stamp (seconds s)" somewhere in shown.
QString momentDifference(const QString &what, const QString &shown, const QJsonValue &moment)
{
    const QString expected = QStringLiteral("%1 (%2 s)").arg(localStamp(moment), secondsOf(moment));
    // The check uses containment, not equality, because the figure may carry more text around the
    // moment, as a temperature does before it.
    return shown.contains(expected)
               ? QString()
               : QStringLiteral("%1: the page shows \"%2\", not \"%3\"").arg(what, shown, expected);
}

QString temperatureAtDifference(const QString &what, const QString &shown, const QJsonValue &value)
{
    const QString number = numberDifference(what, shown, value.toObject().value(QStringLiteral("kelvin")));
    // The kelvin is checked first; only when it agrees is the stamp with its seconds looked for in
    // the same text.
    return number.isEmpty() ? momentDifference(what, shown, value) : number;
}

// The section of the text from a heading line to the next heading given (or the end).
QString section(const QString &text, const QString &heading, const QString &next)
{
    // The heading must fill a whole line, so the same word inside a sentence or a table row does
    // not start the section.
    const QRegularExpression start(QStringLiteral("^%1$").arg(QRegularExpression::escape(heading)),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch found = start.match(text);
    if (!found.hasMatch())
        return QString();
    // The next heading is looked for only after this one, so an earlier line with that name does
    // not cut the section short. A missing next heading runs the section to the end; a missing
    // heading gives an empty string.
    const QString rest = text.mid(found.capturedEnd());
    const QRegularExpression end(QStringLiteral("^%1$").arg(QRegularExpression::escape(next)),
                                 QRegularExpression::MultilineOption);
    const QRegularExpressionMatch ends = end.match(rest);
    return ends.hasMatch() ? rest.left(ends.capturedStart()) : rest;
}

// This is the page's local form of a stamp, with milliseconds and no offset; stampPattern wraps it
// in a capture group.
const QString stampBody = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
const QString stampPattern = QStringLiteral("(%1)").arg(stampBody);

QString gapsDifference(const QString &text, const QJsonObject &gaps)
{
    const QString table = section(text, QStringLiteral("Gaps"), QStringLiteral("Excursions"));
    const QJsonArray list = gaps.value(QStringLiteral("list")).toArray();
    // Captures the row number, the from and to stamps, and the length in seconds with three
    // decimals.
    const QRegularExpression row(QStringLiteral("^\\s*(\\d+)\\s+%1\\s+%1\\s+(\\d+\\.\\d{3}) s").arg(stampPattern),
                                 QRegularExpression::MultilineOption);
    int rows = 0;
    // rows counts the matched rows and is also the index of the JSON gap that each row must match.
    for (QRegularExpressionMatchIterator it = row.globalMatch(table); it.hasNext(); ++rows) {
        const QRegularExpressionMatch match = it.next();
        if (rows >= list.size())
            return QStringLiteral("gap row %1 beyond the %2 gaps").arg(match.captured(1)).arg(list.size());
        const QJsonObject gap = list.at(rows).toObject();
        // Rows must be numbered from 1 and follow the order of the JSON list.
        if (match.captured(1).toInt() != rows + 1 || match.captured(2) != localStamp(gap.value("from")) ||
            match.captured(3) != localStamp(gap.value("to")) ||
            !near(match.captured(4).toDouble(), gap.value("seconds").toDouble()))
            return QStringLiteral("gap row \"%1\" is not the gap from %2 to %3")
                .arg(match.captured(0).simplified(), localStamp(gap.value("from")), localStamp(gap.value("to")));
    }
    const int count = gaps.value(QStringLiteral("count")).toInt();
    // The page lists at most listedRows gaps. With 60 gaps, 50 rows and a line starting "… and 10
    // more gap" are expected.
    if (rows != qMin(count, listedRows))
        return QStringLiteral("%1 gap rows for %2 gaps").arg(rows).arg(count);
    if (count > listedRows && !table.contains(QStringLiteral("… and %1 more gap").arg(count - listedRows)))
        return QStringLiteral("the %1 gaps not listed are not counted").arg(count - listedRows);
    // With no gaps, the table must say so instead of being empty.
    if (count == 0 && !table.contains(QStringLiteral("No gaps.")))
        return QStringLiteral("no gaps, and the page does not say so");
    return QString();
}

QString excursionsDifference(const QString &text, const QJsonArray &excursions)
{
    const QString table = section(text, QStringLiteral("Excursions"), QStringLiteral("File"));
    // Captures, in order: row number, kind, limit, start stamp, end stamp or the ongoing phrase,
    // duration, first kelvin and extreme kelvin. The end uses stampBody without a group of its
    // own, so these stay groups 1 to 8.
    const QRegularExpression row(
        QStringLiteral(
            "^\\s*(\\d+)\\s+(high|low) (\\d+\\.\\d{3}) K\\s+%1\\s+(%2|still beyond at the last(?: reading)?)\\s+"
            "(\\d+\\.\\d{3}) s\\s+(\\d+\\.\\d{3}) K\\s+(\\d+\\.\\d{3}) K at")
            .arg(stampPattern, stampBody),
        QRegularExpression::MultilineOption);
    int rows = 0;
    for (QRegularExpressionMatchIterator it = row.globalMatch(table); it.hasNext(); ++rows) {
        const QRegularExpressionMatch match = it.next();
        if (rows >= excursions.size())
            return QStringLiteral("excursion row %1 beyond the %2 excursions")
                .arg(match.captured(1))
                .arg(excursions.size());
        const QJsonObject e = excursions.at(rows).toObject();
        // An ongoing excursion has no end in the JSON to compare, so its row need only begin with
        // "still".
        const bool ongoing = e.value("ongoing").toBool();
        const bool same = match.captured(1).toInt() == rows + 1 && match.captured(2) == e.value("kind").toString() &&
                          near(match.captured(3).toDouble(), e.value("limit").toDouble()) &&
                          match.captured(4) == localStamp(e.value("start")) &&
                          (ongoing ? match.captured(5).startsWith(QLatin1String("still"))
                                   : match.captured(5) == localStamp(e.value("end"))) &&
                          near(match.captured(6).toDouble(), e.value("durationSeconds").toDouble()) &&
                          near(match.captured(7).toDouble(), e.value("first").toDouble()) &&
                          near(match.captured(8).toDouble(), e.value("extreme").toObject().value("kelvin").toDouble());
        if (!same)
            return QStringLiteral("excursion row \"%1\" is not excursion %2 of the JSON")
                .arg(match.captured(0).simplified())
                .arg(rows + 1);
    }
    const int count = excursions.size();
    // The same count rule as for gaps applies, but an empty list needs no line of its own.
    if (rows != qMin(count, listedRows))
        return QStringLiteral("%1 excursion rows for %2 excursions").arg(rows).arg(count);
    if (count > listedRows && !table.contains(QStringLiteral("… and %1 more excursion").arg(count - listedRows)))
        return QStringLiteral("the %1 excursions not listed are not counted").arg(count - listedRows);
    return QString();
}

} // namespace

// The -layout option keeps a label and its value on one line, which pageFigure's two-space rule
// relies on.
QString pdfText(const QString &path)
{
    // Pages end in a form feed.
    return QString::fromUtf8(run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")}))
        .replace(QLatin1Char('\f'), QLatin1Char('\n'));
}

QImage pdfPage(const QString &path, int page, int dpi)
{
    // The folder and the PNG in it are removed when the function returns, after QImage has read
    // the file. A failed run leaves no file and so a null image.
    QTemporaryDir dir;
    const QString prefix = dir.filePath(QStringLiteral("page"));
    const QString number = QString::number(page);
    // -singlefile writes prefix.png without a page-number suffix, which is the name read below.
    run(QStringLiteral("pdftoppm"),
        {QStringLiteral("-png"), QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-f"), number,
         QStringLiteral("-l"), number, QStringLiteral("-singlefile"), path, prefix});
    return QImage(prefix + QStringLiteral(".png"));
}

int pdfPageCount(const QString &path)
{
    const QRegularExpression pages(QStringLiteral("^Pages:\\s+(\\d+)$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pages.match(QString::fromUtf8(run(QStringLiteral("pdfinfo"), {path})));
    // Gives -1 when pdfinfo failed or printed no Pages line.
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QStringList pdfFonts(const QString &path)
{
    QStringList fonts;
    const QStringList lines = QString::fromUtf8(run(QStringLiteral("pdffonts"), {path})).split(QLatin1Char('\n'));
    // A header, a rule, then one font a line: name, type, encoding, emb, sub, uni, object, generation.
    for (const QString &line : lines.mid(2)) {
        // The type can span several words ("Type 1C"), so the emb column is counted from the end.
        // "F1 Type 1C Custom yes no no 7 0" has nine fields, fields.at(4) is "yes", and the entry
        // becomes "F1 Type yes".
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() >= 8)
            fonts << QStringLiteral("%1 %2 %3").arg(fields.at(0), fields.at(1), fields.at(fields.size() - 5));
    }
    return fonts;
}

QString pageFigure(const QString &text, const QString &label)
{
    // At least two spaces must follow the label, so "Mean" does not match the line "Mean kinetic
    // temperature …", where only one space follows "Mean". No match gives an empty string.
    const QRegularExpression line(QStringLiteral("^%1 {2,}(\\S.*)$").arg(QRegularExpression::escape(label)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(text);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QString figuresDifference(const std::function<QString(const QString &)> &lookUp, const QJsonObject &json)
{
    // Labels are looked up through lookUp, which reportPageDifference binds to the statistics
    // section.
    const auto figure = [&lookUp](const char *label) { return lookUp(QLatin1String(label)); };
    // The reading count must match as exact text, and a mismatch ends the check at once.
    if (figure("Readings") != QString::number(json.value("readings").toInt()))
        return QStringLiteral("Readings: \"%1\" shown, the JSON %2")
            .arg(figure("Readings"))
            .arg(json.value("readings").toInt());
    QStringList differences;
    // All remaining comparisons are gathered and the first non-empty one is returned, so this
    // order decides which mismatch is reported.
    differences << momentDifference(QStringLiteral("First"), figure("First"), json.value("first"))
                << momentDifference(QStringLiteral("Last"), figure("Last"), json.value("last"))
                << numberDifference(QStringLiteral("Span"), figure("Span"), json.value("spanSeconds"))
                << numberDifference(QStringLiteral("Covered"), figure("Covered"), json.value("coveredSeconds"))
                << temperatureAtDifference(QStringLiteral("Minimum"), figure("Minimum"), json.value("minimum"))
                << temperatureAtDifference(QStringLiteral("Maximum"), figure("Maximum"), json.value("maximum"))
                << numberDifference(QStringLiteral("Mean"), figure("Mean"), json.value("mean"))
                << numberDifference(QStringLiteral("Mean kinetic temperature"), figure("Mean kinetic temperature"),
                                    json.value("meanKineticTemperature"));
    // A null standard deviation, as for a single reading, expects a figure that begins with
    // "none".
    if (json.value("standardDeviation").isNull())
        differences
            << (figure("Standard deviation").startsWith(QLatin1String("none"))
                    ? QString()
                    : QStringLiteral("Standard deviation of one reading: %1").arg(figure("Standard deviation")));
    else
        differences << numberDifference(QStringLiteral("Standard deviation"), figure("Standard deviation"),
                                        json.value("standardDeviation"));
    // The JSON value is formatted as QString::arg does by default, so 83.144 gives "(ΔH 83.144
    // kJ/mol, ".
    const QString deltaH = QStringLiteral("(ΔH %1 kJ/mol, ").arg(json.value("deltaH").toDouble());
    if (!figure("Mean kinetic temperature").contains(deltaH))
        differences << QStringLiteral("Mean kinetic temperature: no \"%1\" in \"%2\"")
                           .arg(deltaH, figure("Mean kinetic temperature"));
    const QJsonObject gaps = json.value("gaps").toObject();
    // The expected form is count, total and longest, as in "3, 12.000 s, longest 8.000 s". The
    // word "longest " is cut before its number is read, and fewer than three parts counts as a
    // mismatch.
    const QStringList gapParts = figure("Gaps").split(QStringLiteral(", "));
    if (gapParts.size() < 3 || gapParts.at(0).toInt() != gaps.value("count").toInt() ||
        !near(leadingNumber(gapParts.at(1)), gaps.value("totalSeconds").toDouble()) ||
        !near(leadingNumber(gapParts.at(2).mid(QStringLiteral("longest ").size())),
              gaps.value("longestSeconds").toDouble()))
        differences << QStringLiteral("Gaps: \"%1\" shown, the JSON %2 gaps")
                           .arg(figure("Gaps"))
                           .arg(gaps.value("count").toInt());
    // With limits, the page shows the time above and below each limit that is set, and an
    // excursion count. Without limits, the page must show no Excursions figure.
    if (json.contains("limits")) {
        const QJsonObject limits = json.value("limits").toObject();
        if (!limits.value("high").isNull())
            differences << numberDifference(QStringLiteral("Above high limit"), figure("Above high limit"),
                                            json.value("secondsAbove"));
        if (!limits.value("low").isNull())
            differences << numberDifference(QStringLiteral("Below low limit"), figure("Below low limit"),
                                            json.value("secondsBelow"));
        const int excursions = json.value("excursions").toArray().size();
        if (figure("Excursions") != QString::number(excursions))
            differences
                << QStringLiteral("Excursions: \"%1\" shown, the JSON %2").arg(figure("Excursions")).arg(excursions);
    } else if (!figure("Excursions").isEmpty()) {
        differences << QStringLiteral("excursions without limits");
    }
    for (const QString &difference : differences) {
        if (!difference.isEmpty())
            return difference;
    }
    return QString();
}

QString reportPageDifference(const QString &text, const QJsonObject &json)
{
    // With no Statistics section, the message carries the first 2000 characters of the text to
    // show what was read instead.
    const QString figures = section(text, QStringLiteral("Statistics"), QStringLiteral("Gaps"));
    if (figures.isEmpty())
        return QStringLiteral("the page has no statistics: %1").arg(text.left(2000));
    QString difference =
        figuresDifference([&figures](const QString &label) { return pageFigure(figures, label); }, json);
    if (difference.isEmpty())
        difference = gapsDifference(text, json.value("gaps").toObject());
    // Excursions are checked only when the JSON has limits, as in the figure check.
    if (difference.isEmpty() && json.contains("limits"))
        difference = excursionsDifference(text, json.value("excursions").toArray());
    return difference;
}

QString sha256sum(const QString &path)
{
    // -b selects binary mode. The output line begins with the hash, the only word kept, and is
    // empty when the tool failed.
    return QString::fromLatin1(run(QStringLiteral("sha256sum"), {QStringLiteral("-b"), path}))
        .section(QLatin1Char(' '), 0, 0);
}

CliResult runReportTool(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs)
{
    ChildProcess process;
    process.setProcessEnvironment(environment);
    // The path comes from the THERMAVIK_REPORT_PATH macro, and the started process is handed to
    // finishCli with timeoutMs.
    process.start(QStringLiteral(THERMAVIK_REPORT_PATH), arguments);
    return finishCli(process, timeoutMs);
}
