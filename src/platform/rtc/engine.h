// The WebRTC engine as the call logic sees it. Implemented over libwebrtc for the product
// and by a fake in unit tests; nothing outside src/platform includes an engine header.
//
// Threading: every method is called on the UI thread, every task completes there, and
// every handler is invoked there.
#pragma once

#include <QCoroTask>
#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

namespace talvoro::audio {
class AudioDeviceList;
}

namespace talvoro::rtc {

// What an engine request that failed throws.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request refused because the connection can negotiate no more (the engine refused an
// earlier description after applying part of it): only a new connection helps.
class ConnectionBroken : public EngineError {
public:
    using EngineError::EngineError;
};

// getDisplayMedia when the desktop's own chooser gave no screen (the person dismissed it):
// a choice, not a fault.
class CaptureCancelled : public EngineError {
public:
    CaptureCancelled() : EngineError("no screen was chosen in the desktop's chooser") {}
};

enum class SignalingState {
    Stable,
    HaveLocalOffer,
    HaveRemoteOffer,
    HaveLocalPranswer,
    HaveRemotePranswer,
    Closed,
};

std::string toString(SignalingState state);

// A peer connection's ICE connection state, as a browser's iceConnectionState.
enum class IceConnectionState {
    New,
    Checking,
    Connected,
    Completed,
    Failed,
    Disconnected,
    Closed,
};

std::string toString(IceConnectionState state);

struct OfferOptions {
    // New ICE credentials: both sides gather and check paths afresh, as after a change of
    // network.
    bool iceRestart = false;
};

struct SessionDescription {
    std::optional<std::string> sdp;
    std::optional<std::string> type;  // "offer", "answer", or "rollback" to undo an own offer
};

inline SessionDescription rollback() {
    return {std::string(), "rollback"};
}

struct IceCandidate {
    std::optional<std::string> candidate;
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct StatsReport {
    std::string type;
    Json values;  // a JSON object: statistic name to value
};

// Receives the decoded audio of a remote track. Called on an audio thread of the engine.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void onAudio(const std::int16_t* samples, std::size_t frames, int sampleRate,
                         std::size_t channels) = 0;
};

// Receives the frames of a video track, already packed as RGB (QImage::Format_RGB32) on the
// engine's thread, so that the UI thread only draws them. Called on a thread of the engine.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void onFrame(QImage frame) = 0;
};

class MediaTrack {
public:
    virtual ~MediaTrack() = default;
    [[nodiscard]] virtual std::string id() const = 0;
    [[nodiscard]] virtual std::string kind() const = 0;  // "audio" or "video"
    [[nodiscard]] virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void stop() = 0;
    // `ended` runs once on the UI thread when the track's source ends by itself (the desktop
    // stopped a screen capture, the shared window closed, the stream went away); never after
    // stop(). Only a local capture reports it.
    virtual void setOnEnded(std::function<void()> ended) = 0;
    // Playback volume of a remote audio track: 0.0 to 1.0 from the UI's slider, times the
    // listener's boost (up to audio::kLargestPlayoutGain).
    virtual void setVolume(double volume) = 0;
    // Hands the audio this remote track receives to `sink`, for as long as this object lives.
    virtual void addAudioSink(std::shared_ptr<AudioSink> sink) = 0;
    // Hands this video track's frames to `sink`, for as long as this object lives.
    virtual void addVideoSink(std::shared_ptr<VideoSink> sink) = 0;
};
using MediaTrackPtr = std::shared_ptr<MediaTrack>;

class MediaStream {
public:
    virtual ~MediaStream() = default;
    [[nodiscard]] virtual std::string id() const = 0;
    [[nodiscard]] virtual std::vector<MediaTrackPtr> audioTracks() const = 0;
    [[nodiscard]] virtual std::vector<MediaTrackPtr> videoTracks() const = 0;

    // Audio tracks, then video tracks.
    [[nodiscard]] std::vector<MediaTrackPtr> tracks() const {
        auto all = audioTracks();
        for (auto& track : videoTracks()) {
            all.push_back(std::move(track));
        }
        return all;
    }
};
using MediaStreamPtr = std::shared_ptr<MediaStream>;

// Which way a media section carries media, as this side asks for it.
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

// One media section of a connection: what this side sends on it and which way it goes.
class RtpTransceiver {
public:
    virtual ~RtpTransceiver() = default;
    [[nodiscard]] virtual std::string kind() const = 0;  // "audio" or "video"
    // The track being sent, or none.
    [[nodiscard]] virtual MediaTrackPtr track() const = 0;
    // Sends `track` as a track of `stream` from now on, or nothing when it is null; no
    // negotiation follows.
    virtual void replaceTrack(MediaTrackPtr track, MediaStreamPtr stream) = 0;
    // Negotiation follows when the direction changes.
    virtual void setDirection(Direction direction) = 0;
    // The direction as this side last set it (or as the section was made).
    [[nodiscard]] virtual Direction askedDirection() const = 0;
    // The most the section sends, in bits per second, whatever the path would take; none
    // for no limit but the path's. No negotiation follows.
    virtual void setMaxBitrate(std::optional<std::int64_t> bitsPerSecond) = 0;
};
using RtpTransceiverPtr = std::shared_ptr<RtpTransceiver>;

// A reliable, ordered channel of text messages beside the media, carried in the connection's
// one application section (SCTP over the same DTLS as the media).
class DataChannel {
public:
    struct Handlers {
        std::function<void()> onOpen;
        // A text message; binary ones are not handed on.
        std::function<void(std::string text)> onText;
        std::function<void()> onClose;
    };

    virtual ~DataChannel() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    [[nodiscard]] virtual std::string label() const = 0;
    [[nodiscard]] virtual bool isOpen() const = 0;
    // Queues `text` as one text message; false when the channel is not open or its buffer
    // is full.
    virtual bool send(const std::string& text) = 0;
    // Bytes queued and not yet handed to the network.
    [[nodiscard]] virtual std::uint64_t bufferedAmount() const = 0;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

struct TrackEvent {
    std::vector<MediaStreamPtr> streams;  // the streams the received track belongs to
    RtpTransceiverPtr transceiver;        // the section it arrives on
};

class PeerConnection {
public:
    struct Handlers {
        std::function<void(IceCandidate)> onIceCandidate;
        std::function<void(TrackEvent)> onTrack;
        std::function<void()> onRenegotiationNeeded;
        std::function<void(IceConnectionState)> onIceConnectionStateChange;
        // A channel the peer opened (announced in band).
        std::function<void(DataChannelPtr)> onDataChannel;
        // The DTLS handshake is done (again, after the path came back): the fingerprint of
        // the certificate the peer proved it holds, as the transport saw it (never as the
        // relayed SDP names it); none when it cannot be read or the transports disagree.
        std::function<void(std::optional<std::string> remoteFingerprint)> onDtlsConnected;
    };

    virtual ~PeerConnection() = default;

    virtual void setHandlers(Handlers handlers) = 0;

    // Sends `track` on a media section of its kind that sends nothing yet, or on a new one.
    virtual QCoro::Task<> addTrack(MediaTrackPtr track, MediaStreamPtr stream) = 0;
    [[nodiscard]] virtual std::vector<RtpTransceiverPtr> transceivers() const = 0;
    // A channel announced in band to the peer; the first one adds the application section,
    // which later offers keep.
    virtual DataChannelPtr createDataChannel(const std::string& label) = 0;
    // New ICE servers (same form as for createPeerConnection), used from the next gathering
    // on, an ICE restart's included.
    virtual void setConfiguration(Json iceConfiguration) = 0;
    virtual QCoro::Task<SessionDescription> createOffer(OfferOptions options) = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<std::vector<StatsReport>> getStats() = 0;
    virtual QCoro::Task<> close() = 0;

    // The signaling state the engine last reported; none before its first report.
    [[nodiscard]] virtual std::optional<SignalingState> signalingState() const = 0;
    // The remote streams received on this connection, as they are now.
    [[nodiscard]] virtual std::vector<MediaStreamPtr> remoteStreams() const = 0;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// The source id of a moving test pattern, for machines without a desktop to capture.
inline constexpr const char* kTestPatternSource = "test-pattern";
// On Wayland the one source: the screen the desktop's ScreenCast portal lets the person
// choose (or the one chosen before, where the desktop keeps the grant).
inline constexpr const char* kPortalScreenSource = "portal:screen";

struct DesktopSource {
    enum class Kind { Screen, Window };
    std::string id;
    std::string name;
    Kind kind = Kind::Screen;
    QImage thumbnail;  // null when the engine has none
};

class Engine {
public:
    virtual ~Engine() = default;

    // `iceConfiguration`: {"iceServers": [{"urls": ..., "username": ..., "credential": ...}, ...],
    // "iceTransportPolicy": "all" or "relay"}, as a browser's RTCConfiguration.
    virtual QCoro::Task<PeerConnectionPtr> createPeerConnection(Json iceConfiguration) = 0;
    // `constraints`: {"audio": bool, "video": bool}
    virtual QCoro::Task<MediaStreamPtr> getUserMedia(Json constraints) = 0;
    // `constraints`: {"audio": false, "video": {"deviceId": {"exact": id}, "width", "height",
    // "frameRate"}}
    virtual QCoro::Task<MediaStreamPtr> getDisplayMedia(Json constraints) = 0;
    // Every source of the given kinds, in the order of the kinds.
    virtual QCoro::Task<std::vector<DesktopSource>> getDesktopSources(
        std::vector<DesktopSource::Kind> kinds) = 0;

    // The sound server's microphones and outputs, followed as they come and go.
    virtual audio::AudioDeviceList& audioDevices() = 0;
    // Moves the microphone or the output, calls under way included, to a device of
    // `audioDevices()` (by id; empty for the sound server's default) without renegotiating.
    // When that device cannot be opened, the default serves.
    virtual void setAudioInput(std::string id) = 0;
    virtual void setAudioOutput(std::string id) = 0;

    // The fingerprint of the certificate every connection presents ("sha-256 AB:CD:…").
    [[nodiscard]] virtual std::string localFingerprint() const = 0;

    // This machine's network addresses changed: the engine looks at them again now, before
    // the next gathering of candidates, instead of at a poll of its own.
    virtual void networksChanged() = 0;

    // The level of the processed microphone since the last call, as a VoiceLevel reads it;
    // none when nothing was captured meanwhile, or where the engine does not measure it.
    [[nodiscard]] virtual std::optional<double> capturedLevel() { return std::nullopt; }
};

}  // namespace talvoro::rtc
