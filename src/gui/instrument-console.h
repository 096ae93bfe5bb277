// InstrumentConsole: a window of its own that shows every line the instrument sends and every command the
// program writes, and sends what the user types, for service work beside everything the main window does.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class Device;
class QCheckBox;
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
    // A typed query ("?" at its end) without a reply line in this time is marked as unanswered.
    static constexpr int answerTimeoutMs = 2000;

    explicit InstrumentConsole(QWidget *parent = nullptr);

    // Follows the open port: lines of this Device are shown and commands go to it; null disables the
    // command line until a port is open again.
    void setDevice(Device *device);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Entry
    {
        QString text;
        // An automatic "*T = ..." reading, which "Show readings" may hide.
        bool reading = false;
    };
    struct Query
    {
        QString command;
        QDeadlineTimer deadline;
    };

    void lineReceived(const QByteArray &line);
    void commandSent(const QByteArray &command);
    void addEntry(char direction, const QString &text, bool reading = false);
    void flushPending();
    void showReadingsToggled(bool shown);
    void markUnanswered();
    void sendTypedCommand();
    void showHistoryEntry(int index);
    void saveLog();
    void clearLog();

    QPointer<Device> device;
    QPlainTextEdit *log = nullptr;
    QLineEdit *commandEdit = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *clearButton = nullptr;
    QPushButton *closeButton = nullptr;
    QCheckBox *showReadingsBox = nullptr;
    // Where the last save went, or why it failed.
    QLabel *statusLabel = nullptr;
    // The whole log, readings included, as it is saved: the last scrollbackLines entries.
    QList<Entry> entries;
    // Lines arrive at up to the serial line's rate; they are appended in batches, so the text is laid out
    // once per batch and not once per line.
    QStringList pending;
    // Typed queries still waiting for a reply, oldest first.
    QList<Query> awaited;
    QTimer *answerTimer = nullptr;
    QTimer *flushTimer = nullptr;
    QStringList history;
    // Position while stepping through the history; history.size() is the line being typed.
    int historyIndex = 0;
    QString draft;
    QString lastSaveDirectory;
};
