// Device: the one link to the instrument. Owns the serial port, writes commands, cuts
// the instrument's output into lines and turns each line into state, signals or the
// next step of a calibration upload or firmware upgrade.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSerialPort;

class Device : public QObject
{
    Q_OBJECT

public:
    enum ResetMode { ResetNormal = 0, ResetManagement = 1 };

    // Packed versions at and above which the unit knows the compatibility query and
    // the numbered boot loader commands, and answers the voltage measurements.
    static constexpr quint32 lastVersionWithoutCompat = 0x0103FFFF;
    static constexpr quint32 lastVersionWithoutMeasurements = 0x0104FFFF;
    static constexpr int calibrationBlockSize = 48;
    static constexpr int firmwareBlockSize = 112;

    explicit Device(QObject *parent = nullptr);

    bool openPort(const QString &portName);
    bool close();
    void serialSendCommand(const QString &command);

    void reset(ResetMode mode);
    void measureRaw();
    void measureUncalibrated();
    void measureCalibrated();
    void sendADCCalibration(double offset, double slope);
    void setDACMode(int mode);
    void setDACValue(int value);
    void sendDACCalibration(int offset, int slope);

    void uploadCalibration(const QByteArray &image);
    void uploadCalibrationStep();
    void upgradeFirmware(const QByteArray &blob);
    void upgradeFirmwareStep();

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
    int calibrationStep = -1;
    int upgradeStep = -1;

public slots:
    void serialRead();
    void serialParse();
    void serialParseLine(const QByteArray &line);

private:
    bool portIsOpen() const;
    void parseIdentification(const QString &text);
    static QByteArray padToMultipleOf8(const QByteArray &data);

    // serialParse walks rxBuffer from this position and drops the consumed bytes once,
    // when the outermost call ends; a receiver may run a nested event loop that parses
    // newly arrived lines before the outer call resumes.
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
};
