// The TLS side of a server that serves wss: its certificate and key, and what it accepts of
// a client's handshake.
#pragma once

#include <QSslConfiguration>
#include <QString>
#include <optional>

namespace talvoro::server {

// The certificate chain (PEM) at `certPath` and the RSA or EC key (PEM) at `keyPath`, with
// the ciphers of `acceptedCiphers`; none, with `error` set, when either cannot be read.
std::optional<QSslConfiguration> loadTls(const QString& certPath, const QString& keyPath,
                                         QString& error);

// TLS 1.2 only with an ephemeral elliptic-curve key exchange and an AEAD cipher (AES-GCM,
// ChaCha20-Poly1305): forward secrecy and no CBC padding oracles. TLS 1.3, whose suites
// all are so, is left as OpenSSL offers it.
QList<QSslCipher> acceptedCiphers();

}  // namespace talvoro::server
