// Device: the one link to the instrument. Owns the serial port, writes commands, cuts
// the instrument's output into lines and turns each line into state, signals or the
// next step of a calibration upload or firmware upgrade.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

class QTimer;

class Device : public QObject
{
    Q_OBJECT
    // How long a running transfer may wait for the instrument's next answer to it before it is given up.
    Q_PROPERTY(int uploadStallTimeout READ uploadStallTimeout WRITE setUploadStallTimeout)
    Q_PROPERTY(int upgradeStallTimeout READ upgradeStallTimeout WRITE setUpgradeStallTimeout)

public:
    enum ResetMode { ResetNormal = 0, ResetManagement = 1 };
    enum class Transfer { None, CalibrationUpload, FirmwareUpgrade };
    Q_ENUM(Transfer)
    enum class TransferFailure {
        Stalled,          // no answer to the transfer arrived for the stall time-out
        BootWindowMissed, // the application started again instead of the boot loader
    };
    Q_ENUM(TransferFailure)
    // The values calibrationStep and upgradeStep take: idle, the upgrade's wait for the boot loader, the erase (left
    // as soon as its command is sent), and the writes with the closing command. Only moveTransfer() changes them.
    enum TransferStep { StepIdle = -1, StepBootLoader = 0, StepErase = 1, StepWrite = 2 };

    // Packed versions at and above which the unit knows the compatibility query and
    // the numbered boot loader commands, and answers the voltage measurements.
    static constexpr quint32 lastVersionWithoutCompat = 0x0103FFFF;
    static constexpr quint32 lastVersionWithoutMeasurements = 0x0104FFFF;
    static constexpr int calibrationBlockSize = 48;
    static constexpr int firmwareBlockSize = 112;
    // Default stall time-outs: erasing and writing flash takes a boot loader longer than the table memory.
    static constexpr int defaultUploadStallTimeoutMs = 10000;
    static constexpr int defaultUpgradeStallTimeoutMs = 30000;
    // How long after opening the port an identification reply is waited for before noAnswer().
    static constexpr int identificationTimeoutMs = 3000;
    // An unfinished line longer than this is dropped up to its end; no reply comes near it.
    static constexpr int maxLineLength = 64 * 1024;
    // How long closing the port may wait for commands still on their way out.
    static constexpr int closeWriteTimeoutMs = 1000;

    explicit Device(QObject *parent = nullptr);

    bool openPort(const QString &portName);
    bool close();
    void serialSendCommand(const QString &command);
    // Why the last open failed or the port was lost: Qt's words, unless the port is locked by a running
    // program, which Qt reports as a permission problem.
    QString errorString() const;
    // Bytes of the overlong line being dropped so far; -1 while no such line is arriving.
    qint64 overlongLineLength() const { return droppedLineLength; }

    void reset(ResetMode mode);
    void measureRaw();
    void measureUncalibrated();
    void measureCalibrated();
    void sendADCCalibration(double offset, double slope);
    void setDACMode(int mode);
    void setDACValue(int value);
    void sendDACCalibration(int offset, int slope);

    // One transfer runs at a time: starting one while the other kind runs is refused (false) and sends
    // nothing. Starting the same kind again starts it over.
    bool uploadCalibration(const QByteArray &image);
    void uploadCalibrationStep();
    bool upgradeFirmware(const QByteArray &blob);
    void upgradeFirmwareStep();

    Transfer runningTransfer() const;
    // Where the running transfer waits, for messages: "the restart into the boot loader", "the erase",
    // "block 3 of 12".
    QString transferPosition() const;

    int uploadStallTimeout() const { return uploadStallMs; }
    void setUploadStallTimeout(int milliseconds) { uploadStallMs = milliseconds; }
    int upgradeStallTimeout() const { return upgradeStallMs; }
    void setUpgradeStallTimeout(int milliseconds) { upgradeStallMs = milliseconds; }

    // Packs "a.b.c.d" into a<<24 | b<<16 | c<<8 | d; missing or non-numeric parts count 0.
    static quint32 packVersion(const QString &version);

    QSerialPort *port = nullptr;
    QByteArray rxBuffer;
    QString vendor;
    QString model;
    QString serialNumber;
    QString version;
    quint32 versionNumber = 0;
    QByteArray compat;
    bool bootloader = false;
    bool managementPending = false;
    QByteArray transferData;
    int transferOffset = 0;
    int transferBlockSize = 0;
    int calibrationStep = StepIdle;
    int upgradeStep = StepIdle;

public slots:
    void serialRead();
    void serialParse();
    void serialParseLine(const QByteArray &line);

private:
    bool portIsOpen() const;
    void parseIdentification(const QString &text);
    static QByteArray padToMultipleOf8(const QByteArray &data);
    void portErrorOccurred(QSerialPort::SerialPortError error);
    // Appends received bytes (carriage returns already made line feeds) to rxBuffer, dropping what
    // belongs to an overlong line; true when a line end was kept.
    bool appendReceived(QByteArray bytes);
    // Only answers that move the running transfer on restart the watchdog: readings and other lines
    // would keep a transfer that lost one reply waiting for ever.
    void restartStallWatchdog();
    void stallWatchdogExpired();
    // Ends the running transfer without sending anything more and reports why.
    void abandonTransfer(TransferFailure failure);
    void endTransfer();
    // The one place where a transfer's step changes (Transfer::None ends the running one): the other transfer's
    // step goes idle, the move is logged and the stall watchdog follows.
    void moveTransfer(Transfer transfer, TransferStep step);

    QString lastError;
    // The name the port was opened by, for the log.
    QString label;
    bool lost = false;
    int uploadStallMs = defaultUploadStallTimeoutMs;
    int upgradeStallMs = defaultUpgradeStallTimeoutMs;
    QTimer *stallWatchdog = nullptr;
    QTimer *identificationTimer = nullptr;
    // Bytes of an overlong line dropped so far; -1 while no line is being dropped.
    qint64 droppedLineLength = -1;

    // serialParse walks rxBuffer from this position and drops the consumed bytes when it ends;
    // a receiver may run a nested event loop that parses newly arrived lines before the outer
    // call resumes.
    int rxParsePosition = 0;
    int parseDepth = 0;

signals:
    void identified();
    void deviceReset();
    void deviceRestarted();
    void deviceManagementMode();
    void temperatureChanged(double value);
    void progress(int state, int maxState);
    void parameterReceived(const QString &key, const QString &value);
    // The port failed in a way it cannot recover from (the device went away); the link is closed.
    void portLost(const QString &reason);
    // No identification reply came within identificationTimeoutMs of opening the port.
    void noAnswer();
    void transferFinished(Device::Transfer transfer);
    // position is transferPosition() at the moment the transfer was given up.
    void transferFailed(Device::Transfer transfer, Device::TransferFailure failure, const QString &position);
    // Every line received (without its line end) and every command written, for a console.
    void lineReceived(const QByteArray &line);
    void commandSent(const QByteArray &command);
};
