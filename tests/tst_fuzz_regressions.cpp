// Replays the inputs kept for the fuzz targets, the seed corpora and the inputs of past findings, through the
// same code the fuzz targets run, so every finding stays fixed in ordinary test runs too.
#include "../fuzz/fuzz-targets.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// Each kept input becomes one data row: replay_data builds the rows from the corpus and
// regressions folders under m_fuzzDir, and replay hands the row's bytes to the fuzz function named
// by its target.
class TstFuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replay_data();
    void replay();

private:
    // Each name is both a folder name under corpus/ and regressions/ and a key in replay's chain,
    // where any name not matched there goes to versionCompare.
    static QStringList targets();
    QDir m_fuzzDir;
    QByteArray m_secretKey;
};

// Every target listed here must have at least one corpus file, or replay_data fails.
QStringList TstFuzzRegressions::targets()
{
    return {QStringLiteral("reply_parser"),   QStringLiteral("calibration_table"),  QStringLiteral("calibration_image"),
            QStringLiteral("firmware_image"), QStringLiteral("recording_workbook"), QStringLiteral("recording_lines"),
            QStringLiteral("sheet_xml"),      QStringLiteral("version_compare")};
}

// QtTest runs this before any data function, so m_fuzzDir and m_secretKey are set when the rows
// are built and replayed.
void TstFuzzRegressions::initTestCase()
{
    // Not QFINDTESTDATA: a compiler cache that shares objects between checkouts builds with relative source
    // paths, which it would resolve against the build folder.
    m_fuzzDir = QDir(QStringLiteral(THERMAVIK_FUZZ_DIR));
    QVERIFY2(m_fuzzDir.exists(QStringLiteral("corpus")), "fuzz/corpus not found beside the tests");

    const StatusOr<QByteArray> secretKey =
        readHexKeyFile(QStringLiteral(THERMAVIK_TEST_KEY_DIR "/test-firmware.sk"), 64);
    // The key is taken only when the StatusOr holds a value; otherwise it stays empty and the next
    // check fails with the status text.
    m_secretKey = secretKey ? secretKey.value() : QByteArray();
    QVERIFY2(!m_secretKey.isEmpty(), qPrintable(secretKey.text()));
}

void TstFuzzRegressions::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");

    for (const QString &target : targets()) {
        // Only corpus files count as seeds; a target may have no regressions folder at all.
        int seeds = 0;
        for (const QString &kind : {QStringLiteral("corpus"), QStringLiteral("regressions")}) {
            const QDir dir(m_fuzzDir.filePath(kind + QLatin1Char('/') + target));
            // Sorting by name keeps the rows in the same order on every run; a missing folder just
            // yields no rows.
            for (const QFileInfo &file : dir.entryInfoList(QDir::Files, QDir::Name)) {
                // The row name is the input's path under fuzz/, so a failing row names the file to
                // replay by hand.
                const QString name = kind + QLatin1Char('/') + target + QLatin1Char('/') + file.fileName();
                QTest::newRow(qPrintable(name)) << target << file.filePath();
                if (kind == QLatin1String("corpus"))
                    ++seeds;
            }
        }
        // A target without seeds would silently drop out of this test.
        QVERIFY2(seeds > 0, qPrintable(QStringLiteral("no seed inputs for ") + target));
    }
}

void TstFuzzRegressions::replay()
{
    QFETCH(QString, target);
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray input = file.readAll();
    // The fuzz functions take a byte pointer and a length, as a fuzzing engine passes them.
    const auto *data = reinterpret_cast<const uint8_t *>(input.constData());
    const size_t size = size_t(input.size());

    QString failure;
    if (target == QLatin1String("reply_parser")) {
        failure = fuzz::replyParser(data, size);
    } else if (target == QLatin1String("calibration_table")) {
        failure = fuzz::calibrationTable(data, size);
    } else if (target == QLatin1String("calibration_image")) {
        failure = fuzz::calibrationImage(data, size);
    } else if (target == QLatin1String("firmware_image")) {
        failure = fuzz::firmwareImage(data, size, m_secretKey);
    } else if (target == QLatin1String("recording_workbook")) {
        // A fresh folder for each row, removed when this branch ends, so workbook files never
        // carry over to the next input.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        failure = fuzz::recordingWorkbook(data, size, QDir(dir.path()));
    } else if (target == QLatin1String("recording_lines")) {
        failure = fuzz::recordingLines(data, size);
    } else if (target == QLatin1String("sheet_xml")) {
        failure = fuzz::sheetXml(data, size);
    } else {
        failure = fuzz::versionCompare(data, size);
    }
    // A fuzz function reports a finding by returning its description; an empty string means the
    // input passed.
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QTEST_GUILESS_MAIN(TstFuzzRegressions)
#include "tst_fuzz_regressions.moc"
