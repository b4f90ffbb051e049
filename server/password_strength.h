// How hard a room's password is to guess, and strong ones made for the operator: guesses
// are slowed per address only, so a room open to many addresses needs a password that
// cannot be guessed at any rate a network allows.
#pragma once

#include <QByteArray>
#include <QString>

namespace talvoro::server {

// Characters a room's password must have at least; the server refuses to start with less.
inline constexpr int kMinPasswordCharacters = 8;
// Below this many, the server starts but warns.
inline constexpr int kStrongPasswordCharacters = 16;

enum class PasswordStrength { TooWeak, Weak, Strong };

[[nodiscard]] PasswordStrength passwordStrength(const QByteArray& utf8);

// 24 random characters of 32 unambiguous ones (120 bits), in groups of four for reading it
// out: "k7qz-m4xw-...".
[[nodiscard]] QString generatePassword();

}  // namespace talvoro::server
