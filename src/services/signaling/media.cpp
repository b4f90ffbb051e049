// The local microphone, remote streams as they arrive, and the listener's own control of
// each remote user's audio. Nothing here is sent to the server; only video that comes
// beside a voice is renegotiated away.
#include "services/signaling/signaling_service.h"
#include "services/signaling/voice_stream.h"

namespace talvoro {

QCoro::Task<> SignalingService::openUserMedia() {
    const Json constraints{{"audio", true}, {"video", false}};
    rtc::MediaStreamPtr stream;
    const LifetimeToken::Guard alive = _lifetime.guard();
    try {
        stream = co_await _engine.getUserMedia(constraints);
    } catch (const std::exception& error) {
        log(std::string("Error opening user media: ") + error.what());
        co_return;
    }
    if (!alive) {
        for (const auto& track : stream->tracks()) {
            track->stop();  // opened for a call that is over
        }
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
    peer->voiceLevel->setMuted(muted);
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
    peer->voiceLevel->setVolume(volume);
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
    if (peer == nullptr) {
        return;
    }
    const rtc::MediaStreamPtr accepted = _acceptRemoteStream(*peer, stream, event.transceiver);
    if (!accepted) {
        return;
    }
    log("Received remote track from " + peerId + ": " + stream->id());
    if (onRemoteStream) {
        onRemoteStream(peerId, accepted);
    }
}

// Every stream handed on becomes a tile and a renderer, so a peer gets one voice and, once
// asked, one screen; whatever else it sends is left unplayed. A stream that holds a voice is
// the voice, whatever video comes with it: that video is not received at all.
rtc::MediaStreamPtr SignalingService::_acceptRemoteStream(Peer& peer,
                                                          const rtc::MediaStreamPtr& stream,
                                                          const rtc::RtpTransceiverPtr& section) {
    if (stream->audioTracks().empty()) {
        if (!peer.watched) {
            log("Ignoring video that was not asked for from " + peer.id());
            return nullptr;
        }
        return stream;
    }
    if (peer.voiceStream && *peer.voiceStream != stream->id()) {
        log("Ignoring a second audio stream from " + peer.id());
        return nullptr;
    }
    peer.voiceStream = stream->id();
    if (!peer.voiceTrack) {
        peer.voiceTrack = stream->audioTracks().front();
        peer.voiceTrack->addAudioSink(peer.voiceLevel);
    }
    if (stream->videoTracks().empty()) {
        return stream;
    }
    if (section && section->kind() == "video") {
        _stopReceiving(peer, *section);
    }
    return std::make_shared<VoiceStream>(stream);
}

// The section keeps sending what it sends; the peer is told, by the next negotiation, to
// send nothing on it.
void SignalingService::_stopReceiving(Peer& peer, rtc::RtpTransceiver& section) {
    const rtc::Direction wanted =
        section.track() ? rtc::Direction::SendOnly : rtc::Direction::Inactive;
    if (section.askedDirection() == wanted) {
        return;
    }
    log("Receiving no video from " + peer.id() + " beside its voice");
    try {
        section.setDirection(wanted);
    } catch (const std::exception& error) {
        log(std::string("Could not refuse the video: ") + error.what());
    }
}

}  // namespace talvoro
