// The certificate of a server that others reach and that was given none: made on its first
// start in its state directory and taken again at every later start, so that the
// fingerprint its users trust on first use stays the same.
#pragma once

#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>
#include <optional>

namespace talvoro::server {

// DIR/cert.pem and DIR/key.pem, made first (DIR too) when neither is there; `made` says
// whether they were. None, with `error` set, when they cannot be made or read, or when only
// one of them is there.
std::optional<QSslConfiguration> hostCertificate(const QString& directory, bool& made,
                                                 QString& error);

// True for loopback addresses, IPv4 ones written as IPv6 included: a peer on this machine.
[[nodiscard]] bool isThisMachine(const QHostAddress& address);

// The addresses at which others reach a server listening on `address` and `port`, as they
// type them: every address of this machine's interfaces but loopback and link-local ones
// when it listens on all of them.
[[nodiscard]] QStringList addressesForOthers(const QHostAddress& address, quint16 port);

}  // namespace talvoro::server
