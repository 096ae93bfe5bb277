// The summary of one port's recording: this run's readings, the file's total, the broker's share and every count
// of what went wrong or was ridden out, with the port's state at the end. The JSON object holds every count; the
// text line names those that are not zero, so that a clean run reads short and a loss never goes unsaid.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QPair>
#include <QString>
#include <QVector>

struct RecordSummary
{
    QString file;
    qint64 readings = 0;
    // The readings the file held before this run; -1 when that is not known.
    qint64 before = -1;
    // Whether readings went to a broker, and how many it acknowledged.
    bool publishing = false;
    qint64 published = 0;
    // By their JSON names, in the order the text line names them.
    QVector<QPair<QString, qint64>> counts;
    // When the port went, for a port still lost at the end; null while it is connected.
    QDateTime lostAt;
    // With --alarm: every kind of alarm, how often it was raised, the seconds it lasted and whether it still is.
    struct AlarmTally
    {
        QString kind;
        int count = 0;
        double seconds = 0.0;
        bool raised = false;
    };
    bool watchingAlarms = false;
    QVector<AlarmTally> alarms;

    // "readings", "total" (when known), "published" (with a broker), the counts, "connected", for a port lost at
    // the end "lostAt", and with alarms "alarms": {"high": {"count": 1, "seconds": 62.5, "raised": false}, ...}.
    QJsonObject json() const;
    // "80 readings in run.csv (appended: 200 in the file), 78 published; lost 1, dropped 2; alarms high 1 (62.5 s),
    // stale 1 (4 s, raised at the end); not connected at the end (lost at 2026-12-14 16:50:01)".
    QString text() const;
};
