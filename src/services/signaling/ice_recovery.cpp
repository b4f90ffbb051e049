// Recovery of a broken path by ICE restart. A peer connection whose ICE state stays
// "disconnected" for a while, or turns "failed", gets an offer with new ICE credentials
// once no other negotiation is open, again after a growing delay until a path works; of two
// peers only the one with the lower id restarts then, so that two restarts never cross.
// A change of this machine's addresses restarts every connection at once, as the system
// tells of it or at the reconnect that finds it, without waiting for the old path to time
// out: only this side knows of it. The old path carries on until a new one works. A
// connection to the server that was made from an address that went is made again at once,
// so that the restarts' offers reach the peers.
#include <algorithm>

#include "services/signaling/signaling_service.h"

namespace talvoro {

namespace {

// Restarts back off up to this: a peer that is gone for good costs a gathering now and then,
// and a path slow to come up is given time to.
constexpr std::chrono::milliseconds kLongestIceRecoveryDelay{30'000};

}  // namespace

void SignalingService::_onIceConnectionState(const PeerId& peerId, rtc::IceConnectionState state) {
    using State = rtc::IceConnectionState;
    log("ICE connection with " + peerId + ": " + rtc::toString(state));
    Peer* peer = _peer(peerId);
    if (peer == nullptr) {
        return;
    }
    _watchHandshake(*peer, state);
    switch (state) {
        case State::Connected:
        case State::Completed:
        case State::Closed:
            _stopIceRecovery(*peer);
            return;
        case State::Disconnected:
        case State::Failed:
            if (!_restartsIceWith(peerId)) {
                return;
            }
            // A disconnected path often comes back by itself within moments.
            if (!peer->iceRecovery.isActive()) {
                peer->iceRecovery.start(_settings.iceRecoveryDelay);
            }
            if (state == State::Failed) {
                _restartIce(*peer, IceRestart::WhileBroken);  // it finds no path by itself
            }
            return;
        case State::New:
        case State::Checking:
            return;  // a restart under way: the timer runs on until a path works
    }
}

void SignalingService::_onIceRecoveryTick(const PeerId& peerId) {
    Peer* peer = _peer(peerId);
    if (peer == nullptr) {
        return;
    }
    peer->iceRecovery.setInterval(std::min<std::chrono::milliseconds>(
        peer->iceRecovery.intervalAsDuration() * 2, kLongestIceRecoveryDelay));
    _restartIce(*peer, IceRestart::WhileBroken);
}

void SignalingService::_stopIceRecovery(Peer& peer) {
    peer.iceRecovery.stop();
    peer.cancelIceRestart();
}

bool SignalingService::_restartsIceWith(const PeerId& peerId) const {
    return _myId && *_myId < peerId;
}

// An offer made now would be lost: the next tick, or the next login, restarts then. A
// restart whose offer goes unanswered is made again by the peer itself.
void SignalingService::_restartIce(Peer& peer, IceRestart when) {
    if (_channel && _link != Link::Reconnecting) {
        peer.restartIce(when);
    }
}

bool SignalingService::_takeAddresses() {
    if (!_settings.localAddresses) {
        return false;
    }
    std::vector<std::string> addresses = _settings.localAddresses();
    if (addresses == _addresses) {
        return false;
    }
    _addresses = std::move(addresses);
    return true;
}

void SignalingService::_restartIceIfAddressesChanged(bool reconnected) {
    const bool changed = _takeAddresses();
    const bool owed = std::exchange(_restartOwed, false);
    if (!reconnected || !(changed || owed)) {
        return;
    }
    if (changed) {
        log("This machine's addresses changed");
        _engine.networksChanged();
    }
    _restartIceWithEveryPeer();
}

void SignalingService::_onNetworkChange() {
    const std::vector<std::string> before = _addresses;
    if (!_takeAddresses()) {
        return;
    }
    log("This machine's addresses changed");
    _engine.networksChanged();  // before the restarts gather
    _reconnectIfAddressGone(before);
    _restartIceWithEveryPeer();  // or at the login that follows
}

// A connection to the server from an address this machine no longer has is dead, whatever
// its socket says: it would take minutes to time out, and the restarts' offers would go
// nowhere meanwhile. It is dropped without a closing handshake (which the server would take
// for leaving), and the next login, made at once, resumes this id.
void SignalingService::_reconnectIfAddressGone(const std::vector<std::string>& before) {
    if (!_channel) {
        return;
    }
    const std::string local = _channel->localAddress().toString().toStdString();
    const auto has = [&local](const std::vector<std::string>& addresses) {
        return std::find(addresses.begin(), addresses.end(), local) != addresses.end();
    };
    if (!has(before) || has(_addresses)) {
        return;
    }
    log("The connection to the server was made from an address this machine no longer has: "
        "reconnecting");
    QObject::disconnect(_channel.get(), nullptr, this, nullptr);  // its end is no news now
    _channel.reset();
    _cancel(_heartbeatTimer);
    _link = Link::Reconnecting;
    _attemptReconnect();  // again every 2 s while this first attempt fails
    _connectSocket();
}

void SignalingService::_restartIceWithEveryPeer() {
    _restartOwed = !_channel || _link == Link::Reconnecting;
    for (auto& [peerId, peer] : _peers) {
        _restartIce(*peer, IceRestart::Now);
    }
}

}  // namespace talvoro
