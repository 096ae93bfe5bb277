// Tools → "Alarm history": the window's alarm log in a table, a window of its own beside the main one. It reads
// the file itself, so what it shows is what the log holds.
#pragma once

#include <QWidget>

class QLabel;
class QTableWidget;

class AlarmHistory : public QWidget
{
    Q_OBJECT

public:
    AlarmHistory(const QString &logPath, QWidget *parent = nullptr);

    // Reads the log again.
    void reload();
    QTableWidget *table() const { return m_table; }

private:
    QString m_path;
    QTableWidget *m_table;
    QLabel *m_status;
};
