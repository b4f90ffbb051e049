/*
 * Rates a password by its length alone and makes random ones.
 */
#include "server/password_strength.h"

#include <QList>
#include <QRandomGenerator>

namespace talvoro::server {

PasswordStrength passwordStrength(const QByteArray& utf8) {
    // Counts code points, not bytes: eight "ü" are 16 bytes but 8 characters.
    const auto characters = QString::fromUtf8(utf8).toUcs4().size();
    if (characters < kMinPasswordCharacters) {
        return PasswordStrength::TooWeak;
    }
    return characters < kStrongPasswordCharacters ? PasswordStrength::Weak
                                                  : PasswordStrength::Strong;
}

QString generatePassword() {
    // No 0/o, 1/l: read out over a call, it must come across.
    static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
    QString password;
    for (int i = 0; i < 24; ++i) {
        if (i > 0 && i % 4 == 0) {
            password += '-';
        }
        // Drawn from the system's secure generator; 32 is the alphabet's length without its
        // closing null.
        password += kAlphabet[QRandomGenerator::system()->bounded(32)];
    }
    return password;
}

}  // namespace talvoro::server
