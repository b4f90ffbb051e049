// Recovery of a broken path by ICE restart. A peer connection whose ICE state stays
// "disconnected" for a while, or turns "failed", gets an offer with new ICE credentials
// through its queue, again after a growing delay until a path works; so does every
// connection right after a reconnect that finds this machine's addresses changed. Of two
// peers only the one with the lower id restarts, so that two restarts never cross.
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
    switch (state) {
        case State::Connected:
        case State::Completed:
        case State::Closed:
            _stopIceRecovery(peerId);
            return;
        case State::Disconnected:
        case State::Failed:
            if (!_restartsIceWith(peerId)) {
                return;
            }
            // A disconnected path often comes back by itself within moments.
            if (!_iceRecoveryTimers.contains(peerId)) {
                _iceRecoveryTimers.set(
                    peerId, _startPeriodicTimer(_iceRecoveryDelay,
                                                [this, peerId] { _onIceRecoveryTick(peerId); }));
            }
            if (state == State::Failed) {
                _restartIce(
                    peerId,
                    IceRestart::WhileBroken);  // a failed connection finds no path by itself
            }
            return;
        case State::New:
        case State::Checking:
            return;  // a restart under way: the timer runs on until a path works
    }
}

void SignalingService::_onIceRecoveryTick(const PeerId& peerId) {
    if (TimerPtr* timer = _iceRecoveryTimers.get(peerId)) {
        (*timer)->setInterval(std::min<std::chrono::milliseconds>(
            (*timer)->intervalAsDuration() * 2, kLongestIceRecoveryDelay));
    }
    _restartIce(peerId, IceRestart::WhileBroken);
}

void SignalingService::_stopIceRecovery(const PeerId& peerId) {
    if (TimerPtr* timer = _iceRecoveryTimers.get(peerId)) {
        _cancel(*timer);
        _iceRecoveryTimers.remove(peerId);
    }
    _iceRestartsOffered.remove(peerId);
}

bool SignalingService::_restartsIceWith(const PeerId& peerId) const {
    return _myId && *_myId < peerId;
}

void SignalingService::_restartIce(const PeerId& peerId, IceRestart when) {
    if (!_channel || _isReconnecting) {
        return;  // an offer now would be lost; the next tick or the next login restarts
    }
    const auto* found = _peerConnections.get(peerId);
    if (found == nullptr) {
        return;
    }
    if (_iceRestartsOffered.contains(peerId) &&
        (*found)->signalingState() == rtc::SignalingState::HaveLocalOffer) {
        // Our restart offer went unanswered (lost with the old link, or ignored): this side
        // holds the negotiation already, and a new offer replaces the old one.
        _offerIceRestart(peerId, *found,
                         "Restarting ICE again with " + peerId + ": no answer came");
        return;
    }
    if (_queuedIceRestarts.contains(peerId)) {
        return;  // one restart waiting in the queue serves
    }
    _queuedIceRestarts.add(peerId);
    _enqueuePeerOperation(peerId, [this, peerId, when] { return _startIceRestart(peerId, when); });
}

QCoro::Task<> SignalingService::_startIceRestart(PeerId peerId, IceRestart when) {
    _queuedIceRestarts.remove(peerId);
    const auto* found = _peerConnections.get(peerId);
    if (found == nullptr) {
        co_return;  // the peer left meanwhile
    }
    if (when == IceRestart::WhileBroken && !_iceRecoveryTimers.contains(peerId)) {
        _processPeerQueue(peerId);  // the path came back while this waited: on to the next
        co_return;
    }
    _negotiatingPeers.add(peerId);
    co_await _offerIceRestart(peerId, *found, "Restarting ICE with " + peerId);
}

QCoro::Task<> SignalingService::_offerIceRestart(PeerId peerId, rtc::PeerConnectionPtr connection,
                                                 std::string logLine) {
    log(logLine);
    _iceRestartsOffered.add(peerId);
    try {
        co_await _sendOffer(peerId, connection, rtc::OfferOptions{.iceRestart = true});
    } catch (const std::exception& error) {
        log(std::string("ICE restart error: ") + error.what());
        _iceRestartsOffered.remove(peerId);
        _negotiatingPeers.remove(peerId);
        _processPeerQueue(peerId);
    }
}

void SignalingService::_restartIceIfAddressesChanged(bool reconnected) {
    if (!_localAddresses) {
        return;
    }
    std::vector<std::string> addresses = _localAddresses();
    const bool changed = addresses != _addressesAtLogin;
    _addressesAtLogin = std::move(addresses);
    if (!reconnected || !changed) {
        return;
    }
    log("This machine's addresses changed");
    for (const PeerId& peerId : _peerConnections.keys()) {
        if (_restartsIceWith(peerId)) {
            _restartIce(peerId, IceRestart::Now);
        }
    }
}

}  // namespace talvoro
