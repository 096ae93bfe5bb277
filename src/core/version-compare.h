// Firmware version ordering for the upgrade question, and the progress percentage of the transfers.
#pragma once

#include <QString>

// Compares dot-separated version texts part by part as decimal numbers; a missing part counts as 0
// and so does a part that is no decimal number. Returns <0, 0 or >0 like strcmp.
int compareVersions(const QString &deviceVersion, const QString &imageVersion);

// "Upgrade firmware from version A to version B?", or "Downgrade ..." when the image is older.
QString upgradeQuestion(const QString &deviceVersion, const QString &imageVersion);

// Percentage of a transfer for the progress bar, within 0..100. A total of 0 counts as complete.
int progressPercent(int state, int stateMax);
