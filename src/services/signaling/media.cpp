// The local microphone, remote streams as they arrive, and the listener's own control of
// each remote user's audio. Nothing here is sent to the server or renegotiated.
#include "services/signaling/signaling_service.h"

namespace talvoro {

QCoro::Task<> SignalingService::openUserMedia() {
    const Json constraints{{"audio", true}, {"video", false}};
    rtc::MediaStreamPtr stream;
    try {
        stream = co_await _engine.getUserMedia(constraints);
    } catch (const std::exception& error) {
        log(std::string("Error opening user media: ") + error.what());
        co_return;
    }
    _localStream = stream;
    if (onLocalStream) {
        onLocalStream(stream);
    }
}

void SignalingService::toggleMic(bool muted) {
    if (!_localStream) {
        return;
    }
    const auto tracks = _localStream->audioTracks();
    if (!tracks.empty()) {
        tracks.front()->setEnabled(!muted);
    }
}

void SignalingService::muteRemoteAudio(const PeerId& peerId, bool muted) {
    const auto* connection = _peerConnections.get(peerId);
    if (connection == nullptr) {
        return;
    }
    for (const auto& stream : (*connection)->remoteStreams()) {
        for (const auto& track : stream->audioTracks()) {
            track->setEnabled(!muted);
        }
    }
}

void SignalingService::setRemoteVolume(const PeerId& peerId, double volume) {
    const auto* connection = _peerConnections.get(peerId);
    if (connection == nullptr) {
        return;
    }
    for (const auto& stream : (*connection)->remoteStreams()) {
        for (const auto& track : stream->audioTracks()) {
            track->setVolume(volume);
        }
    }
}

void SignalingService::_onTrack(const PeerId& peerId, const rtc::TrackEvent& event) {
    if (event.streams.empty()) {
        return;
    }
    const rtc::MediaStreamPtr& stream = event.streams.front();
    log("Received remote track from " + peerId + ": " + stream->id());
    if (onRemoteStream) {
        onRemoteStream(peerId, stream);
    }
}

}  // namespace talvoro
