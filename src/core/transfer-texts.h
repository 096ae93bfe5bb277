// What the window and the tool tell a user about a transfer that was given up.
#pragma once

#include "device-serial.h"

#include <QString>

// The sentence that says where a transfer stopped and why; the window adds what to press next.
QString transferFailureText(Device::Transfer transfer, Device::TransferFailure failure, const QString &position);
// Says which version the upgrade's image holds when the unit runs another one; empty when it runs that one.
QString imageVersionDifference(const QString &runningVersion, const QString &imageVersion);
// What is wrong with the unit that identified itself after a firmware upgrade: it came back in its boot loader,
// or with another version than the image's. Empty when it runs the image's version.
QString upgradeOutcomeProblem(const Device &device, const QString &imageVersion);
