// The room's password, when the operator sets one: read from a file so that it shows in no
// process list, compared in constant time, and never logged.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>

namespace talvoro::server {

class RoomPassword {
public:
    // The first line of the file at `path`; none, with `error` set, when it cannot be read,
    // every user may read it, the line is longer than a client sends, or too short to be a password
    // (see password_strength.h). `warning` says when it is short enough to be guessed.
    static std::optional<RoomPassword> fromFile(const QString& path, QString& error,
                                                QString& warning);

    [[nodiscard]] bool matches(std::string_view presented) const;

private:
    explicit RoomPassword(QByteArray digest) : m_digest(std::move(digest)) {}
    // SHA-256 of the password: a guess is compared as a digest of the same length,
    // whatever its own length, so that timing tells nothing of the password's.
    QByteArray m_digest;
};

}  // namespace talvoro::server
