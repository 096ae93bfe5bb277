// The simulated temperature monitor: its application firmware and its boot loader, fed with the
// bytes the peer sends and answering with lines. It knows nothing of the port it is reached by.
// Its parts live in one file each: the line intake and the modes here, the application's commands in
// application-commands.cpp, the boot loader's in bootloader.cpp, the flash transfers both use in
// flash-transfers.cpp; its settings and its state file are in instrument-settings and state-file.
#pragma once

#include "instrument-settings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <random>

class SimulatedInstrument : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString applicationVersion = QStringLiteral("1.5.0.0");
        QString bootloaderVersion = QStringLiteral("1.4.0.0");
        // Empty: the application keeps its version across an upgrade.
        QString versionAfterUpgrade;
        QString serialNumber = QStringLiteral("SIM00001");
        QByteArray compat = "3cc3a93f426145ff95bf653df2686cb0";
        int period = 0;
        QString stateFile;
        quint32 seed = 0;
        int bootWindowMs = 300;
        bool startInBootloader = false;
        QString firmwareOut;
        QString calibrationOut;
        double startTemperature = 293.15;
        double baseTemperature = 4.2;
        // Seconds; 0 holds the temperature at its start value.
        double timeConstant = 600.0;
        double noise = 0.005;

        // Misbehaviour on purpose, each at most once. A stalled instrument freezes: it takes no input and
        // sends nothing until the peer closes the port.
        bool stallAfterErase = false; // the boot loader answers its erase, then freezes
        int stallAfterWrites = -1;    // the boot loader answers this many writes, then freezes
        int stallUploadAfter = -1;    // the application answers the table erase and this many writes
        bool missBootWindow = false;  // the next reset starts the application whatever the peer sends
        bool stallAfterBoot = false;  // the boot loader takes "boot", then freezes: no application starts
        // The write of this number in a table upload or a firmware upgrade is lost: not written, not answered.
        // Unlike a stall, the instrument carries on, readings and all.
        int dropWrite = -1;
    };

    // Restarting: after a reset, until the boot loader announces itself. BootWindow: the boot loader waits for
    // the byte 0x03 that keeps it in its management mode (Bootloader); without it the application starts.
    enum class Mode { Application, Restarting, BootWindow, Bootloader };

    // Longest command line kept; longer lines are dropped whole.
    static constexpr int maxLineLength = 4096;
    // Largest offset plus length a flash write may reach.
    static constexpr int firmwareFlashSize = 1 << 20;
    static constexpr int calibrationFlashSize = 1 << 16;

    explicit SimulatedInstrument(const Options &options, QObject *parent = nullptr);

    // Starts the firmware the options ask for; nothing is announced, as no peer listens yet.
    void start();
    void receive(const QByteArray &bytes);
    // The peer closed the port: a frozen instrument comes back, in the mode it froze in.
    void peerClosed();
    bool frozen() const { return isFrozen; }
    // Another instrument on the same adapter: it identifies itself with this serial number from now on.
    void setSerialNumber(const QString &serial) { options.serialNumber = serial; }
    QString serialNumber() const { return options.serialNumber; }

    Mode mode() const { return currentMode; }
    // The cryostat's temperature now, with the sensor's noise, in kelvin.
    double temperature();

    // Packs "a.b.c.d" into a<<24 | b<<16 | c<<8 | d; missing or non-numeric parts count 0.
    static quint32 packVersion(const QString &version);

signals:
    void lineReceived(const QByteArray &line);
    void breakReceived();
    // One line to send, without its line end.
    void lineSent(const QByteArray &line);
    // Something worth a note in the trace: a refused image, a kept firmware, a relay switching.
    void noted(const QString &text);

private:
    // The flash transfer an erase has opened: its writes are taken until its commit or boot, or until the
    // instrument changes mode.
    enum class Transfer { None, Table, Firmware };

    // From these versions on, the firmware answers "@00" (and the boot loader takes "@02" and "@03" instead of
    // "flash erase" and "flash write"), and the application measures voltages.
    static constexpr quint32 firstVersionWithCompat = 0x01040000;
    static constexpr quint32 firstVersionWithMeasurements = 0x01050000;

    void send(const QByteArray &line);
    void freeze();
    void enterMode(Mode next);
    void handleLine(const QByteArray &line);
    bool handleCommonCommand(const QByteArray &command, const QList<QByteArray> &args);
    QString runningVersion() const;
    void identify();

    // application-commands.cpp
    bool handleApplicationCommand(const QByteArray &command, const QList<QByteArray> &args);
    bool answerMeasurement(const QByteArray &command);
    void saveState();

    // bootloader.cpp
    bool handleBootloaderCommand(const QByteArray &command, const QList<QByteArray> &args);
    void bootApplication();

    // flash-transfers.cpp
    void eraseFlash(Transfer transfer);
    bool writeFlash(Transfer transfer, const QList<QByteArray> &args);
    QByteArray *flashMemory(Transfer transfer);
    // Counts a write of the open transfer; true when this one is to be lost.
    bool dropWriteIfDue();
    void stallTransferIfDue();
    void commitCalibration();
    void keepFirmware();

    void updateReadingTimer();
    void sendReading();
    void updateOutputs();

    qint64 sensorMicrovolts();
    qint64 dacOutput();

    Options options;
    Mode currentMode = Mode::Application;
    // Apart from the mode: a frozen instrument comes back in the mode it froze in.
    bool isFrozen = false;
    QString applicationVersion;
    InstrumentSettings settings;
    InstrumentSettings savedSettings;

    QByteArray lineBuffer;
    qint64 droppedLineLength = -1;

    QByteArray calibrationTable;
    QByteArray calibrationPending;
    QByteArray firmware;
    Transfer openTransfer = Transfer::None;
    int transferWritesAnswered = 0;
    // Answered or not: a dropped write counts too.
    int transferWritesReceived = 0;

    bool relayOn[2] = {false, false};
    qint64 lastDacOutput = 0;

    QElapsedTimer clock;
    std::mt19937 random;
    QTimer readingTimer;
    QTimer housekeepingTimer;
    QTimer restartTimer;
    QTimer bootWindowTimer;
};
