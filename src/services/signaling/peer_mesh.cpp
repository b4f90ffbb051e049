// The full mesh: one peer per remote user, made when it is offered to or offers, and the
// relayed negotiation messages handed to the peer they are from.
#include "common/detached_task.h"
#include "services/signaling/protocol.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

using namespace signaling;

QCoro::Task<rtc::PeerConnectionPtr> SignalingService::_createPeerConnection(PeerId peerId,
                                                                            bool initiator) {
    if (const Peer* existing = _peer(peerId)) {
        rtc::PeerConnectionPtr found = existing->connection();  // co_return moves from it
        co_return found;
    }
    if (_peers.size() >= _settings.maxPeers) {
        throw ProtocolError("no connection for " + peerId + ": the call has " +
                            std::to_string(_settings.maxPeers) + " peers already");
    }
    log("Creating PC for " + peerId + " (Initiator: " + (initiator ? "true" : "false") + ")");
    const LifetimeToken::Guard alive = _lifetime.guard();
    auto& inRoom = _inRoom[peerId];
    if (!inRoom) {
        inRoom = std::make_shared<LifetimeToken>();
    }
    const LifetimeToken::Guard stillThere = inRoom->guard();
    rtc::PeerConnectionPtr connection = co_await _engine.createPeerConnection(_iceConfiguration);
    if (!alive) {
        co_return connection;  // unused: every caller is gone with the service
    }
    if (!stillThere) {
        log(peerId + " left while its connection was made: closing it");
        startDetached(connection->close(), [](const std::string& e) { log(e); });
        co_return rtc::PeerConnectionPtr{};
    }
    if (const Peer* raced = _peer(peerId)) {
        connection->setHandlers({});  // made meanwhile by the peer's own offer
        startDetached(connection->close(), [](const std::string& e) { log(e); });
        rtc::PeerConnectionPtr found = raced->connection();
        co_return found;
    }
    const bool polite = _restartsIceWith(peerId);  // the lower id gives way, and restarts ICE
    auto peer = std::make_shared<Peer>(
        peerId, connection, polite,
        Peer::Context{.send = [this](const std::string& type,
                                     Json fields) { _send(type, std::move(fields)); },
                      .log = [](const std::string& line) { log(line); },
                      .broken =
                          [this, peerId] {
                              startDetached(_rebuildPeer(peerId, std::nullopt),
                                            [](const std::string& e) { log(e); });
                          }},
        _settings.negotiation);
    QObject::connect(&peer->iceRecovery, &QTimer::timeout, this,
                     [this, peerId] { _onIceRecoveryTick(peerId); });
    peer->handshakeWait = _settings.handshakeTimeout;
    QObject::connect(&peer->handshakeWatch, &QTimer::timeout, this,
                     [this, peerId] { _onHandshakeOverdue(peerId); });
    _peers.set(peerId, peer);
    _chat.addPeer(peerId);

    if (_localStream) {
        for (const auto& track : _localStream->tracks()) {
            startDetached(connection->addTrack(track, _localStream),
                          [](const std::string& error) { log("addTrack: " + error); });
        }
    }

    std::weak_ptr<Peer> weakPeer = peer;
    connection->setHandlers({
        .onIceCandidate =
            [this, peerId](const rtc::IceCandidate& candidate) {
                _send("candidate",
                      {{"targetId", peerId}, {"payload", candidatePayload(candidate)}});
            },
        .onTrack = [this, peerId](const rtc::TrackEvent& event) { _onTrack(peerId, event); },
        .onRenegotiationNeeded =
            [weakPeer] {
                if (auto bound = weakPeer.lock()) {
                    bound->offer();
                }
            },
        .onIceConnectionStateChange =
            [this, peerId](rtc::IceConnectionState state) { _onIceConnectionState(peerId, state); },
        .onDataChannel =
            [this, peerId](rtc::DataChannelPtr channel) { _chat.addChannel(peerId, channel); },
        .onDtlsConnected =
            [this, peerId](const std::optional<std::string>& fingerprint) {
                _onDtlsConnected(peerId, fingerprint);
            },
    });

    if (initiator) {
        // The side that makes the first offer makes the one chat channel, so that the offer
        // carries its section; the other side takes it as the peer's. A peer that has none
        // still talks: only the chat with it waits, and then says it did not get through.
        try {
            _chat.addChannel(peerId, connection->createDataChannel("chat"));
        } catch (const std::exception& error) {
            log(std::string("No chat with ") + peerId + ": " + error.what());
        }
        peer->offer();
    }
    co_return connection;
}

// The pointer is borrowed from _peers and may end with the peer's entry. Look it up again after an
// await instead of keeping it.
Peer* SignalingService::_peer(const PeerId& peerId) const {
    const PeerPtr* found = _peers.get(peerId);
    return found != nullptr ? found->get() : nullptr;
}

QCoro::Task<> SignalingService::_handleOffer(Json message) {
    const PeerId peerId = requireText(message, "senderId");
    const LifetimeToken::Guard alive = _lifetime.guard();
    try {
        co_await _createPeerConnection(peerId, false);
        if (!alive) {
            co_return;
        }
        const rtc::SessionDescription offer = descriptionFromPayload(requirePayload(message));
        Peer* peer = _peer(peerId);
        if (peer == nullptr) {
            co_return;  // the peer left meanwhile
        }
        try {
            requireAcceptableOffer(offer.sdp.value_or(""));
        } catch (const ProtocolError& error) {
            peer->refuseOffer(error.what());
            throw;
        }
        // The peer made a new connection (its old one could negotiate no more): so do we.
        if (const std::optional<std::string> session = sessionId(offer.sdp.value_or(""));
            session && peer->remoteSession() && session != peer->remoteSession()) {
            log(peerId + " offers a new session: replacing its connection");
            co_await _rebuildPeer(peerId, offer);
            co_return;
        }
        peer->receiveOffer(offer);
    } catch (const std::exception& error) {
        log(std::string("Handle offer error: ") + error.what());
    }
}

// A connection that can negotiate no more, or one the peer replaced, gives way to a new one
// to the same person: what the person watches, and whether it watches us, carry over.
QCoro::Task<> SignalingService::_rebuildPeer(PeerId peerId,
                                             std::optional<rtc::SessionDescription> offer) {
    Peer* old = _peer(peerId);
    if (old == nullptr) {
        co_return;
    }
    log("Replacing the connection to " + peerId);
    const bool watched = old->watched;
    const std::chrono::milliseconds handshakeWait = old->handshakeWait;
    const bool sentScreen = _sendsScreenTo(*old);
    old->close();
    _peers.remove(peerId);
    _chat.dropChannels(peerId);
    const LifetimeToken::Guard alive = _lifetime.guard();
    co_await _createPeerConnection(peerId, !offer);
    if (!alive) {
        co_return;
    }
    Peer* peer = _peer(peerId);
    if (peer == nullptr) {
        co_return;
    }
    peer->watched = watched;
    peer->handshakeWait = handshakeWait;
    if (offer) {
        peer->receiveOffer(std::move(*offer));
    }
    if (sentScreen && _screenStream) {
        _queueShareChange(peerId, true);
    }
    _reportWatchers();
}

void SignalingService::_handleOfferRefused(const Json& message) {
    requireText(message, "senderId");
    const Json* reason = member(requirePayload(message), "reason");
    log(plainText(member(message, "senderId")) + " refused our offer: " + plainText(reason));
}

void SignalingService::_handleAnswer(const Json& message) {
    const Json* sender = member(message, "senderId");
    Peer* peer =
        sender != nullptr && sender->is_string() ? _peer(sender->get<std::string>()) : nullptr;
    if (peer == nullptr) {
        return;
    }
    try {
        // An answer never makes a peer, since it can only belong to an offer sent from a
        // connection that exists.
        peer->receiveAnswer(descriptionFromPayload(requirePayload(message)));
    } catch (const std::exception& error) {
        log(std::string("Handle answer error: ") + error.what());
    }
}

// A candidate from a sender without a peer is dropped, not kept for a connection made later.
void SignalingService::_handleCandidate(const Json& message) {
    const Json* sender = member(message, "senderId");
    Peer* peer =
        sender != nullptr && sender->is_string() ? _peer(sender->get<std::string>()) : nullptr;
    if (peer != nullptr) {
        peer->receiveCandidate(candidateFromPayload(requirePayload(message)));
    }
}

void SignalingService::_enqueuePeerOperation(const PeerId& peerId, PeerOperation operation) {
    if (Peer* peer = _peer(peerId)) {
        peer->enqueue(std::move(operation));
        return;
    }
    // Without a peer there is nothing to wait for: the operation says why it does nothing.
    startDetached(operation(), [](const std::string& error) { log(error); });
}

void SignalingService::_closePeerConnection(const PeerId& peerId) {
    log("Closing PC for " + peerId);
    _inRoom.erase(peerId);
    if (Peer* peer = _peer(peerId)) {
        peer->close();
    }
    _peers.remove(peerId);
    _chat.removePeer(peerId);
    _reportWatchers();
}

void SignalingService::_refreshIceServers() {
    for (auto& [peerId, peer] : _peers) {
        // Caught for each peer, so that one connection refusing the new servers does not keep them
        // from the others.
        try {
            peer->connection()->setConfiguration(_iceConfiguration);
        } catch (const std::exception& error) {
            log("Keeping the old ICE servers for " + peerId + ": " + error.what());
        }
    }
}

}  // namespace talvoro
