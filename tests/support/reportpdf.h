// Report pages read back as a person's PDF viewer shows them, with poppler's tools (pdftotext, pdftoppm,
// pdffonts, pdfinfo), and compared figure by figure with the tool's JSON report of the same file and range.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// The text of every page as pdftotext lays it out (-layout); empty, with a warning, when it cannot be read.
QString pdfText(const QString &path);
// A page (from 1) rendered at dpi; null when it cannot be rendered.
QImage pdfPage(const QString &path, int page, int dpi);
int pdfPageCount(const QString &path);
// The fonts pdffonts lists, as "name type emb" lines; the embedded ones end in " yes".
QStringList pdfFonts(const QString &path);

// The value beside a label in the page's figures ("Mean" gives "293.150 K"): the rest of the line that begins
// with the label and a column's gap; empty when there is none.
QString pageFigure(const QString &text, const QString &label);

// Every figure of json (thermavik-cli report --json) found on the page's text: counts exactly, numbers to the
// three decimals the page prints, moments as their local time stamps and seconds, the first 50 gaps and
// excursions in the tables with the count of the rest. The first difference, or an empty string.
QString reportPageDifference(const QString &text, const QJsonObject &json);

// The figures alone (no tables), each looked up by its label ("Mean"): the first difference, or an empty string.
QString figuresDifference(const std::function<QString(const QString &label)> &figure, const QJsonObject &json);

// The SHA-256 of a file by coreutils' sha256sum, in lower-case hexadecimal; empty on failure.
QString sha256sum(const QString &path);

struct CliResult;
class QProcessEnvironment;

// Runs the test build's thermavik-report to its end (killed after timeoutMs: exit code -1).
CliResult runReportTool(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs = 120000);
