// Secrets an operator keeps in files rather than on the command line, where any user could
// read them in the process list.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace talvoro::server {

// The first line of the file at `path`, without its line end; none, with `error` set, when
// the file cannot be read or the line is empty. `what` names the line in the error.
std::optional<QByteArray> readFirstLine(const QString& path, const QString& what, QString& error);

// The same, for a secret: a file that every user may read, or that anybody but its owner
// may write, is refused, as SSH refuses a key that others can read or change.
std::optional<QByteArray> readSecretLine(const QString& path, const QString& what, QString& error);

}  // namespace talvoro::server
