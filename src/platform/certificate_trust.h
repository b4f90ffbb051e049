// Trust in a server certificate that no authority the system knows has signed (trust on
// first use): the certificate is named by its SHA-256 fingerprint, the user pins one per
// address, and a different one for a pinned address is refused, never taken silently.
#pragma once

#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <optional>

namespace talvoro {

// The SHA-256 of the certificate's DER form as uppercase hex pairs joined by colons
// ("AB:CD:..."), as `openssl x509 -fingerprint -sha256` prints it.
QString certificateFingerprint(const QSslCertificate& certificate);

// A fingerprint as somebody may copy it (either case, with or without the colons, spaces
// around it) in the form above; none unless it is 32 bytes of hex.
std::optional<QString> normalizedFingerprint(const QString& text);

// The address a certificate is pinned for: host and port ("example.org:443",
// "[fd00::1]:8443"), the port that the scheme implies when the URL names none.
QString certificateAddress(const QUrl& url);

enum class TrustDecision {
    Accept,  // the certificate pinned for the address
    Ask,     // none pinned yet: the user decides
    Refuse,  // another than the pinned one: somebody may be in between
};

// What becomes of a certificate the authorities do not vouch for, given the one pinned for
// its address (none when the address has none).
TrustDecision decideTrust(const std::optional<QString>& pinned, const QString& presented);

// The certificate a connection takes besides those an authority signed.
struct CertificatePin {
    QString fingerprint;  // as certificateFingerprint gives it
    // This one only, whoever signed the one presented: a pin given on the command line.
    bool exclusive = false;
};

// A certificate that the connection did not take.
struct UntrustedCertificate {
    QString address;                // as certificateAddress gives it
    QString fingerprint;            // of the certificate presented
    std::optional<QString> pinned;  // the one trusted for the address, when there is one
    QString problem;                // what the system found wrong with it, for the log
    [[nodiscard]] bool changed() const { return pinned.has_value(); }
};

}  // namespace talvoro
