/*
 * Shows the alarm log at the given path as a read-only table with a status line beneath it. The
 * constructor builds both widgets and calls reload, which reads the whole file again and fills one
 * row per entry. Column headers come from the log's own header line, and each row's cells from
 * fieldTexts in that order. If the read fails, the table is emptied and the status line gives the
 * path and the failure text. Otherwise it gives the event count, followed by any problems the
 * reader reported.
 */
#include "alarm-history.h"

#include "alarm-log.h"
#include "iso-timestamp.h"
#include "window-shortcuts.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A null time gives an empty cell instead of a formatted timestamp.
QString timeText(const QDateTime &time)
{
    return time.isNull() ? QString() : isoTimestamp(time);
}

// NaN stands for an absent number and gives an empty cell; any other value gets three decimals,
// e.g. 281.15 becomes "281.150".
QString numberText(double value)
{
    return std::isnan(value) ? QString() : QString::number(value, 'f', 3);
}

// The columns as the log names them, each entry's fields as the log writes them.
QStringList columnNames()
{
    // Trimming drops the header's line end, so the last name does not carry it.
    QString header = QString::fromUtf8(alarmLogHeader()).trimmed();
    QStringList names = header.split(QLatin1Char(';'));
    // Each name loses its first and last character, so a quoted name such as "time" loses its
    // quotes.
    for (QString &name : names)
        name = name.mid(1, name.size() - 2);
    return names;
}

QStringList fieldTexts(const AlarmLogEntry &entry)
{
    return {timeText(entry.time),
            alarmEventName(entry.event),
            alarmKindName(entry.kind),
            entry.serial,
            entry.port,
            numberText(entry.value),
            numberText(entry.limit),
            numberText(entry.first),
            numberText(entry.extreme),
            timeText(entry.start),
            timeText(entry.end),
            numberText(entry.durationSeconds),
            entry.person,
            entry.comment};
}

} // namespace

AlarmHistory::AlarmHistory(const QString &logPath, QWidget *parent)
    : QWidget(parent, Qt::Window), m_path(logPath), m_table(new QTableWidget(this)), m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("alarmHistory"));
    setWindowTitle(tr("Alarm history"));
    resize(1000, 400);
    m_table->setObjectName(QStringLiteral("alarmHistoryTable"));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    const QStringList names = columnNames();
    m_table->setColumnCount(names.size());
    m_table->setHorizontalHeaderLabels(names);
    m_status->setObjectName(QStringLiteral("alarmHistoryStatus"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setWordWrap(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addWidget(m_status);
    addCloseShortcuts(this);
    reload();
}

void AlarmHistory::reload()
{
    const StatusOr<AlarmLogContents> read = readAlarmLog(m_path);
    // A failed read falls back to empty contents, so the table is cleared instead of keeping the
    // previous read's rows.
    const AlarmLogContents contents = read ? *read : AlarmLogContents();
    // Setting the row count first also drops rows left from an earlier, longer read; setItem
    // replaces the items already in reused cells.
    m_table->setRowCount(contents.entries.size());
    for (int row = 0; row < contents.entries.size(); ++row) {
        const QStringList texts = fieldTexts(contents.entries.at(row));
        for (int column = 0; column < texts.size(); ++column)
            m_table->setItem(row, column, new QTableWidgetItem(texts.at(column)));
    }
    m_table->resizeColumnsToContents();
    // This brings the log's last line into view.
    if (contents.entries.isEmpty() == false)
        m_table->scrollToBottom();
    // For example "alarms.log: 3 event(s)"; %n picks the plural form from the entry count.
    QString status = read ? tr("%1: %n event(s)", nullptr, contents.entries.size()).arg(m_path)
                          : tr("%1: %2").arg(m_path, read.text());
    // A damaged line is said, not hidden: the events around it are shown all the same.
    if (!contents.problems.isEmpty())
        status += QLatin1Char('\n') + contents.problems.join(QLatin1Char('\n'));
    m_status->setText(status);
}
