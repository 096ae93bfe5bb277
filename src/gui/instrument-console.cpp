/*
 * Builds the console window and turns the Device's lineReceived and commandSent into timestamped
 * entries. Each entry is kept for saving, while the ones shown are queued and appended to the
 * editor in 50 ms batches. Typed commands go to the Device; those ending in "?" wait in a queue
 * that the next non-reading line clears, and a timer marks the ones left unanswered. Up and Down
 * walk earlier commands, and a save writes every kept entry, readings included.
 */
#include "instrument-console.h"

#include "device-serial.h"
#include "file-dialog-names.h"
#include "window-shortcuts.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Short enough to look immediate, long enough to gather a burst of lines into one append.
constexpr int flushIntervalMs = 50;
// A received line starting with this is an automatic reading; every other received line counts as
// a reply.
const QByteArray readingPrefix = QByteArrayLiteral("*T = ");

} // namespace

QString escapedConsoleText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        if (byte == '\\')
            text += QLatin1String("\\\\");
        else if (byte >= 0x20 && byte < 0x7f)
            text += QLatin1Char(c);
        else if (byte == '\n')
            text += QLatin1String("\\n");
        else if (byte == '\r')
            text += QLatin1String("\\r");
        else if (byte == '\t')
            text += QLatin1String("\\t");
        else
            text += QString::asprintf("\\x%02x", byte);
    }
    return text;
}

InstrumentConsole::InstrumentConsole(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("instrumentConsole"));
    setWindowTitle(tr("Instrument console"));
    // A console left open must not keep the program running once the main window is gone.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(760, 480);

    log = new QPlainTextEdit(this);
    log->setObjectName(QStringLiteral("consoleLog"));
    log->setReadOnly(true);
    // The editor drops its oldest blocks past the same cap that entries keeps.
    log->setMaximumBlockCount(scrollbackLines);
    log->setLineWrapMode(QPlainTextEdit::NoWrap);
    log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    commandEdit = new QLineEdit(this);
    commandEdit->setObjectName(QStringLiteral("consoleCommandEdit"));
    commandEdit->setFont(log->font());
    // Lets eventFilter take Up and Down before the line edit handles them.
    commandEdit->installEventFilter(this);

    saveButton = new QPushButton(tr("Save log..."), this);
    saveButton->setObjectName(QStringLiteral("consoleSaveButton"));
    clearButton = new QPushButton(tr("Clear"), this);
    clearButton->setObjectName(QStringLiteral("consoleClearButton"));
    closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("consoleCloseButton"));
    showReadingsBox = new QCheckBox(tr("Show readings"), this);
    showReadingsBox->setObjectName(QStringLiteral("consoleShowReadingsBox"));
    showReadingsBox->setChecked(true);
    showReadingsBox->setToolTip(tr("Off hides the instrument's automatic readings here; the saved log keeps them"));
    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("consoleStatusLabel"));

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(showReadingsBox);
    buttons->addWidget(statusLabel, 1);
    buttons->addWidget(saveButton);
    buttons->addWidget(clearButton);
    buttons->addWidget(closeButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(log, 1);
    layout->addWidget(commandEdit);
    layout->addLayout(buttons);

    flushTimer = new QTimer(this);
    flushTimer->setObjectName(QStringLiteral("consoleFlushTimer"));
    // Single-shot and started only when idle, so a burst waits at most one interval after its
    // first line.
    flushTimer->setSingleShot(true);
    flushTimer->setInterval(flushIntervalMs);
    connect(flushTimer, &QTimer::timeout, this, &InstrumentConsole::flushPending);
    connect(commandEdit, &QLineEdit::returnPressed, this, &InstrumentConsole::sendTypedCommand);
    connect(saveButton, &QPushButton::clicked, this, &InstrumentConsole::saveLog);
    connect(clearButton, &QPushButton::clicked, this, &InstrumentConsole::clearLog);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(showReadingsBox, &QCheckBox::toggled, this, &InstrumentConsole::showReadingsToggled);
    answerTimer = new QTimer(this);
    answerTimer->setSingleShot(true);
    connect(answerTimer, &QTimer::timeout, this, &InstrumentConsole::markUnanswered);
    addCloseShortcuts(this);

    // The command line first: it is what the console is opened for; the log last, to read back with the keys.
    setTabOrder(commandEdit, showReadingsBox);
    setTabOrder(showReadingsBox, saveButton);
    setTabOrder(saveButton, clearButton);
    setTabOrder(clearButton, closeButton);
    setTabOrder(closeButton, log);
    commandEdit->setFocus();

    // Starts with no device, so the command line is disabled until setDevice gets one.
    setDevice(nullptr);
}

void InstrumentConsole::setDevice(Device *newDevice)
{
    // Cuts only this console's connections to the old device.
    if (device)
        disconnect(device, nullptr, this, nullptr);
    device = newDevice;
    if (device) {
        connect(device, &Device::lineReceived, this, &InstrumentConsole::lineReceived);
        connect(device, &Device::commandSent, this, &InstrumentConsole::commandSent);
    }
    commandEdit->setEnabled(device != nullptr);
    commandEdit->setPlaceholderText(
        device != nullptr ? tr("Command to the instrument; Enter sends it, Up and Down recall") : tr("No port open"));
}

void InstrumentConsole::lineReceived(const QByteArray &line)
{
    const bool reading = line.startsWith(readingPrefix);
    // Any other line is taken as the reply to the oldest query waiting; the instrument answers in order.
    if (!reading && !awaited.isEmpty()) {
        awaited.removeFirst();
        if (awaited.isEmpty())
            answerTimer->stop();
    }
    addEntry('<', escapedConsoleText(line), reading);
}

void InstrumentConsole::commandSent(const QByteArray &command)
{
    // Every command ends its line itself; only line ends inside it are worth showing.
    addEntry('>', escapedConsoleText(command.endsWith('\n') ? command.left(command.size() - 1) : command));
}

void InstrumentConsole::addEntry(char direction, const QString &text, bool reading)
{
    // Reads as time, direction and text, such as "14:03:07.250 > *IDN?"; '<' marks received, '>'
    // sent, '!' unanswered. The C locale keeps the time's digits the same in every locale.
    Entry entry{QLocale::c().toString(QTime::currentTime(), QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') +
                    QLatin1Char(direction) + QLatin1Char(' ') + text,
                reading};
    // A hidden reading still goes into entries, so showing readings again, or saving, brings it
    // back.
    if (!reading || showReadingsBox->isChecked()) {
        pending.append(entry.text);
        if (!flushTimer->isActive())
            flushTimer->start();
    }
    entries.append(std::move(entry));
    // At 20000 entries each new one pushes out the oldest.
    while (entries.size() > scrollbackLines)
        entries.removeFirst();
}

void InstrumentConsole::flushPending()
{
    // saveLog calls this directly, so the timer is stopped too.
    flushTimer->stop();
    if (pending.isEmpty())
        return;
    // One append for the whole batch: each line becomes a block, and the oldest blocks beyond the
    // scrollback are dropped by the editor itself.
    log->appendPlainText(pending.join(QLatin1Char('\n')));
    pending.clear();
}

void InstrumentConsole::showReadingsToggled(bool shown)
{
    // The rebuild from entries already holds every queued line, so the queue is dropped.
    pending.clear();
    flushTimer->stop();
    QStringList lines;
    lines.reserve(entries.size());
    for (const Entry &entry : qAsConst(entries)) {
        if (shown || !entry.reading)
            lines.append(entry.text);
    }
    log->setPlainText(lines.join(QLatin1Char('\n')));
    log->moveCursor(QTextCursor::End);
}

void InstrumentConsole::markUnanswered()
{
    // Deadlines rise along the list, since each query gets the same timeout and joins at the end,
    // so the loop can stop at the first one still in time.
    while (!awaited.isEmpty() && awaited.first().deadline.hasExpired())
        addEntry('!', tr("(no answer) %1").arg(awaited.takeFirst().command));
    if (!awaited.isEmpty())
        answerTimer->start(int(qMax<qint64>(0, awaited.first().deadline.remainingTime())));
}

void InstrumentConsole::sendTypedCommand()
{
    const QString text = commandEdit->text();
    if (!device || text.isEmpty())
        return;
    device->serialSendCommand(text + QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('?'))) {
        // Only a trailing "?" makes a query; an active timer is already set for an earlier, sooner
        // deadline.
        awaited.append({text, QDeadlineTimer(answerTimeoutMs)});
        if (!answerTimer->isActive())
            answerTimer->start(answerTimeoutMs);
    }
    // A command repeated straight away is kept once; beyond historySize the oldest goes.
    if (history.isEmpty() || history.last() != text)
        history.append(text);
    while (history.size() > historySize)
        history.removeFirst();
    // After each send, stepping starts again from the blank line.
    historyIndex = history.size();
    draft.clear();
    commandEdit->clear();
}

bool InstrumentConsole::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == commandEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            // The line being typed is kept while the user looks through earlier commands.
            if (historyIndex == history.size())
                draft = commandEdit->text();
            // The key is consumed even when showHistoryEntry ignores a step past either end.
            showHistoryEntry(key == Qt::Key_Up ? historyIndex - 1 : historyIndex + 1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void InstrumentConsole::showHistoryEntry(int index)
{
    // Index history.size() stands for the draft.
    if (index < 0 || index > history.size())
        return;
    historyIndex = index;
    commandEdit->setText(index == history.size() ? draft : history.at(index));
}

void InstrumentConsole::saveLog()
{
    flushPending();
    QFileDialog dialog(this);
    dialog.setDirectory(lastSaveDirectory.isEmpty() ? QDir::homePath() : lastSaveDirectory);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(tr("Text files (*.txt);;All files (*)"));
    if (!dialog.exec() || dialog.selectedFiles().isEmpty())
        return;
    lastSaveDirectory = dialog.directory().path();
    // A name without an ending gets ".txt" under the text filter; under "All files" it stays as
    // typed.
    const QString fileName = withFilterEnding(dialog.selectedFiles().first(), dialog.selectedNameFilter());

    // QSaveFile replaces the target only on commit, so a failed write leaves an existing file as
    // it was.
    QSaveFile file(fileName);
    // The whole log, readings included even while they are hidden here.
    QByteArray text;
    for (const Entry &entry : qAsConst(entries))
        text += entry.text.toUtf8() + '\n';
    // A short write counts as a failure, and commit is not reached.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        statusLabel->setText(tr("Cannot save %1: %2").arg(fileName, file.errorString()));
        return;
    }
    statusLabel->setText(tr("Log saved to %1").arg(fileName));
}

void InstrumentConsole::clearLog()
{
    // Queries still awaiting a reply, and the command history, are kept.
    entries.clear();
    pending.clear();
    flushTimer->stop();
    log->clear();
    statusLabel->clear();
}
