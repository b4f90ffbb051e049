// The DTLS certificate every connection of this installation presents: made once, kept as
// PEM in a file only its owner may read, so that its fingerprint names this person across runs.
#pragma once

#include <rtc_base/rtc_certificate.h>
#include <rtc_base/ssl_certificate.h>

#include <string>

namespace talvoro::rtc::lw {

// The certificate kept in `path`, made there (0600, its directory 0700) when missing. A file
// that cannot be read as one is renamed aside, never deleted, and a new identity takes its
// place; where none can be written the identity lasts this run. An empty `path`: one for
// this run only.
::rtc::scoped_refptr<::rtc::RTCCertificate> loadOrCreateIdentity(const std::string& path);

// "sha-256 AB:CD:…", as an SDP's a=fingerprint names a certificate.
std::string fingerprintOf(const ::rtc::SSLCertificate& certificate);

}  // namespace talvoro::rtc::lw
