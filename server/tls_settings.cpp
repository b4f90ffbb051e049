/*
 * Assembles the server's TLS configuration from the certificate chain, then the key, then the
 * filtered cipher list, returning at the first file that yields nothing, so a caller never gets a
 * half-filled one.
 */
#include "server/tls_settings.h"

#include <QFile>
#include <QSslCipher>
#include <QSslKey>

namespace talvoro::server {

QList<QSslCipher> acceptedCiphers() {
    QList<QSslCipher> accepted;
    // TLS 1.3 suites pass by protocol, as their names carry no key exchange. For TLS 1.2 the name
    // decides: ECDHE-RSA-AES128-GCM-SHA256 stays, while ECDHE-RSA-AES128-SHA256 (no AEAD) and
    // DHE-RSA-AES128-GCM-SHA256 (wrong prefix) drop out.
    for (const QSslCipher& cipher : QSslConfiguration::supportedCiphers()) {
        const QString name = cipher.name();
        const bool aead = name.contains("-GCM-") || name.contains("CHACHA20-POLY1305");
        if (cipher.protocol() == QSsl::TlsV1_3 ||
            (cipher.protocol() == QSsl::TlsV1_2 && name.startsWith("ECDHE-") && aead)) {
            accepted << cipher;
        }
    }
    return accepted;
}

std::optional<QSslConfiguration> loadTls(const QString& certPath, const QString& keyPath,
                                         QString& error) {
    const auto certificates = QSslCertificate::fromPath(certPath);
    if (certificates.isEmpty()) {
        error = "cannot read a certificate from " + certPath;
        return std::nullopt;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        error = "cannot read " + keyPath;
        return std::nullopt;
    }
    const QByteArray pem = keyFile.readAll();
    // QSslKey must be told the algorithm and is null on a mismatch, so an EC key fails here and is
    // read by the second try.
    QSslKey key(pem, QSsl::Rsa);
    if (key.isNull()) {
        key = QSslKey(pem, QSsl::Ec);
    }
    if (key.isNull()) {
        error = "cannot read a private key from " + keyPath;
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(certificates);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates
    tls.setCiphers(acceptedCiphers());
    return tls;
}

}  // namespace talvoro::server
