// Making a directory for the server's own files (keys, the room's record) as `mkdir -p`
// does, with every directory it makes open to its owner alone.
#pragma once

#include <QString>

namespace talvoro::server {

// Makes `path` and whichever of its parents are missing, each mode 700 whatever the umask;
// those there already are left as they are. True when `path` is a directory at the end
// (one that was there already too); false, with `error` set, when it or a parent is
// something else, or a directory cannot be made.
bool makePrivateDirectory(const QString& path, QString& error);

}  // namespace talvoro::server
