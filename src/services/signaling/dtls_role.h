// Keeping a connection's DTLS role once it is set up. libwebrtc refuses a description that
// would reverse it, and cannot always roll back what it half applied then, so a peer whose
// later answer or offer names the other role is read as naming the role in use.
#pragma once

#include <optional>
#include <string>

namespace talvoro::signaling {

enum class DtlsRole {
    Client,  // "a=setup:active": this side opens the DTLS association
    Server,  // "a=setup:passive"
};

// The role this side took in an exchange, from its answer's first "a=setup"; none when the
// answer names none.
std::optional<DtlsRole> negotiatedDtlsRole(const std::string& answerSdp, bool answeredByUs);

// Makes every "a=setup" of a remote description keep `ours`: in an answer the other role, in
// an offer that claims our role "actpass" (our answer then keeps it). Whether anything changed.
bool keepDtlsRole(std::string& remoteSdp, bool isOffer, DtlsRole ours);

}  // namespace talvoro::signaling
