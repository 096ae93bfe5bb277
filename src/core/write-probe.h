// Whether a file can really be written, asked of the file system rather than of the permission bits: those say
// yes to root under /proc, /sys and on a read-only mount, where every write then fails.
#pragma once

#include "status.h"

#include <QString>

// Whether filePath can be written, found by opening an existing file for appending (creating and writing nothing)
// or, for a new one, by creating and removing a uniquely named file in its folder, so that the new file is still
// created by its first write. A failure's text is the system's reason.
Status probeWrite(const QString &filePath);
