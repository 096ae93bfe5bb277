// InstrumentConsole: a window of its own that shows every line the instrument sends and every command the
// program writes, and sends what the user types, for service work beside everything the main window does.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class Device;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The bytes as one line of text: printable ASCII as it is, a backslash doubled, everything else escaped
// (\n, \r, \t, \xNN), so that noise on the line can neither garble the log nor hide in it.
QString escapedConsoleText(const QByteArray &bytes);

class InstrumentConsole : public QWidget
{
    Q_OBJECT

public:
    // The log keeps at least this many lines; older ones are dropped.
    static constexpr int scrollbackLines = 20000;
    static constexpr int historySize = 200;

    explicit InstrumentConsole(QWidget *parent = nullptr);

    // Follows the open port: lines of this Device are shown and commands go to it; null disables the
    // command line until a port is open again.
    void setDevice(Device *device);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void lineReceived(const QByteArray &line);
    void commandSent(const QByteArray &command);
    void addEntry(char direction, const QByteArray &bytes);
    void flushPending();
    void sendTypedCommand();
    void showHistoryEntry(int index);
    void saveLog();
    void clearLog();

    QPointer<Device> device;
    QPlainTextEdit *log = nullptr;
    QLineEdit *commandEdit = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *clearButton = nullptr;
    // Where the last save went, or why it failed.
    QLabel *statusLabel = nullptr;
    // Lines arrive at up to the serial line's rate; they are appended in batches, so the text is laid out
    // once per batch and not once per line.
    QStringList pending;
    QTimer *flushTimer = nullptr;
    QStringList history;
    // Position while stepping through the history; history.size() is the line being typed.
    int historyIndex = 0;
    QString draft;
    QString lastSaveDirectory;
};
