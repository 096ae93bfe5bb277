// The record subcommand's command line: its options with their help, and the run's settings read from them.
#pragma once

#include "record-settings.h"

#include <QString>
#include <QStringList>

#include <variant>

class QCommandLineParser;

// What keeps a command from running, in the words of "thermavik-cli: <subcommand>: <text>".
struct UsageError
{
    QString text;
};

namespace RecordOptions {
extern const char synopsis[];
extern const char description[];
// The endings a folder's files may take, the first the default.
const QStringList &folderFormats();
// Adds record's own options to parser.
void add(QCommandLineParser &parser);
// Whether the hidden --list-formats asked for the formats instead of a run.
bool listFormats(const QCommandLineParser &parser);
// The run's settings from a parser that took the command line (and the --on-alarm program that
// RecordAlarmOptions::prepare() took out of it), or what is wrong with it.
std::variant<RecordSettings, UsageError> read(const QCommandLineParser &parser,
                                              const QStringList &alarmProgram = QStringList());
} // namespace RecordOptions
