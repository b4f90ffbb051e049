// Screen sharing on the service side: one capture, advertised to everybody, whose video
// goes only to the peers that asked for it.
#include "platform/debug_print.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

namespace {

bool sendsVideo(const rtc::RtpSender& sender) {
    const auto track = sender.track();
    return track && track->kind() == "video";
}

}  // namespace

QCoro::Task<std::vector<rtc::DesktopSource>> SignalingService::getDesktopSources() {
    std::vector kinds{rtc::DesktopSource::Kind::Screen, rtc::DesktopSource::Kind::Window};
    try {
        co_return co_await _engine.getDesktopSources(std::move(kinds));
    } catch (const std::exception& error) {
        log(std::string("Error getting sources: ") + error.what());
    }
    co_return std::vector<rtc::DesktopSource>{};
}

QCoro::Task<> SignalingService::startScreenShare(std::string sourceId, ScreenConfig config) {
    log("Starting screen share");
    try {
        const Json constraints{{"audio", false},
                               {"video",
                                {{"deviceId", {{"exact", sourceId}}},
                                 {"width", config.width},
                                 {"height", config.height},
                                 {"frameRate", config.frameRate}}}};
        rtc::MediaStreamPtr stream = co_await _engine.getDisplayMedia(constraints);
        // A capture replaced by a new one would otherwise keep running unseen.
        if (_screenStream) {
            for (const auto& track : _screenStream->tracks()) {
                track->stop();
            }
        }
        _screenStream = stream;
        _send("share-advertise", {{"isSharing", true}});
    } catch (const std::exception& error) {
        log(std::string("Error starting screen share: ") + error.what());
    }
}

void SignalingService::stopScreenShare() {
    log("Stopping screen share");
    if (!_screenStream) {
        return;
    }
    for (const auto& track : _screenStream->tracks()) {
        track->stop();
    }
    _screenStream.reset();
    _send("share-advertise", {{"isSharing", false}});
}

void SignalingService::requestShare(const PeerId& peerId) {
    log("Requesting share from " + peerId);
    _watchedPeers.add(peerId);
    _send("request-share", {{"targetId", peerId}});
}

void SignalingService::stopWatching(const PeerId& peerId) {
    log("Stopping watch for " + peerId);
    _watchedPeers.remove(peerId);
    _send("stop-watching", {{"targetId", peerId}});
}

// A peer's requests to watch and to stop wait as one pending change, and the latest request
// wins: a flood of them costs one renegotiation, not one each.
void SignalingService::_queueShareChange(const PeerId& peerId, bool share) {
    const bool alreadyQueued = _pendingShareChanges.contains(peerId);
    _pendingShareChanges.set(peerId, share);
    if (!alreadyQueued) {
        _enqueuePeerOperation(peerId, [this, peerId] { return _applyShareChange(peerId); });
    }
}

QCoro::Task<> SignalingService::_applyShareChange(PeerId peerId) {
    const bool* wanted = _pendingShareChanges.get(peerId);
    if (wanted == nullptr) {
        co_return;  // the peer left meanwhile
    }
    const bool share = *wanted;
    _pendingShareChanges.remove(peerId);
    if (share) {
        co_await _shareScreenWith(peerId);
    } else {
        co_await _stopSharingWith(peerId);
    }
}

QCoro::Task<> SignalingService::_shareScreenWith(PeerId peerId) {
    const auto* found = _peerConnections.get(peerId);
    if (found == nullptr || !_screenStream) {
        log("Cannot share: PC or ScreenStream missing");
        co_return;
    }
    const rtc::PeerConnectionPtr connection = *found;
    // Written straight to the debug output, so the prefix appears once.
    // Replace rather than add, so a repeated request never sends two copies.
    const std::vector<rtc::RtpSenderPtr> senders = co_await connection->getSenders();
    for (const auto& sender : senders) {
        if (sendsVideo(*sender)) {
            debugPrint(QStringLiteral("[Signaling] Removing old video track for refresh"));
            co_await connection->removeTrack(sender);
        }
    }
    log("Adding fresh screen track");
    const rtc::MediaStreamPtr stream = _screenStream;  // the share may have stopped meanwhile
    if (!stream) {
        co_return;
    }
    for (const auto& track : stream->tracks()) {
        co_await connection->addTrack(track, stream);
    }
}

QCoro::Task<> SignalingService::_stopSharingWith(PeerId peerId) {
    const auto* found = _peerConnections.get(peerId);
    if (found == nullptr) {
        co_return;
    }
    const rtc::PeerConnectionPtr connection = *found;
    const std::vector<rtc::RtpSenderPtr> senders = co_await connection->getSenders();
    for (const auto& sender : senders) {
        if (sendsVideo(*sender)) {
            debugPrint(QStringLiteral("[Signaling] Removing video track for stop-watching"));
            co_await connection->removeTrack(sender);
        }
    }
}

}  // namespace talvoro
