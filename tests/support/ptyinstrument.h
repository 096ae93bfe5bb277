// PtyInstrument: the instrument's end of a pseudo-terminal pair. The program opens portName()
// with QSerialPort like a real port; the test reads what the program wrote and writes replies.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Usage:
//     PtyInstrument instrument;
//     QVERIFY(instrument.isOpen());
//     device.openPort(instrument.portName());
//     QVERIFY(instrument.waitForReceived("*idn?\n"));
//     instrument.sendLine("TALVO,ZQTMV500,1234,1.3.9");
//
// Everything the program writes is collected in received() while the Qt event loop runs;
// the wait functions pump the event loop (QTest::qWaitFor), so the program's own reading and
// writing happen during them. To show that the program sent nothing in answer to a line, send
// a later line whose answer is known and wait for that answer: lines are handled in order.
//
// The helper keeps its own descriptor of the terminal side open for its whole life, so the pair
// survives the program closing and reopening the port.
class PtyInstrument : public QObject
{
    Q_OBJECT

public:
    explicit PtyInstrument(QObject *parent = nullptr);
    ~PtyInstrument() override;

    // False when the pseudo-terminal could not be created.
    bool isOpen() const { return m_master >= 0; }
    // The terminal device path (for example /dev/pts/7).
    QString portName() const { return m_portName; }

    // All bytes the program wrote since construction or the last clearReceived().
    QByteArray received();
    void clearReceived();
    // Waits until received() contains bytes; false on time-out.
    bool waitForReceived(const QByteArray &bytes, int timeoutMs = 5000);
    // Waits for a complete line ("\n"-terminated), removes it and everything before it from
    // received() and returns it with its "\n"; an empty result means time-out.
    QByteArray takeLine(int timeoutMs = 5000);

    // Writes bytes as the instrument; waits (pumping events) while the terminal's input
    // buffer is full. False if not everything could be written within timeoutMs.
    bool send(const QByteArray &bytes, int timeoutMs = 5000);
    // Writes line followed by "\r\n", as the instrument ends its lines.
    bool sendLine(const QByteArray &line, int timeoutMs = 5000);

    // Closes the instrument's end for good, as an unplugged adapter does: the program's side of the
    // terminal reads end of file from then on, and the port's path disappears.
    void hangUp();

private:
    void readAvailable();

    int m_master = -1;
    int m_slave = -1;
    QString m_portName;
    QByteArray m_received;
    QSocketNotifier *m_notifier = nullptr;
};
