// The recording viewer reads off the window's thread: crafted workbooks with one huge cell or comment, within
// and beyond the limit of what one element may hold, show the rows an independent reader finds; a large
// workbook's read shows its progress and can be cancelled, and the viewer can be closed while it reads.
#include "mainwindow.h"
#include "recording-viewer.h"
#include "testfiles.h"
#include "testsettings.h"
#include "viewerread.h"

#include <QAction>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>

namespace {

constexpr int pythonTimeoutMs = 180000;
constexpr int readTimeoutMs = 120000;
// Readings in the large workbook: long enough to read that its progress shows and Cancel comes in time.
constexpr int largeRows = 300000;

// A workbook written with zipfile, its sheet's XML by hand: a header row, then reading i of `rows` at
// 2025-03-01 08:00:00.000 plus 100 ms times i, i / 10 s, 300 - 0.0005 i K; after reading `at`, a `kind` ("cell":
// a row of one text cell, "comment") of `huge` bytes. With "read", Python's own XML parser reads the sheet back:
// every row's values, a long text as its length. (openpyxl feeds its parser in pieces, which takes half a minute over
// a long comment.)
const char craftScript[] = R"py(
import datetime, json, sys, zipfile
path, kind, rows, huge, at, read = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == 'read'
main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
relationships = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
start = datetime.datetime(2025, 3, 1, 8)
def text_cell(ref, text):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, text)
def reading(i, r):
    stamp = (start + datetime.timedelta(milliseconds=100 * i)).strftime('%Y-%m-%d %H:%M:%S.%f')[:-3]
    return '<row r="%d">%s<c r="B%d"><v>%.1f</v></c><c r="C%d"><v>%.4f</v></c></row>' % (
        r, text_cell('A%d' % r, stamp), r, i / 10, r, 300 - 0.0005 * i)
parts = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="%s"><sheetData>' % main,
         '<row r="1">%s%s%s</row>' % (text_cell('A1', 'Timestamp'), text_cell('B1', 'Seconds since start'),
                                      text_cell('C1', 'Temperature, K'))]
r = 2
for i in range(rows):
    parts.append(reading(i, r))
    r += 1
    if i + 1 == at:
        if kind == 'cell':
            parts.append('<row r="%d">%s</row>' % (r, text_cell('A%d' % r, 'x' * huge)))
            r += 1
        elif kind == 'comment':
            parts.append('<!--' + 'x' * huge + '-->')
parts.append('</sheetData></worksheet>')
types = 'http://schemas.openxmlformats.org/package/2006/content-types'
package = 'http://schemas.openxmlformats.org/package/2006/relationships'
officedocument = 'application/vnd.openxmlformats-officedocument.spreadsheetml'
declaration = '<?xml version="1.0" encoding="UTF-8"?>'
members = {
    '[Content_Types].xml': declaration + ('<Types xmlns="%s"><Default Extension="rels" ContentType="application/'
        'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="%s.sheet.main+xml"/><Override PartName="/xl/'
        'worksheets/sheet1.xml" ContentType="%s.worksheet+xml"/></Types>') % (types, officedocument, officedocument),
    '_rels/.rels': declaration + ('<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>') % (package, relationships),
    'xl/workbook.xml': declaration + ('<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Sheet1" sheetId="1" '
        'r:id="rId1"/></sheets></workbook>') % (main, relationships),
    'xl/_rels/workbook.xml.rels': declaration + ('<Relationships xmlns="%s"><Relationship Id="rId1" '
        'Type="%s/worksheet" Target="worksheets/sheet1.xml"/></Relationships>') % (package, relationships),
    'xl/worksheets/sheet1.xml': ''.join(parts),
}
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for name, content in members.items():
        z.writestr(name, content)
out = {'rows': []}
if read:
    import xml.etree.ElementTree as ElementTree
    with zipfile.ZipFile(path) as z:
        root = ElementTree.fromstring(z.read('xl/worksheets/sheet1.xml'))
    for row in root.iter('{%s}row' % main):
        values = []
        for cell in row.iter('{%s}c' % main):
            text, value = cell.find('.//{%s}t' % main), cell.find('{%s}v' % main)
            values.append(text.text if text is not None else float(value.text))
        out['rows'].append([len(v) if isinstance(v, str) and len(v) > 100 else v for v in values])
print(json.dumps(out))
)py";

QString craft(const QString &path, const QString &kind, int rows, int huge, int at, bool read, QJsonArray *readRows)
{
    const QJsonObject written =
        runPythonJson(craftScript,
                      {path, kind, QString::number(rows), QString::number(huge), QString::number(at),
                       read ? QStringLiteral("read") : QStringLiteral("-")},
                      pythonTimeoutMs)
            .object();
    if (readRows)
        *readRows = written.value(QStringLiteral("rows")).toArray();
    return written.contains(QStringLiteral("rows")) ? path : QString();
}

// The reading the craft script writes as reading i.
QPointF writtenReading(int i)
{
    const QDateTime start(QDate(2025, 3, 1), QTime(8, 0));
    return {double(start.addMSecs(100 * qint64(i)).toMSecsSinceEpoch()),
            QByteArray::number(300.0 - 0.0005 * i, 'f', 4).toDouble()};
}

QVector<QPointF> shownReadings(RecordingViewer *viewer)
{
    const QwtPlotItemList curves = viewer->plot()->itemList(QwtPlotItem::Rtti_PlotCurve);
    QVector<QPointF> points;
    if (curves.size() != 1)
        return points;
    const auto *curve = static_cast<const QwtPlotCurve *>(curves.first());
    for (size_t i = 0; i < curve->dataSize(); ++i)
        points << curve->sample(i);
    return points;
}

// The first `count` readings the craft script wrote; an empty message when the viewer shows exactly those.
QString differsFromWritten(const QVector<QPointF> &shown, int count)
{
    if (shown.size() != count)
        return QStringLiteral("%1 readings shown, %2 expected").arg(shown.size()).arg(count);
    for (int i = 0; i < count; ++i) {
        if (shown.at(i) != writtenReading(i))
            return QStringLiteral("reading %1 differs").arg(i);
    }
    return QString();
}

// Notes the longest time between two turns of the event loop it runs on while watched() holds.
class LoopWatch : public QObject
{
public:
    explicit LoopWatch(std::function<bool()> watched) : watched(std::move(watched))
    {
        timer.setInterval(1);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (this->watched()) {
                if (sinceLast.isValid())
                    longestMs = qMax(longestMs, sinceLast.elapsed());
                sinceLast.start();
            }
        });
        timer.start();
    }
    qint64 longestMs = 0;

private:
    std::function<bool()> watched;
    QTimer timer;
    QElapsedTimer sinceLast;
};

} // namespace

class TestViewerReading : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { isolateSettings(); }

    void hugeElements_data();
    void hugeElements();
    void progressAndCancel();
    void closingWhileReading();

private:
    QTemporaryDir m_dir;
    QString m_large;
};

void TestViewerReading::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_large =
        craft(m_dir.filePath(QStringLiteral("large.xlsx")), QStringLiteral("none"), largeRows, 0, 0, false, nullptr);
    QVERIFY(!m_large.isEmpty());
}

void TestViewerReading::hugeElements_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("beyondLimit");
    QTest::newRow("one cell of 15 MiB") << "cell" << (15 << 20) << false;
    QTest::newRow("one comment of 15 MiB") << "comment" << (15 << 20) << false;
    QTest::newRow("one cell of 17 MiB") << "cell" << (17 << 20) << true;
    QTest::newRow("one comment of 17 MiB") << "comment" << (17 << 20) << true;
}

// Readings, then the huge element, then more readings. Within the limit the viewer shows every reading; beyond
// it, those before the element and the reason. Either way as Python's XML parser reads the sheet.
void TestViewerReading::hugeElements()
{
    QFETCH(QString, kind);
    QFETCH(int, bytes);
    QFETCH(bool, beyondLimit);
    constexpr int rows = 2000;
    constexpr int at = 1000;
    QJsonArray read;
    const QString path = craft(m_dir.filePath(QStringLiteral("huge-%1-%2.xlsx").arg(kind).arg(bytes)), kind, rows,
                               bytes, at, true, &read);
    QVERIFY(!path.isEmpty());
    // What Python found: the header, the readings and the cell's row with its length.
    QCOMPARE(read.size(), 1 + rows + (kind == QLatin1String("cell") ? 1 : 0));
    QVector<QPointF> independent;
    for (const QJsonValue row : read) {
        const QJsonArray values = row.toArray();
        if (values.size() == 1) {
            QCOMPARE(values.at(0).toInt(), bytes);
            continue;
        }
        const QDateTime stamp =
            QDateTime::fromString(values.at(0).toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        if (stamp.isValid())
            independent << QPointF(double(stamp.toMSecsSinceEpoch()), values.at(2).toDouble());
    }
    QCOMPARE(independent.size(), rows);

    MainWindow window;
    RecordingViewer *viewer = openViewerThroughMenu(window, path);
    QVERIFY(viewer);
    // The window's event loop ran on before the read was done.
    QVERIFY(viewer->isReading());
    const LoopWatch watch([viewer] { return viewer->isReading(); });
    QVERIFY(waitUntilRead(viewer, readTimeoutMs));
    qInfo("longest block of the window's event loop during the read: %lld ms", watch.longestMs);

    const QVector<QPointF> shown = shownReadings(viewer);
    const QVector<QPointF> expected = beyondLimit ? independent.mid(0, at) : independent;
    QCOMPARE(shown.size(), expected.size());
    QVERIFY(shown == expected);
    const QString status = viewer->statusText();
    if (beyondLimit) {
        // The header and the readings before the element are the rows read.
        QVERIFY2(status.startsWith(QStringLiteral("Cannot read %1: xl/worksheets/sheet1.xml: an element after row "
                                                  "%2 is larger than 16 MiB; %3 readings from ")
                                       .arg(path)
                                       .arg(at + 1)
                                       .arg(at)),
                 qPrintable(status));
    } else {
        QVERIFY2(status.startsWith(QStringLiteral("%1 readings from ").arg(rows)), qPrintable(status));
        QCOMPARE(status.contains(QStringLiteral("1 line skipped")), kind == QLatin1String("cell"));
    }
}

void TestViewerReading::progressAndCancel()
{
    MainWindow window;
    RecordingViewer *viewer = openViewerThroughMenu(window, m_large);
    QVERIFY(viewer);
    auto *bar = viewer->findChild<QProgressBar *>(QStringLiteral("recordingProgressBar"));
    auto *cancel = viewer->findChild<QPushButton *>(QStringLiteral("recordingCancelButton"));
    QVERIFY(bar && cancel);
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QVERIFY(viewer->statusText().startsWith(QStringLiteral("Reading %1").arg(m_large)));
    QVERIFY(QTest::qWaitFor([bar] { return bar->isVisible() && bar->value() > 0; }, readTimeoutMs));
    QVERIFY(cancel->isVisible() && cancel->isEnabled());
    const int percentSeen = bar->value() / 10;
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(waitUntilRead(viewer));

    // What was read is shown and said to be a part; nothing of the read is left on the screen.
    QVERIFY(!bar->isVisible());
    QVERIFY(!cancel->isVisible());
    QVERIFY(!viewer->isFollowing());
    const QRegularExpressionMatch cancelled =
        QRegularExpression(QStringLiteral("^Reading cancelled at (\\d+) %: the rest of %1 is not shown(; |$)")
                               .arg(QRegularExpression::escape(m_large)))
            .match(viewer->statusText());
    QVERIFY2(cancelled.hasMatch(), qPrintable(viewer->statusText()));
    QVERIFY(cancelled.captured(1).toInt() >= percentSeen && cancelled.captured(1).toInt() < 100);
    const QVector<QPointF> shown = shownReadings(viewer);
    QVERIFY(shown.size() < largeRows);
    const QString difference = differsFromWritten(shown, shown.size());
    QVERIFY2(difference.isEmpty(), qPrintable(difference));

    // Follow reads it whole after all.
    viewer->findChild<QAction *>(QStringLiteral("actionFollow"))->trigger();
    QVERIFY(QTest::qWaitFor([viewer] { return !viewer->isReading() && shownReadings(viewer).size() == largeRows; },
                            readTimeoutMs));
    const QString whole = differsFromWritten(shownReadings(viewer), largeRows);
    QVERIFY2(whole.isEmpty(), qPrintable(whole));
    QVERIFY2(viewer->statusText().startsWith(QStringLiteral("%1 readings from ").arg(largeRows)),
             qPrintable(viewer->statusText()));
}

// A viewer closed during its read goes at once; the read ends without it, and the next viewer reads on.
void TestViewerReading::closingWhileReading()
{
    MainWindow window;
    QPointer<RecordingViewer> viewer = openViewerThroughMenu(window, m_large);
    QVERIFY(viewer);
    auto *bar = viewer->findChild<QProgressBar *>(QStringLiteral("recordingProgressBar"));
    QVERIFY(QTest::qWaitFor([bar] { return bar->isVisible(); }, readTimeoutMs));
    QVERIFY(viewer->isReading());
    QTest::keyClick(viewer, Qt::Key_Escape);
    QTRY_VERIFY(viewer.isNull());

    RecordingViewer *next = openViewerThroughMenu(window, m_large);
    QVERIFY(waitUntilRead(next, readTimeoutMs));
    const QString difference = differsFromWritten(shownReadings(next), largeRows);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

QTEST_MAIN(TestViewerReading)
#include "tst_viewer_reading.moc"
