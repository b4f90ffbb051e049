// A self-signed certificate for a server that has no other, and the fingerprint by which
// its users recognise it: they are told it by the host and compare it at their first
// connection.
#pragma once

#include <QSslCertificate>
#include <QString>

namespace talvoro::server {

// Writes DIR/key.pem (mode 600) and DIR/cert.pem (mode 644, whatever the umask) with the openssl
// program, making DIR and its missing parents first (mode 700); false, with `error` set, when
// DIR cannot be made, either file exists already or openssl fails. The files appear whole or
// not at all.
bool generateCertificate(const QString& directory, QString& error);

// The SHA-256 of the certificate's DER form as upper-case hex pairs joined by colons.
QString certificateFingerprint(const QSslCertificate& certificate);

}  // namespace talvoro::server
