// thermavik-screenshot: shows the main window on the first simulated instrument in its port list,
// lets readings arrive for a while and saves a picture of the window, or with --viewer records the
// readings and saves a picture of the recording viewer on that recording. Keeps the user's settings
// out of it by giving the window a settings store of its own.
#include "application.h"
#include "mainwindow.h"
#include "recording-viewer.h"
#include "simulated-ports.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sodium.h>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "thermavik-screenshot: %s\n", qPrintable(message));
    return 1;
}

struct Options
{
    QString output;
    double waitSeconds = 0.0;
    int width = 0;
    int height = 0;
    bool viewer = false;
};

// Empty, or what is wrong with the command line.
QString readOptions(const QApplication &app, Options *options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Opens the first simulated instrument of the port list in the thermavik window, waits and saves the "
        "window as a PNG file. Start thermavik-sim first, with the same THERMAVIK_SIMULATOR_DIR."));
    parser.addHelpOption();
    const QCommandLineOption waitOption(QStringLiteral("wait"),
                                        QStringLiteral("Seconds of readings before the picture (default 4)."),
                                        QStringLiteral("seconds"), QStringLiteral("4"));
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("Window size, WIDTHxHEIGHT (default 860x620)."),
                                        QStringLiteral("size"), QStringLiteral("860x620"));
    const QCommandLineOption viewerOption(
        QStringLiteral("viewer"),
        QStringLiteral("Record the readings while waiting and picture the recording viewer on that recording."));
    parser.addOptions({waitOption, sizeOption, viewerOption});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The PNG file to write."));
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        return QStringLiteral("name one output file");
    options->output = parser.positionalArguments().first();

    bool ok = false;
    options->waitSeconds = parser.value(waitOption).toDouble(&ok);
    if (!ok || options->waitSeconds < 0)
        return QStringLiteral("--wait needs a number of seconds");
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    if (size.size() == 2) {
        options->width = size.at(0).toInt();
        options->height = size.at(1).toInt();
    }
    if (options->width <= 0 || options->height <= 0)
        return QStringLiteral("--size needs WIDTHxHEIGHT");
    options->viewer = parser.isSet(viewerOption);
    return QString();
}

// Opens the first simulated instrument the window lists; empty, or why it could not.
QString openSimulatedInstrument(MainWindow &window)
{
    Ui_MainWindow *ui = window.ui;
    int simulated = -1;
    for (const SimulatedPort &announced : liveSimulatedInstruments()) {
        simulated = ui->serialPortCombo->findData(announced.portPath);
        if (simulated >= 0)
            break;
    }
    if (simulated < 0)
        return QStringLiteral("no simulated instrument in the port list; is thermavik-sim running?");
    ui->serialPortCombo->setCurrentIndex(simulated);
    ui->serialPortOpenButton->click();
    if (!window.device)
        return QStringLiteral("cannot open %1").arg(ui->serialPortCombo->currentData().toString());
    return QString();
}

// The viewer on the recording, once it has read it.
QWidget *showViewer(MainWindow &window, const QString &recordingName, const Options &options)
{
    auto *recordingViewer = new RecordingViewer(&window);
    recordingViewer->openRecording(recordingName);
    recordingViewer->resize(options.width, options.height);
    recordingViewer->show();
    // The viewer reads beside the window; the picture is of the readings once read.
    QElapsedTimer reading;
    reading.start();
    while (recordingViewer->isReading() && reading.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents();
    return recordingViewer;
}

} // namespace

int main(int argc, char **argv)
{
    if (sodium_init() != 0)
        return 1;
    Application::setIdentity();
    QApplication app(argc, argv);
    Options options;
    const QString usageProblem = readOptions(app, &options);
    if (!usageProblem.isEmpty())
        return fail(usageProblem);

    // The picture shows the program as a first start does, and the port it opens is not remembered.
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid())
        return fail(QStringLiteral("cannot make a temporary folder"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    MainWindow window;
    window.resize(options.width, options.height);
    window.show();
    const QString openProblem = openSimulatedInstrument(window);
    if (!openProblem.isEmpty())
        return fail(openProblem);
    Ui_MainWindow *ui = window.ui;
    const QString recordingName = settingsDir.filePath(QStringLiteral("cool-down.csv"));
    if (options.viewer) {
        ui->outputFileNameEdit->setText(recordingName);
        ui->outputFileSaveStartButton->click();
    }

    int status = 0;
    QTimer::singleShot(qRound(options.waitSeconds * 1000), &app, [&]() {
        window.serialPortCloseButtonClicked();
        QWidget *shown = &window;
        if (options.viewer) {
            ui->outputFileSaveStopButton->click();
            shown = showViewer(window, recordingName, options);
        }
        if (ui->temperatureValue->text() == QLatin1String("unknown")) {
            status = fail(QStringLiteral("no reading arrived; start the simulator with --period"));
        } else if (!shown->grab().save(options.output, "PNG")) {
            status = fail(QStringLiteral("cannot write %1").arg(options.output));
        }
        app.quit();
    });
    app.exec();
    return status;
}
