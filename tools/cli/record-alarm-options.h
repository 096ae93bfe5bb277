// record's options for alarms: the limits, the alarm log, the alarm program and the dashboards' discovery.
#pragma once

#include "record-options.h"

#include <optional>

class QCommandLineParser;

namespace RecordAlarmOptions {
// The word that ends --on-alarm's arguments when more options follow.
constexpr char programEnd[] = ";";
// Takes out of arguments what QCommandLineParser cannot read: "--on-alarm PROGRAM [ARG...]" up to a lone ";" or
// the end into *program, and "--ha-discovery=PREFIX" into the hidden --ha-discovery-prefix. A usage error for an
// --on-alarm without a program or given twice.
std::optional<UsageError> prepare(QStringList *arguments, QStringList *program);
// --alarm, --alarm-log, the alarm program (taken by prepare()) and --ha-discovery into settings; the problem, empty
// when there is none.
QString read(const QCommandLineParser &parser, const QStringList &program, RecordSettings *settings);
} // namespace RecordAlarmOptions
