/*
 * Reads one-line values from files and turns away secrets whose files are too open. readSecretLine
 * checks the permissions before it hands over to readFirstLine, and both report failure alike: no
 * value, and a message in `error`.
 */
#include "server/first_line.h"

#include <QFile>

namespace talvoro::server {

std::optional<QByteArray> readFirstLine(const QString& path, const QString& what, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path + ": " + file.errorString();
        return std::nullopt;
    }
    QByteArray line = file.readLine();
    // Takes off both characters of a "\r\n" ending; spaces stay, as they may belong to the value.
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.isEmpty()) {
        error = "the first line of " + path + " holds no " + what;
        return std::nullopt;
    }
    return line;
}

std::optional<QByteArray> readSecretLine(const QString& path, const QString& what, QString& error) {
    // A missing file passes both checks with no permissions set, so that readFirstLine reports why
    // it cannot be opened.
    const QFileDevice::Permissions permissions =
        QFile::exists(path) ? QFile::permissions(path) : QFileDevice::Permissions();
    if (permissions & QFileDevice::ReadOther) {
        error =
            path + " is readable by every user; make it readable by the server only (chmod o-r)";
        return std::nullopt;
    }
    // Whoever may write it may set the secret: as good as knowing it.
    if (permissions & (QFileDevice::WriteOther | QFileDevice::WriteGroup)) {
        error = path + " may be changed by other users; make it writable by its owner only " +
                "(chmod go-w)";
        return std::nullopt;
    }
    return readFirstLine(path, what, error);
}

}  // namespace talvoro::server
