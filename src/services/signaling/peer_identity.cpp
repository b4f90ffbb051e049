// What each connection's DTLS handshake proved of the peer, handed on with the code that
// both ends compare aloud.
#include "services/signaling/signaling_service.h"
#include "services/signaling/verification_code.h"

namespace talvoro {

void SignalingService::_onDtlsConnected(const PeerId& peerId,
                                        const std::optional<std::string>& fingerprint) {
    Peer* peer = _peer(peerId);
    if (peer != nullptr) {
        peer->handshakeWatch.stop();
        peer->handshakeWait = _settings.handshakeTimeout;  // a later replacement waits as the first
    }
    if (peer == nullptr || (peer->provenFingerprint && *peer->provenFingerprint == fingerprint)) {
        return;  // a path that came back proves what was proven
    }
    peer->provenFingerprint = fingerprint;
    if (!fingerprint) {
        log("The certificate of " + peerId + " cannot be read: no code to compare");
    }
    if (!onPeerIdentity) {
        return;
    }
    if (!fingerprint) {
        onPeerIdentity(peerId, std::nullopt);
        return;
    }
    const std::string own = _engine.localFingerprint();
    onPeerIdentity(peerId, PeerIdentity{signaling::normalizedFingerprint(*fingerprint),
                                        signaling::verificationCode(own, *fingerprint)});
}

}  // namespace talvoro
