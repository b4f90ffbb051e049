/*
 * Reduces two certificate fingerprints to one code, the same at both ends: each is normalized,
 * then the pair is sorted, hashed and cut to six digits.
 */
#include "services/signaling/verification_code.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace talvoro::signaling {

std::string normalizedFingerprint(const std::string& fingerprint) {
    const QByteArray trimmed = QByteArray::fromStdString(fingerprint).trimmed();
    const qsizetype space = trimmed.indexOf(' ');
    if (space < 0) {
        return trimmed.toUpper().toStdString();
    }
    return (trimmed.left(space).toLower() + ' ' + trimmed.mid(space + 1).trimmed().toUpper())
        .toStdString();
}

std::string verificationCode(const std::string& ownFingerprint,
                             const std::string& peerFingerprint) {
    std::string first = normalizedFingerprint(ownFingerprint);
    std::string second = normalizedFingerprint(peerFingerprint);
    // Each end passes its own fingerprint first; unsorted, the two would hash different text.
    if (second < first) {
        std::swap(first, second);
    }
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromStdString(first + "\n" + second), QCryptographicHash::Sha256);
    std::uint32_t number = 0;
    for (int i = 0; i < 4; ++i) {
        // Where char is signed, a byte of 0x80 or above would otherwise sign-extend over the bytes
        // already shifted in.
        number = (number << 8) | static_cast<std::uint8_t>(digest[i]);
    }
    const unsigned value = number % 1'000'000;
    char text[8];
    // Leading zeros stay: 1234 gives "001 234", seven characters and the terminator.
    std::snprintf(text, sizeof text, "%03u %03u", value / 1000, value % 1000);
    return text;
}

}  // namespace talvoro::signaling
