/*
 * Loads the room's password from a file at startup or whenever asked, refuses one that is too long
 * or too weak, and keeps only its SHA-256 digest. A login's password later goes through the same
 * hash, and the two digests are compared.
 */
#include "server/room_password.h"

#include <QCryptographicHash>

#include "common/password_limit.h"
#include "server/constant_time.h"
#include "server/first_line.h"
#include "server/password_strength.h"

namespace talvoro::server {

namespace {

// Gives 32 raw bytes, not hex, whatever the length of the text; the view spares a copy of the
// password.
QByteArray digest(std::string_view text) {
    return QCryptographicHash::hash(
        QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
        QCryptographicHash::Sha256);
}

}  // namespace

std::optional<RoomPassword> RoomPassword::fromFile(const QString& path, QString& error,
                                                   QString& warning) {
    const std::optional<QByteArray> line = readSecretLine(path, "password", error);
    // The reader has been handed `error`, so it goes back to the caller unchanged.
    if (!line) {
        return std::nullopt;
    }
    const QString advice = "; `talvoro-server --generate-password` makes a strong one";
    // Counted in bytes, not characters: an "é" in UTF-8 takes two.
    if (line->size() > kMaxPasswordBytes) {
        error = QString("the password in %1 is longer than the %2 bytes a client sends")
                    .arg(path)
                    .arg(kMaxPasswordBytes) +
                advice;
        return std::nullopt;
    }
    switch (passwordStrength(*line)) {
        case PasswordStrength::TooWeak:
            error = QString("the password in %1 has fewer than %2 characters")
                        .arg(path)
                        .arg(kMinPasswordCharacters) +
                    advice;
            return std::nullopt;
        // Not a refusal: `warning` is set, `error` stays as it was, and the password is still
        // returned.
        case PasswordStrength::Weak:
            warning = QString(
                          "the room's password has fewer than %1 characters: guesses are "
                          "slowed per address, and many addresses together may guess it")
                          .arg(kStrongPasswordCharacters) +
                      advice;
            break;
        case PasswordStrength::Strong:
            break;
    }
    return RoomPassword(
        digest(std::string_view(line->constData(), static_cast<std::size_t>(line->size()))));
}

bool RoomPassword::matches(std::string_view presented) const {
    // Hashed exactly as presented, with no trimming: one trailing space gives another digest and
    // no match.
    const QByteArray guess = digest(presented);
    return equalInConstantTime(
        std::string_view(guess.constData(), static_cast<std::size_t>(guess.size())),
        std::string_view(m_digest.constData(), static_cast<std::size_t>(m_digest.size())));
}

}  // namespace talvoro::server
