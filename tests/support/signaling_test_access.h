// Test access to the signaling service's private state and steps.
#pragma once

#include "services/signaling/signaling_service.h"

namespace talvoro {

// Forwards static calls to private members of SignalingService, so that a test can run one
// internal step or read state without going through the socket. The steps go straight to the
// service and the queries read its channel, link, timers and peers; nothing is stored here.
// Queries about a peer look it up first, so an id the service does not hold gives null, false or 0
// instead of a null dereference.
class SignalingTestAccess {
public:
    using PeerId = SignalingService::PeerId;

    // The frame is moved into the service's coroutine and the task handed back, so the caller
    // chooses how to wait; ServiceFixture::receive blocks on it. The service is held by reference
    // and must outlive the task.
    static QCoro::Task<> handleMessage(SignalingService& s, WebSocketFrame frame) {
        return s._handleMessage(std::move(frame));
    }
    static QCoro::Task<rtc::PeerConnectionPtr> createPeerConnection(SignalingService& s, PeerId id,
                                                                    bool initiator) {
        return s._createPeerConnection(std::move(id), initiator);
    }
    static void closePeerConnection(SignalingService& s, const PeerId& id) {
        s._closePeerConnection(id);
    }
    static void enqueue(SignalingService& s, const PeerId& id, SignalingService::PeerOperation op) {
        s._enqueuePeerOperation(id, std::move(op));
    }
    static void send(SignalingService& s, const std::string& type, Json fields = Json::object()) {
        s._send(type, std::move(fields));
    }

    static bool hasChannel(const SignalingService& s) { return s._channel != nullptr; }
    static bool isReconnecting(const SignalingService& s) {
        return s._link == SignalingService::Link::Reconnecting;
    }
    static bool reconnectTimerRunning(const SignalingService& s) {
        return s._reconnectTimer != nullptr;
    }
    static bool heartbeatRunning(const SignalingService& s) { return s._heartbeatTimer != nullptr; }
    static bool hasPeer(const SignalingService& s, const PeerId& id) { return s._peer(id); }
    static rtc::PeerConnectionPtr connection(const SignalingService& s, const PeerId& id) {
        const Peer* peer = s._peer(id);
        return peer ? peer->connection() : nullptr;
    }
    static bool isNegotiating(const SignalingService& s, const PeerId& id) {
        const Peer* peer = s._peer(id);
        return peer && peer->isNegotiating();
    }
    // 0 means either an empty queue or no such peer; hasPeer tells the two apart.
    static std::size_t queuedOperations(const SignalingService& s, const PeerId& id) {
        const Peer* peer = s._peer(id);
        return peer ? peer->queuedOperations() : 0;
    }
    // What the watch of the network does when the system tells of a change.
    static void networkChanged(SignalingService& s) { s._onNetworkChange(); }
    static bool recoversIce(const SignalingService& s, const PeerId& id) {
        const Peer* peer = s._peer(id);
        return peer && peer->iceRecovery.isActive();
    }
};

}  // namespace talvoro
