// Where the live plot's line breaks, kept beside its reading buffers one flag per reading: a reading starts a
// new piece after a gap (judged on the plot's monotonic clock), or when it comes through another link (the port
// was lost or closed meanwhile) or from another instrument (another serial number identified).
#pragma once

#include "reading-gaps.h"

#include <QPointer>
#include <QString>
#include <QVector>

class Device;

class LiveBreaks
{
public:
    // Notes the newest reading, arrived at seconds on the plot's clock through device (null without a port).
    void append(double seconds, Device *device);
    void removeFirst();
    // The readings noted, one per reading the plot keeps.
    int size() const { return startsPiece.size(); }
    void clear();
    // The next reading begins a new piece, whatever its time: the same link's port was lost and opened again.
    void startNewPiece();
    // The indices of the readings that begin a new piece, the first reading aside.
    QVector<int> breaks() const;

private:
    GapRule rule;
    QVector<bool> startsPiece;
    QPointer<Device> lastDevice;
    QString lastSerialNumber;
    bool newPiece = false;
};
