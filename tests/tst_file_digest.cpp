// The digest that names a report's file: the SHA-256 of the bytes a read took in, whether hashed at once or in
// steps, against Python's hashlib on the same bytes; a file now shorter than that is refused.
#include "file-digest.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// Every test works on one file that initTestCase writes. m_dir owns the temporary directory that
// holds it, so the file lasts as long as the test object, and m_path is its full path.
class TestFileDigest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void digestOfTheBytesRead_data();
    void digestOfTheBytesRead();
    void shorterFileIsRefused();

private:
    QString m_path;
    QTemporaryDir m_dir;
};

namespace {

// More than two of the hasher's 1 MiB pieces, ending inside a third.
constexpr qint64 fileSize = (5 << 20) / 2 + 123;

// Runs the build's Python interpreter on a one-line script that reads the first `bytes` bytes of
// path and prints their hex SHA-256. trimmed() removes the newline that print adds. A timeout
// after 60 s or a nonzero exit gives an empty array, and the comparison against the hasher's
// digest then has to meet that.
QByteArray hashlibDigest(const QString &path, qint64 bytes)
{
    QProcess python;
    python.start(QStringLiteral(THERMAVIK_PYTHON),
                 {QStringLiteral("-c"),
                  QStringLiteral("import hashlib, sys\n"
                                 "print(hashlib.sha256(open(sys.argv[1], 'rb').read(int(sys.argv[2]))).hexdigest())"),
                  path, QString::number(bytes)});
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return {};
    return python.readAllStandardOutput().trimmed();
}

} // namespace

void TestFileDigest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_path = m_dir.filePath(QStringLiteral("recording.csv"));
    // The file is 2621563 bytes: (5 << 20) / 2 is 2621440, plus 123.
    QByteArray bytes(int(fileSize), Qt::Uninitialized);
    // A fixed seed makes the file's bytes the same on every run, so a failing digest can be
    // reproduced. bounded(256) gives values from 0 to 255.
    QRandomGenerator generator(26);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The whole file must be written. Otherwise sizeNow and the rows that hash all fileSize bytes
    // would fail for the wrong reason.
    QCOMPARE(file.write(bytes), fileSize);
}

// Each row lists successive hashTo targets, and the last target is the length the digest covers.
// "the file went on after the read" hashes only 1572864 bytes ((3 << 20) / 2) of the longer file.
// "the same length twice" asks for 4096 again, and the second call must leave hashed() unchanged.
// "nothing read" digests empty input.
void TestFileDigest::digestOfTheBytesRead_data()
{
    QTest::addColumn<QVector<qint64>>("steps");

    QTest::newRow("whole file") << QVector<qint64>{fileSize};
    QTest::newRow("whole file in steps across pieces") << QVector<qint64>{1000, (1 << 20) + 7, fileSize};
    QTest::newRow("the same length twice") << QVector<qint64>{4096, 4096, fileSize};
    QTest::newRow("the file went on after the read") << QVector<qint64>{(3 << 20) / 2};
    QTest::newRow("read before the file went on, in steps") << QVector<qint64>{17, (3 << 20) / 2};
    QTest::newRow("nothing read") << QVector<qint64>{0};
}

void TestFileDigest::digestOfTheBytesRead()
{
    QFETCH(QVector<qint64>, steps);
    FileHasher hasher(m_path);
    QString error;
    for (const qint64 bytes : steps) {
        QVERIFY2(hasher.hashTo(bytes, &error), qPrintable(error));
        // After each call, hashed() must equal the requested target exactly, including when the
        // target is the same as before.
        QCOMPARE(hasher.hashed(), bytes);
    }
    FileDigest digest;
    QVERIFY2(hasher.finish(&digest, &error), qPrintable(error));
    QCOMPARE(digest.path, m_path);
    QCOMPARE(digest.bytes, steps.last());
    // sizeNow is the file's full length even when bytes covers only a prefix.
    QCOMPARE(digest.sizeNow, fileSize);
    QCOMPARE(digest.sha256, hashlibDigest(m_path, steps.last()));

    // The same in one call.
    FileDigest once;
    // digestFile in one call must give the same digest as the stepwise hasher for the same length.
    QVERIFY2(digestFile(m_path, steps.last(), &once, &error), qPrintable(error));
    QCOMPARE(once.sha256, digest.sha256);
}

void TestFileDigest::shorterFileIsRefused()
{
    FileDigest digest;
    // This sentinel shows that a refused digest leaves its output untouched.
    digest.sha256 = "untouched";
    QString error;
    // fileSize + 1 asks for one byte past the end of the file. The error must name the file.
    QVERIFY(!digestFile(m_path, fileSize + 1, &digest, &error));
    QVERIFY2(error.contains(m_path) && error.contains(QStringLiteral("cut or replaced")), qPrintable(error));
    QCOMPARE(digest.sha256, QByteArray("untouched"));

    FileHasher hasher(m_path);
    // The same refusal must also happen after a partial hash, when the later step reaches past the
    // end.
    QVERIFY2(hasher.hashTo(1000, &error), qPrintable(error));
    QVERIFY(!hasher.hashTo(fileSize + 1, &error));
    QVERIFY2(error.contains(QStringLiteral("cut or replaced")), qPrintable(error));

    // A file that does not exist is refused, and the message names it.
    QVERIFY(!digestFile(m_dir.filePath(QStringLiteral("missing.csv")), 1, &digest, &error));
    QVERIFY2(error.contains(QStringLiteral("missing.csv")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestFileDigest)
#include "tst_file_digest.moc"
