// thermavik-cli --verbose: every line exchanged with the instruments, in both directions, each with its port and
// a time stamp, whether standard error is a terminal or not; the lines logged are compared with what each
// simulator's trace says it received and sent.
#include "cliprocess.h"
#include "foreignterminal.h"
#include "simulatorprocess.h"
#include "testfiles.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int runTimeoutMs = 30000;

// The bytes of a byte array or string as the debug stream quotes it: "\x03\n*idn?\n" is 0x03, LF, "*idn?", LF.
QByteArray unquoted(const QString &quoted)
{
    QByteArray bytes;
    const QByteArray text = quoted.toUtf8();
    for (int i = 1; i + 1 < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"' && text.at(i + 1) == '"') {
            // A break the stream puts between an escape and a digit that would continue it.
            ++i;
        } else if (c != '\\') {
            bytes.append(c);
        } else if (text.at(++i) == 'x') {
            bytes.append(char(text.mid(i + 1, 2).toInt(nullptr, 16)));
            i += 2;
        } else {
            const char escaped = text.at(i);
            bytes.append(escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped);
        }
    }
    return bytes;
}

// The lines of written bytes as the simulator's trace shows what it received: the byte 0x03 as "^C", empty
// lines left out.
QStringList asTraced(const QByteArray &written)
{
    QStringList lines;
    for (QByteArray line : written.split('\n')) {
        line.replace('\x03', "^C");
        if (!line.isEmpty())
            lines << QString::fromUtf8(line);
    }
    return lines;
}

} // namespace

class TestCliVerbose : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void logsBothDirectionsAsTheInstrumentsSawThem_data();
    void logsBothDirectionsAsTheInstrumentsSawThem();

private:
    std::unique_ptr<QTemporaryDir> workDir;
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
};

void TestCliVerbose::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void TestCliVerbose::cleanup()
{
    simulators.clear();
    workDir.reset();
}

void TestCliVerbose::logsBothDirectionsAsTheInstrumentsSawThem_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("into a pipe") << false;
    QTest::newRow("on a terminal") << true;
}

// Two instruments at once, so that each line's port matters; `get` exchanges a dozen lines with each.
void TestCliVerbose::logsBothDirectionsAsTheInstrumentsSawThem()
{
    QFETCH(bool, terminal);
    QStringList ports;
    for (const QString &serial : {QStringLiteral("V1"), QStringLiteral("V2")}) {
        auto simulator = std::make_unique<SimulatorProcess>();
        QString error;
        QVERIFY2(simulator->start(workDir->filePath(serial + QStringLiteral(".trace")),
                                  {QStringLiteral("--serial"), serial}, &error),
                 qPrintable(error));
        ports << simulator->portPath();
        simulators.push_back(std::move(simulator));
    }
    QProcess tool;
    // The test runner's logging rules would decide over --verbose.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    tool.setProcessEnvironment(environment);
    ForeignTerminal standardError;
    if (terminal) {
        QVERIFY(standardError.open());
        tool.setStandardErrorFile(standardError.path());
    }
    tool.start(QStringLiteral(THERMAVIK_CLI_PATH),
               QStringList{QStringLiteral("--verbose"), QStringLiteral("get")} + ports);
    QVERIFY(tool.waitForFinished(runTimeoutMs));
    QCOMPARE(tool.exitCode(), 0);
    QString err = QString::fromUtf8(terminal ? standardError.received() : tool.readAllStandardError());
    err.remove(QLatin1Char('\r'));

    static const QRegularExpression exchanged(
        QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} thermavik\\.device: serial (read|write): "
                       "(\\S+) (\".*\")\\z"));
    QHash<QString, QStringList> written;
    QHash<QString, QStringList> read;
    for (const QString &line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Nothing but the exchange is logged here, and every line of it with its time stamp and port.
        const QRegularExpressionMatch match = exchanged.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const QByteArray bytes = unquoted(match.captured(3));
        if (match.captured(1) == QLatin1String("write"))
            written[match.captured(2)] << asTraced(bytes);
        else
            read[match.captured(2)] << QString::fromUtf8(bytes);
    }
    for (int i = 0; i < ports.size(); ++i) {
        const SimulatorProcess &simulator = *simulators.at(size_t(i));
        QVERIFY2(simulator.received().size() > 10, qPrintable(simulator.received().join('|')));
        QCOMPARE(written.value(ports.at(i)), simulator.received());
        QCOMPARE(read.value(ports.at(i)), simulator.sent());
    }
}

QTEST_GUILESS_MAIN(TestCliVerbose)
#include "tst_cli_verbose.moc"
