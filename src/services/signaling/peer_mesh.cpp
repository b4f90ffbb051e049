// The full mesh: one peer connection per remote user, offer/answer/candidate negotiation,
// and the per-peer queue that holds track changes until the connection may renegotiate.
#include "services/signaling/protocol.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

using namespace signaling;

QCoro::Task<rtc::PeerConnectionPtr> SignalingService::_createPeerConnection(PeerId peerId,
                                                                            bool initiator) {
    log("Creating PC for " + peerId + " (Initiator: " + (initiator ? "true" : "false") + ")");
    if (const auto* existing = _peerConnections.get(peerId)) {
        rtc::PeerConnectionPtr found = *existing;  // co_return moves from what it is given
        co_return found;
    }
    if (_peerConnections.size() >= _maxPeers) {
        throw ProtocolError("no connection for " + peerId + ": the call has " +
                            std::to_string(_maxPeers) + " peers already");
    }
    rtc::PeerConnectionPtr connection = co_await _engine.createPeerConnection(_iceConfiguration);
    _peerConnections.set(peerId, connection);

    if (_localStream) {
        for (const auto& track : _localStream->tracks()) {
            connection->addTrack(track, _localStream);  // not waited for
        }
    }

    std::weak_ptr<rtc::PeerConnection> weakConnection = connection;
    connection->setHandlers({
        .onIceCandidate =
            [this, peerId](const rtc::IceCandidate& candidate) {
                _onIceCandidate(peerId, candidate);
            },
        .onTrack = [this, peerId](const rtc::TrackEvent& event) { _onTrack(peerId, event); },
        .onRenegotiationNeeded =
            [this, peerId, weakConnection] {
                if (auto bound = weakConnection.lock()) {
                    _onRenegotiationNeeded(peerId, bound);
                }
            },
        .onIceConnectionStateChange =
            [this, peerId](rtc::IceConnectionState state) { _onIceConnectionState(peerId, state); },
    });

    if (initiator) {
        log("Creating initial offer for " + peerId);
        _negotiatingPeers.add(peerId);
        try {
            co_await _sendOffer(peerId, connection);
        } catch (const std::exception& error) {
            log(std::string("Initial offer error: ") + error.what());
            _negotiatingPeers.remove(peerId);
        }
    }
    co_return connection;
}

QCoro::Task<> SignalingService::_sendOffer(PeerId peerId, rtc::PeerConnectionPtr connection,
                                           rtc::OfferOptions options) {
    const rtc::SessionDescription offer = co_await connection->createOffer(options);
    co_await connection->setLocalDescription(offer);
    _send("offer", {{"targetId", peerId}, {"payload", descriptionPayload(offer)}});
}

void SignalingService::_onIceCandidate(const PeerId& peerId, const rtc::IceCandidate& candidate) {
    _send("candidate", {{"targetId", peerId}, {"payload", candidatePayload(candidate)}});
}

QCoro::Task<> SignalingService::_onRenegotiationNeeded(PeerId peerId,
                                                       rtc::PeerConnectionPtr connection) {
    if (_negotiatingPeers.contains(peerId) || !_isStable(*connection)) {
        log("Renegotiation needed but busy/unstable. Pending ops will retry later.");
        co_return;
    }
    log("Renegotiation started for " + peerId);
    _negotiatingPeers.add(peerId);
    try {
        co_await _sendOffer(peerId, connection);
    } catch (const std::exception& error) {
        log(std::string("Renegotiation error: ") + error.what());
        _negotiatingPeers.remove(peerId);
        _processPeerQueue(peerId);
    }
}

QCoro::Task<> SignalingService::_handleOffer(Json message) {
    const PeerId peerId = requireText(message, "senderId");
    _negotiatingPeers.add(peerId);
    try {
        rtc::PeerConnectionPtr connection = co_await _createPeerConnection(peerId, false);
        const auto state = connection->signalingState();
        if (state != rtc::SignalingState::Stable && state != rtc::SignalingState::HaveLocalOffer) {
            log("Handling offer in non-stable state: " + (state ? rtc::toString(*state) : "null"));
        }
        const rtc::SessionDescription offer = descriptionFromPayload(requirePayload(message));
        requireAcceptableOffer(offer.sdp.value_or(""));
        co_await connection->setRemoteDescription(offer);
        const rtc::SessionDescription answer = co_await connection->createAnswer();
        co_await connection->setLocalDescription(answer);
        log("Sending answer to " + peerId);
        _send("answer", {{"targetId", peerId}, {"payload", descriptionPayload(answer)}});
        _negotiatingPeers.remove(peerId);
        _processPeerQueue(peerId);
    } catch (const std::exception& error) {
        log(std::string("Handle offer error: ") + error.what());
        _negotiatingPeers.remove(peerId);
    }
}

// The connection of a relayed message's sender, if any: a sender id that is no text
// names no connection either.
static std::optional<std::pair<std::string, rtc::PeerConnectionPtr>> senderConnection(
    const Json& message, const OrderedMap<std::string, rtc::PeerConnectionPtr>& connections) {
    const Json* sender = member(message, "senderId");
    if (sender == nullptr || !sender->is_string()) {
        return std::nullopt;
    }
    const auto* found = connections.get(sender->get<std::string>());
    return found ? std::optional(std::pair(sender->get<std::string>(), *found)) : std::nullopt;
}

QCoro::Task<> SignalingService::_handleAnswer(Json message) {
    const auto sender = senderConnection(message, _peerConnections);
    if (!sender) {
        co_return;
    }
    const auto& [peerId, connection] = *sender;
    try {
        co_await connection->setRemoteDescription(descriptionFromPayload(requirePayload(message)));
        log("Negotiation complete (Answer received)");
        _negotiatingPeers.remove(peerId);
        _processPeerQueue(peerId);
    } catch (const std::exception& error) {
        log(std::string("Handle answer error: ") + error.what());
        _negotiatingPeers.remove(peerId);
    }
}

QCoro::Task<> SignalingService::_handleCandidate(Json message) {
    const auto sender = senderConnection(message, _peerConnections);
    if (!sender) {
        co_return;  // dropped, not kept for a connection made later
    }
    const rtc::PeerConnectionPtr connection = sender->second;
    co_await connection->addIceCandidate(candidateFromPayload(requirePayload(message)));
}

void SignalingService::_enqueuePeerOperation(const PeerId& peerId, PeerOperation operation) {
    _pendingOperations[peerId].push_back(std::move(operation));
    _processPeerQueue(peerId);
}

QCoro::Task<> SignalingService::_processPeerQueue(PeerId peerId) {
    auto* operations = _pendingOperations.get(peerId);
    if (operations == nullptr || operations->empty()) {
        co_return;
    }
    if (_negotiatingPeers.contains(peerId)) {
        co_return;
    }
    if (const auto* connection = _peerConnections.get(peerId);
        connection != nullptr && !_isStable(**connection)) {
        co_return;
    }
    PeerOperation operation = std::move(operations->front());
    operations->pop_front();
    log("Executing queued operation for " + peerId);
    co_await operation();
}

void SignalingService::_closePeerConnection(const PeerId& peerId) {
    log("Closing PC for " + peerId);
    if (const auto* connection = _peerConnections.get(peerId)) {
        (*connection)->close();  // not waited for
    }
    _peerConnections.remove(peerId);
    _negotiatingPeers.remove(peerId);
    _pendingOperations.remove(peerId);
    _stopIceRecovery(peerId);
    _queuedIceRestarts.remove(peerId);
    _forgetPeer(peerId);
}

bool SignalingService::_isStable(const rtc::PeerConnection& connection) {
    return connection.signalingState() == rtc::SignalingState::Stable;
}

}  // namespace talvoro
