// ForeignTerminal: a pseudo-terminal standing for another program's terminal (a shell's, another tool's), made by
// the test itself so that no terminal of anyone else's is touched. It takes the number a lost port had, as the
// kernel hands the lowest free number to whoever asks next, and tells whether anything reached it or changed its
// settings: the program must never open a device that is not provably its instrument.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <termios.h>

class ForeignTerminal
{
public:
    ForeignTerminal() = default;
    ~ForeignTerminal();
    ForeignTerminal(const ForeignTerminal &) = delete;
    ForeignTerminal &operator=(const ForeignTerminal &) = delete;

    // Opens a pseudo-terminal with a terminal's ordinary settings (not raw), whichever number it gets.
    bool open();
    // Opens such pseudo-terminals until one gets path, keeping the others only meanwhile; false when another
    // program took that number first.
    bool takeName(const QString &path);
    QString path() const { return name; }
    // Every byte written to the terminal since it was taken.
    QByteArray received();
    // Whether its settings (modes, control characters, speeds) are still those it was made with.
    bool settingsUnchanged() const;

private:
    void close();
    bool keep(int newMaster, int newSlave, const QString &newName);

    int master = -1;
    int slave = -1;
    QString name;
    QByteArray bytes;
    termios original{};
};
