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
    const Peer* peer = _peer(peerId);
    if (peer == nullptr) {
        return;
    }
    for (const auto& stream : peer->connection()->remoteStreams()) {
        for (const auto& track : stream->audioTracks()) {
            track->setEnabled(!muted);
        }
    }
}

void SignalingService::setRemoteVolume(const PeerId& peerId, double volume) {
    const Peer* peer = _peer(peerId);
    if (peer == nullptr) {
        return;
    }
    for (const auto& stream : peer->connection()->remoteStreams()) {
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
    Peer* peer = _peer(peerId);
    if (peer == nullptr || !_acceptRemoteStream(*peer, *stream)) {
        return;
    }
    log("Received remote track from " + peerId + ": " + stream->id());
    if (onRemoteStream) {
        onRemoteStream(peerId, stream);
    }
}

// Every stream handed on becomes a tile and a renderer, so a peer gets one voice and, once
// asked, one screen; whatever else it sends is left unplayed.
bool SignalingService::_acceptRemoteStream(Peer& peer, const rtc::MediaStream& stream) {
    if (!stream.videoTracks().empty()) {
        if (!peer.watched) {
            log("Ignoring video that was not asked for from " + peer.id());
            return false;
        }
        return true;
    }
    if (peer.voiceStream && *peer.voiceStream != stream.id()) {
        log("Ignoring a second audio stream from " + peer.id());
        return false;
    }
    peer.voiceStream = stream.id();
    return true;
}

}  // namespace talvoro
