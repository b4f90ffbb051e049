// Replacement of a connection whose DTLS handshake does not finish over a working path. Lost
// flights are sent again after 1, 2, 4, 8 s and more, so a few of them cost half a minute
// of silence; a new connection starts the handshake afresh, and the peer, offered a new
// session, replaces its own. Each replacement that fares no better waits twice as long.
#include <algorithm>

#include "common/detached_task.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

namespace {

constexpr std::chrono::milliseconds kLongestHandshakeWait{40'000};

}  // namespace

// The handshake can only go on while ICE has a path; a path that breaks is ICE recovery's.
void SignalingService::_watchHandshake(Peer& peer, rtc::IceConnectionState state) {
    using State = rtc::IceConnectionState;
    const bool pathWorks = state == State::Connected || state == State::Completed;
    if (!pathWorks || peer.provenFingerprint) {
        peer.handshakeWatch.stop();
    } else if (!peer.handshakeWatch.isActive()) {
        peer.handshakeWatch.start(peer.handshakeWait);
    }
}

void SignalingService::_onHandshakeOverdue(const PeerId& peerId) {
    Peer* peer = _peer(peerId);
    if (peer == nullptr || peer->provenFingerprint) {
        return;
    }
    log("The DTLS handshake with " + peerId + " is not done " +
        std::to_string(peer->handshakeWait.count()) +
        " ms after ICE connected: replacing the connection");
    peer->handshakeWait = std::min(peer->handshakeWait * 2, kLongestHandshakeWait);
    startDetached(_rebuildPeer(peerId, std::nullopt), [](const std::string& e) { log(e); });
}

}  // namespace talvoro
