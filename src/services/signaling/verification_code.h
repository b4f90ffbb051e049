// The short code two people read to each other to know that no one sits between them: made
// from both ends' DTLS certificate fingerprints, so that a party in the middle, which must
// present its own certificate to each, leaves them with different codes.
#pragma once

#include <string>

namespace talvoro::signaling {

// "sha-256 ab:cd" and "SHA-256 AB:CD" name the same certificate: the algorithm in lower
// case, the digest in upper case, surrounding space dropped.
std::string normalizedFingerprint(const std::string& fingerprint);

// Six decimal digits shown as "123 456": the first four bytes of SHA-256 over the two
// normalized fingerprints, the lesser first and a line feed between, read as a big-endian
// number, modulo 1 000 000. Either end computes the same from its own and the other's.
std::string verificationCode(const std::string& ownFingerprint, const std::string& peerFingerprint);

}  // namespace talvoro::signaling
