// Screen sharing on the service side: one capture, advertised to everybody, whose video
// goes only to the peers that asked for it.
#include "services/signaling/signaling_service.h"

namespace talvoro {

namespace {

// The one section a connection's screens go on, either way; none before the first.
rtc::RtpTransceiverPtr videoSection(const rtc::PeerConnection& connection) {
    for (auto& transceiver : connection.transceivers()) {
        if (transceiver->kind() == "video") {
            return transceiver;
        }
    }
    return nullptr;
}

// Whether the section takes what the peer sends on it: not where video came beside its
// voice, which was refused.
bool receivesOn(const rtc::RtpTransceiver& section) {
    const rtc::Direction direction = section.askedDirection();
    return direction != rtc::Direction::SendOnly && direction != rtc::Direction::Inactive;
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

QCoro::Task<> SignalingService::startScreenShare(std::string sourceId, ScreenConfig config,
                                                 std::optional<std::int64_t> maxBitrateKbps) {
    log("Starting screen share");
    const LifetimeToken::Guard alive = _lifetime.guard();
    _captureUnderWay.emplace();
    const LifetimeToken::Guard asked = _captureUnderWay->guard();
    const Json constraints{{"audio", false},
                           {"video",
                            {{"deviceId", {{"exact", sourceId}}},
                             {"width", config.width},
                             {"height", config.height},
                             {"frameRate", config.frameRate}}}};
    rtc::MediaStreamPtr stream;
    try {
        stream = co_await _engine.getDisplayMedia(constraints);
    } catch (const rtc::CaptureCancelled&) {
        log("Screen share cancelled in the desktop's chooser");
        if (alive && asked) {
            throw;  // the caller shows it as the person's choice
        }
    } catch (const std::exception& error) {
        log(std::string("Error starting screen share: ") + error.what());
        if (alive && asked) {
            throw;  // the caller tells the person: nothing is shared
        }
    }
    if (!alive || !asked) {
        // Granted or refused after the call was over, or overtaken: no news to anybody.
        for (const auto& track : stream ? stream->tracks() : std::vector<rtc::MediaTrackPtr>{}) {
            track->stop();
        }
        co_return;
    }
    _captureUnderWay.reset();
    // A capture replaced by a new one would otherwise keep running unseen; those who
    // watch the old one get the new one on the same section.
    const bool wasSharing = isScreenSharing();
    if (wasSharing) {
        for (const auto& track : _screenStream->tracks()) {
            track->stop();
        }
    }
    _screenStream = stream;
    _followCaptureEnd(stream);
    _screenMaxBitrate = maxBitrateKbps && *maxBitrateKbps > 0
                            ? std::optional(*maxBitrateKbps * 1000)
                            : std::nullopt;
    _resendScreen(true);
    _send("share-advertise", {{"isSharing", true}});
    if (!wasSharing && onScreenSharingChanged) {
        onScreenSharingChanged(true);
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
    _resendScreen(false);
    _send("share-advertise", {{"isSharing", false}});
    _reportWatchers();
    if (onScreenSharingChanged) {
        onScreenSharingChanged(false);
    }
}

// The person stops nothing here, the desktop or the source did: the share ends all the same,
// or the share button would stay on and watchers would keep a frozen picture.
void SignalingService::_followCaptureEnd(const rtc::MediaStreamPtr& stream) {
    const LifetimeToken::Guard alive = _lifetime.guard();
    const std::weak_ptr<rtc::MediaStream> ended = stream;
    for (const auto& track : stream->videoTracks()) {
        track->setOnEnded([this, alive, ended] {
            // A capture replaced or stopped meanwhile ends nothing that is shared now.
            if (!alive || ended.expired() || ended.lock() != _screenStream) {
                return;
            }
            log("Screen capture ended by itself");
            stopScreenShare();
            if (onScreenShareEnded) {
                onScreenShareEnded();
            }
        });
    }
}

std::vector<SignalingService::PeerId> SignalingService::screenWatcherIds() const {
    std::vector<PeerId> watchers;
    if (!_screenStream) {
        return watchers;
    }
    for (const auto& [peerId, peer] : _peers) {
        if (_sendsScreenTo(*peer)) {
            watchers.push_back(peerId);
        }
    }
    return watchers;
}

bool SignalingService::_sendsScreenTo(const Peer& peer) {
    const rtc::RtpTransceiverPtr section = videoSection(*peer.connection());
    return section && section->track();
}

void SignalingService::_reportWatchers() {
    // Who, not only how many: one watcher may take another's place in one step.
    std::vector<PeerId> watchers = screenWatcherIds();
    if (watchers != _reportedWatchers) {
        _reportedWatchers = std::move(watchers);
        if (onScreenWatchersChanged) {
            onScreenWatchersChanged(_reportedWatchers.size());
        }
    }
}

// A section left sending a stopped capture would be taken for one still watched, and a
// later watch would change nothing on the wire: the watcher would get no screen.
void SignalingService::_resendScreen(bool share) {
    for (auto& [peerId, peer] : _peers) {
        if (_sendsScreenTo(*peer)) {
            _queueShareChange(peerId, share);
        }
    }
}

void SignalingService::requestShare(const PeerId& peerId) {
    log("Requesting share from " + peerId);
    if (Peer* peer = _peer(peerId)) {
        peer->watched = true;
    }
    _send("request-share", {{"targetId", peerId}});
}

void SignalingService::stopWatching(const PeerId& peerId) {
    log("Stopping watch for " + peerId);
    if (Peer* peer = _peer(peerId)) {
        peer->watched = false;
    }
    _send("stop-watching", {{"targetId", peerId}});
}

void SignalingService::_announceShare() {
    if (_screenStream) {
        _send("share-advertise", {{"isSharing", true}});
    }
}

// A peer's requests to watch and to stop wait as one pending change, and the latest request
// wins: a flood of them costs one renegotiation, not one each.
void SignalingService::_queueShareChange(const PeerId& peerId, bool share) {
    Peer* peer = _peer(peerId);
    if (peer == nullptr) {
        log("Cannot share: PC or ScreenStream missing");
        return;
    }
    const bool alreadyQueued = peer->shareChange.has_value();
    peer->shareChange = share;
    peer->stopAsked = peer->stopAsked || !share;
    if (!alreadyQueued) {
        peer->enqueue([this, peerId] { return _applyShareChange(peerId); });
    }
}

QCoro::Task<> SignalingService::_applyShareChange(PeerId peerId) {
    Peer* peer = _peer(peerId);
    if (peer == nullptr || !peer->shareChange) {
        co_return;  // the peer left meanwhile
    }
    const bool share = *std::exchange(peer->shareChange, std::nullopt);
    // A stop and a watch together while the screen is sent: the watcher let its screen go
    // with the stop, and sending on would bring it none. The screen goes off, is offered,
    // and comes back as a new track.
    if (share && std::exchange(peer->stopAsked, false) &&
        _stopSharingWith(peerId, peer->connection())) {
        peer->offer();
        _queueShareChange(peerId, true);
        _reportWatchers();
        co_return;
    }
    const LifetimeToken::Guard alive = _lifetime.guard();
    const bool changed = share ? co_await _shareScreenWith(peer->connection())
                               : _stopSharingWith(peerId, peer->connection());
    if (!alive) {
        co_return;
    }
    // Offered before the next change runs: a stop and a watch that cancel each other out
    // before the engine asks would change nothing on the wire, and the watcher, whose
    // track went with the stop, would get none back.
    if (changed && (peer = _peer(peerId)) != nullptr) {
        peer->offer();
    }
    _reportWatchers();
}

// Every watch after the first reuses the first one's section, so that a screen watched a
// hundred times costs one section, not a hundred. A repeated request changes nothing.
QCoro::Task<bool> SignalingService::_shareScreenWith(const rtc::PeerConnectionPtr& connection) {
    const rtc::MediaStreamPtr stream = _screenStream;
    const auto tracks = stream ? stream->videoTracks() : std::vector<rtc::MediaTrackPtr>{};
    if (tracks.empty()) {
        log("Cannot share: PC or ScreenStream missing");
        co_return false;
    }
    if (const rtc::RtpTransceiverPtr section = videoSection(*connection)) {
        const bool sending = section->track() != nullptr;
        log(sending ? "Sending the screen on its section again"
                    : "Sending the screen on its section");
        section->replaceTrack(tracks.front(), stream);
        section->setDirection(receivesOn(*section) ? rtc::Direction::SendRecv
                                                   : rtc::Direction::SendOnly);
        section->setMaxBitrate(_screenMaxBitrate);
        co_return !sending;
    }
    log("Adding fresh screen track");
    const LifetimeToken::Guard alive = _lifetime.guard();
    co_await connection->addTrack(tracks.front(), stream);
    if (!alive) {
        co_return false;
    }
    if (const rtc::RtpTransceiverPtr section = videoSection(*connection)) {
        section->setMaxBitrate(_screenMaxBitrate);
    }
    co_return true;
}

// The section stays, receiving what the peer may send on it.
bool SignalingService::_stopSharingWith(const PeerId& peerId,
                                        const rtc::PeerConnectionPtr& connection) {
    const rtc::RtpTransceiverPtr section = videoSection(*connection);
    if (!section || !section->track()) {
        return false;
    }
    log("Taking the screen off the connection to " + peerId);
    section->replaceTrack(nullptr, nullptr);
    section->setDirection(receivesOn(*section) ? rtc::Direction::RecvOnly
                                               : rtc::Direction::Inactive);
    return true;
}

}  // namespace talvoro
