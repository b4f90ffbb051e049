/*
 * Brings fingerprints and addresses into one fixed text form each, so that a pin can be looked up
 * and compared as a plain string.
 */
#include "platform/certificate_trust.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace talvoro {

QString certificateFingerprint(const QSslCertificate& certificate) {
    const QByteArray digest =
        QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

std::optional<QString> normalizedFingerprint(const QString& text) {
    static const QRegularExpression pairs("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$");
    static const QRegularExpression bare("^[0-9A-Fa-f]{64}$");
    const QString trimmed = text.trimmed();
    if (!pairs.match(trimmed).hasMatch() && !bare.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    // fromHex skips the colons, so both accepted spellings yield the same 32 bytes and thus the
    // same text.
    const QByteArray bytes = QByteArray::fromHex(trimmed.toLatin1());
    return QString::fromLatin1(bytes.toHex(':').toUpper());
}

QString certificateAddress(const QUrl& url) {
    const int defaultPort =
        url.scheme() == QLatin1String("wss") || url.scheme() == QLatin1String("https") ? 443 : 80;
    const QString host = url.host(QUrl::FullyEncoded);  // folded to lower case by QUrl
    // An IPv6 host has colons of its own; the brackets keep them apart from the port's.
    const QString shown = host.contains(':') ? '[' + host + ']' : host;
    return shown + ':' + QString::number(url.port(defaultPort));
}

// The comparison is exact, so both fingerprints must already be in the uppercase colon form, or a
// matching certificate is refused.
TrustDecision decideTrust(const std::optional<QString>& pinned, const QString& presented) {
    if (!pinned) {
        return TrustDecision::Ask;
    }
    return *pinned == presented ? TrustDecision::Accept : TrustDecision::Refuse;
}

}  // namespace talvoro
