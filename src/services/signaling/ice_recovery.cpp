// Recovery of a broken path by ICE restart. A peer connection whose ICE state stays
// "disconnected" for a while, or turns "failed", gets an offer with new ICE credentials
// through its queue, again after every delay until a path works; so does every connection
// right after a reconnect that finds this machine's addresses changed. Of two peers only
// the one with the lower id restarts, so that their offers never cross.
#include "services/signaling/signaling_service.h"

namespace talvoro {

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
            if (state == State::Failed) {
                _restartIce(peerId);  // a failed connection finds no path by itself
            }
            // A disconnected path often comes back by itself within moments.
            if (!_iceRecoveryTimers.contains(peerId)) {
                _iceRecoveryTimers.set(peerId, _startPeriodicTimer(_iceRecoveryDelay, [this, peerId] {
                                           _restartIce(peerId);
                                       }));
            }
            return;
        case State::New:
        case State::Checking:
            return;  // a restart under way: the timer runs on until a path works
    }
}

void SignalingService::_stopIceRecovery(const PeerId& peerId) {
    if (TimerPtr* timer = _iceRecoveryTimers.get(peerId)) {
        _cancel(*timer);
        _iceRecoveryTimers.remove(peerId);
    }
}

bool SignalingService::_restartsIceWith(const PeerId& peerId) const { return _myId && *_myId < peerId; }

void SignalingService::_restartIce(const PeerId& peerId) {
    if (!_channel || _isReconnecting) {
        return;  // an offer now would be lost; the next tick or the next login restarts
    }
    if (!_peerConnections.contains(peerId) || _queuedIceRestarts.contains(peerId)) {
        return;  // one restart waiting in the queue serves
    }
    _queuedIceRestarts.add(peerId);
    _enqueuePeerOperation(peerId, [this, peerId] { return _sendIceRestartOffer(peerId); });
}

QCoro::Task<> SignalingService::_sendIceRestartOffer(PeerId peerId) {
    _queuedIceRestarts.remove(peerId);
    const auto* found = _peerConnections.get(peerId);
    if (found == nullptr) {
        co_return;  // the peer left meanwhile
    }
    const rtc::PeerConnectionPtr connection = *found;
    log("Restarting ICE with " + peerId);
    _negotiatingPeers.add(peerId);
    try {
        co_await _sendOffer(peerId, connection, rtc::OfferOptions{.iceRestart = true});
    } catch (const std::exception& error) {
        log(std::string("ICE restart error: ") + error.what());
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
            _restartIce(peerId);
        }
    }
}

}  // namespace talvoro
