/*
 * Finds which DTLS role an SDP answer settled, and rewrites the peer's later descriptions so that
 * they do not reverse it. Both functions walk the "a=setup" lines with forEachSetup, which passes
 * on the offset of each line, and read the value with setupValue.
 */
#include "services/signaling/dtls_role.h"

#include <string_view>

namespace talvoro::signaling {

namespace {

constexpr std::string_view kSetup = "a=setup:";

// The value of the "a=setup" line that starts at `at`, up to the end of its line.
std::string_view setupValue(const std::string& sdp, std::size_t at) {
    const std::size_t begin = at + kSetup.size();
    const std::size_t end = sdp.find_first_of("\r\n", begin);
    // On a last line without a line end the length is npos, which takes the rest of the text.
    return std::string_view(sdp).substr(begin, end == std::string::npos ? end : end - begin);
}

// Where each "a=setup" line's value is, found at line starts only.
template <typename Visit>
void forEachSetup(const std::string& sdp, Visit visit) {
    for (std::size_t at = sdp.find(kSetup); at != std::string::npos;
         at = sdp.find(kSetup, at + 1)) {
        // Skips the same letters in the middle of another line.
        if (at == 0 || sdp[at - 1] == '\n') {
            visit(at);
        }
    }
}

}  // namespace

std::optional<DtlsRole> negotiatedDtlsRole(const std::string& answerSdp, bool answeredByUs) {
    std::optional<DtlsRole> answerer;
    forEachSetup(answerSdp, [&](std::size_t at) {
        // The first "active" or "passive" decides; other values are passed over.
        if (answerer) {
            return;
        }
        const std::string_view value = setupValue(answerSdp, at);
        if (value == "active") {
            answerer = DtlsRole::Client;
        } else if (value == "passive") {
            answerer = DtlsRole::Server;
        }
    });
    if (!answerer || answeredByUs) {
        return answerer;
    }
    // The peer answered, so our role is the opposite of its own: its "active" makes it the client
    // and us the server.
    return *answerer == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client;
}

bool keepDtlsRole(std::string& remoteSdp, bool isOffer, DtlsRole ours) {
    const std::string_view theirs = ours == DtlsRole::Client ? "passive" : "active";
    const std::string_view reversing = ours == DtlsRole::Client ? "active" : "passive";
    // With us as client, "active" becomes "actpass" in an offer and "passive" in an answer.
    const std::string_view kept = isOffer ? std::string_view("actpass") : theirs;
    std::string result;
    std::size_t copied = 0;
    forEachSetup(remoteSdp, [&](std::size_t at) {
        const std::string_view value = setupValue(remoteSdp, at);
        // An answer must name a role; an offer's "actpass" leaves it to us already.
        if (value == reversing || (!isOffer && value != theirs)) {
            const std::size_t begin = at + kSetup.size();
            result.append(remoteSdp, copied, begin - copied);
            result.append(kept);
            // Skips the old value only; its line end is copied with the text that follows.
            copied = begin + value.size();
        }
    });
    // A replaced value lies behind its prefix, so zero means that nothing was replaced, and the
    // caller's text stays untouched.
    if (copied == 0) {
        return false;
    }
    result.append(remoteSdp, copied, std::string::npos);
    remoteSdp = std::move(result);
    return true;
}

}  // namespace talvoro::signaling
