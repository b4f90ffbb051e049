/*
 * Puts the engine's tracks, streams and transceivers on top of libwebrtc's. Pictures and samples
 * flow out of a native track through an adapter registered on it, which passes them to the
 * engine's sink; commands flow the other way, with enabling waited for on the signaling thread and
 * volume merely posted there. Wrappers are often made on demand, several over one native object,
 * so what must outlast one is kept elsewhere: local tracks in their stream, bitrate limits in the
 * SendLimits that the transceivers share.
 */
#include "platform/rtc/libwebrtc/media.h"

#include <algorithm>
#include <limits>

#include "platform/rtc/libwebrtc/frame_image.h"

namespace talvoro::rtc::lw {

class Track::SinkAdapter : public webrtc::AudioTrackSinkInterface {
public:
    explicit SinkAdapter(std::shared_ptr<AudioSink> sink) : m_sink(std::move(sink)) {}
    // Called on an audio thread.
    void OnData(const void* audio, int bitsPerSample, int sampleRate, size_t channels,
                size_t frames) override {
        // The sink takes 16-bit samples, so a buffer of another width is dropped rather than
        // misread. `frames` counts per channel: 480 frames of stereo are 960 values.
        if (bitsPerSample == 16) {
            m_sink->onAudio(static_cast<const int16_t*>(audio), frames, sampleRate, channels);
        }
    }

private:
    std::shared_ptr<AudioSink> m_sink;
};

// Hands a track's frames on as packed RGB images, converted here, on the engine's thread.
class Track::VideoSinkAdapter : public ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    explicit VideoSinkAdapter(std::shared_ptr<VideoSink> sink) : m_sink(std::move(sink)) {}
    // Called on a decoding or capturing thread.
    void OnFrame(const webrtc::VideoFrame& frame) override {
        // toImage gives a null image for a frame it cannot convert; that frame is skipped and the
        // sink keeps what it had.
        if (QImage image = toImage(frame); !image.isNull()) {
            m_sink->onFrame(std::move(image));
        }
    }

private:
    std::shared_ptr<VideoSink> m_sink;
};

Track::Track(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
             ::rtc::Thread* signaling, std::function<void()> onStop, double volumeScale)
    : m_track(std::move(track)),
      m_signaling(signaling),
      m_onStop(std::move(onStop)),
      m_volumeScale(volumeScale) {}

// The native track is reference counted and may outlive this wrapper, while it knows the adapters
// by bare pointer: they have to be taken off it before the member vectors free them. The casts
// hold because each list is filled only after a check of the track's kind.
Track::~Track() {
    for (const auto& sink : m_videoSinks) {
        static_cast<webrtc::VideoTrackInterface*>(m_track.get())->RemoveSink(sink.get());
    }
    // Waited for, since a posted task could run after the adapters are gone. A track without audio
    // sinks is spared the hop.
    if (!m_sinks.empty()) {
        auto* audio = static_cast<webrtc::AudioTrackInterface*>(m_track.get());
        m_signaling->BlockingCall([&] {
            for (const auto& sink : m_sinks) {
                audio->RemoveSink(sink.get());
            }
        });
    }
}

void Track::addVideoSink(std::shared_ptr<VideoSink> sink) {
    if (m_track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) {
        return;
    }
    // The native track keeps the adapter's address. Each adapter has its own allocation, so the
    // address stays the same when the vector grows.
    auto& adapter = m_videoSinks.emplace_back(std::make_unique<VideoSinkAdapter>(std::move(sink)));
    static_cast<webrtc::VideoTrackInterface*>(m_track.get())
        ->AddOrUpdateSink(adapter.get(), ::rtc::VideoSinkWants());
}

void Track::addAudioSink(std::shared_ptr<AudioSink> sink) {
    if (m_track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) {
        return;
    }
    auto& adapter = m_sinks.emplace_back(std::make_unique<SinkAdapter>(std::move(sink)));
    auto* audio = static_cast<webrtc::AudioTrackInterface*>(m_track.get());
    // `adapter` refers to a local reference; blocking keeps it valid until the sink is added.
    m_signaling->BlockingCall([&] { audio->AddSink(adapter.get()); });
}

// Track observers (the receivers and senders) insist on the signaling thread.
void Track::setEnabled(bool enabled) {
    m_signaling->BlockingCall([&] { m_track->set_enabled(enabled); });
}

// The ended handler goes first, so that nothing the release sets off can report an end through
// end(). The track is disabled before its feed is released.
void Track::stop() {
    m_onEnded = {};  // a stop asked for is no news to the one who asked
    setEnabled(false);
    if (m_onStop) {
        // Emptied before it is called: the release runs once, even if it leads back into stop(). A
        // later stop() only disables the track again.
        std::exchange(m_onStop, {})();
    }
}

// Reports the end once per handler set, and not after stop(), which clears the handler. The
// handler is moved out before it runs, so it may set another.
void Track::end() {
    if (m_onEnded) {
        std::exchange(m_onEnded, {})();
    }
}

// The scale is applied on each call to the volume given, so it does not build up: with a scale of
// 0.25, a volume of 2.0 sets a gain of 0.5.
void Track::setVolume(double volume) {
    if (m_track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) {
        return;
    }
    // Not waited for: volume requests complete later, in the order issued.
    // libwebrtc saturates a gain above 1 in 16 bits: the scale keeps it at most 1.
    m_signaling->PostTask([track = m_track, volume = volume * m_volumeScale] {
        if (auto* source = static_cast<webrtc::AudioTrackInterface*>(track.get())->GetSource()) {
            source->SetVolume(volume);
        }
    });
}

namespace {

// A local track comes back as the wrapper it was added with, found by its native pointer. Any
// other gets a new wrapper on each call, without a stop callback; sinks added to it last only as
// long as that wrapper, whose destructor removes them.
template <typename NativeTracks>
std::vector<MediaTrackPtr> wrap(const NativeTracks& tracks,
                                const std::vector<std::shared_ptr<Track>>& local,
                                ::rtc::Thread* signaling, double volumeScale) {
    std::vector<MediaTrackPtr> result;
    for (const auto& track : tracks) {
        auto known = std::find_if(local.begin(), local.end(), [&](const auto& wrapper) {
            return wrapper->native().get() == track.get();
        });
        result.push_back(known != local.end()
                             ? MediaTrackPtr(*known)
                             : std::make_shared<Track>(track, signaling, nullptr, volumeScale));
    }
    return result;
}

}  // namespace

std::vector<MediaTrackPtr> Stream::audioTracks() const {
    return wrap(m_stream->GetAudioTracks(), m_localTracks, m_signaling, m_volumeScale);
}

std::vector<MediaTrackPtr> Stream::videoTracks() const {
    return wrap(m_stream->GetVideoTracks(), m_localTracks, m_signaling, m_volumeScale);
}

// A track of any kind but audio is taken as video here, so the wrapper must hold one or the other
// for the cast to be valid.
void Stream::addLocalTrack(std::shared_ptr<Track> track) {
    if (track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
        m_stream->AddTrack(::rtc::scoped_refptr<webrtc::AudioTrackInterface>(
            static_cast<webrtc::AudioTrackInterface*>(track->native().get())));
    } else {
        m_stream->AddTrack(::rtc::scoped_refptr<webrtc::VideoTrackInterface>(
            static_cast<webrtc::VideoTrackInterface*>(track->native().get())));
    }
    m_localTracks.push_back(std::move(track));
}

std::string Transceiver::kind() const {
    return m_transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO ? "video" : "audio";
}

// Null when nothing is being sent. The wrapper is new each time and has no stop callback: stopping
// it disables the track but releases no capture.
MediaTrackPtr Transceiver::track() const {
    auto track = m_transceiver->sender()->track();
    return track ? std::make_shared<Track>(track, m_signaling) : nullptr;
}

void Transceiver::replaceTrack(MediaTrackPtr track, MediaStreamPtr stream) {
    // The cast gives null both for a null track and for another engine's. Only the second is an
    // error: a null track takes the current one off the sender.
    auto* native = dynamic_cast<Track*>(track.get());
    if (track && native == nullptr) {
        throw EngineError("replaceTrack: not a track of this engine");
    }
    if (!m_transceiver->sender()->SetTrack(native ? native->native().get() : nullptr)) {
        throw EngineError("replaceTrack: the section does not take this track");
    }
    // The receiving side groups tracks by the streams announced with them.
    if (stream) {
        m_transceiver->sender()->SetStreams({stream->id()});
    }
}

void Transceiver::setDirection(Direction direction) {
    using Native = webrtc::RtpTransceiverDirection;
    // The last arm takes Inactive and whatever is not named above it.
    const Native native = direction == Direction::SendRecv   ? Native::kSendRecv
                          : direction == Direction::SendOnly ? Native::kSendOnly
                          : direction == Direction::RecvOnly ? Native::kRecvOnly
                                                             : Native::kInactive;
    if (const webrtc::RTCError error = m_transceiver->SetDirectionWithError(native); !error.ok()) {
        throw EngineError(std::string("setDirection: ") + error.message());
    }
}

// The direction last asked for, which may differ from the negotiated one until the next
// negotiation.
Direction Transceiver::askedDirection() const {
    using Native = webrtc::RtpTransceiverDirection;
    switch (m_transceiver->direction()) {
        case Native::kSendRecv:
            return Direction::SendRecv;
        case Native::kSendOnly:
            return Direction::SendOnly;
        case Native::kRecvOnly:
            return Direction::RecvOnly;
        default:
            return Direction::Inactive;  // inactive, or stopped
    }
}

namespace {

// On the sender's encodings, which the shared encoder's rate follows: the lowest any
// watcher's sender allows.
webrtc::RTCError limitSender(webrtc::RtpSenderInterface& sender,
                             std::optional<std::int64_t> bitsPerSecond) {
    // Read afresh for each change: SetParameters accepts only parameters that come from the latest
    // GetParameters.
    webrtc::RtpParameters parameters = sender.GetParameters();
    // Clamped to what an int holds: 0 becomes 1, and 3,000,000,000 becomes 2,147,483,647. No value
    // lifts the limit.
    const absl::optional<int> wanted =
        bitsPerSecond ? absl::optional<int>(static_cast<int>(std::clamp<std::int64_t>(
                            *bitsPerSecond, 1, std::numeric_limits<int>::max())))
                      : absl::nullopt;
    for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
        encoding.max_bitrate_bps = wanted;
    }
    // Set even when the parameters read the same: they may be the sender's alone, not yet
    // its stream's.
    return sender.SetParameters(parameters);
}

}  // namespace

void SendLimits::apply(
    const std::vector<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>>& all) const {
    for (const auto& transceiver : all) {
        const auto sender = transceiver->sender();
        // A sender never given a limit is left alone; one whose entry is empty has its limit
        // lifted again.
        if (const auto found = m_limits.find(sender->id()); found != m_limits.end()) {
            // A failure here is the section's, which the next negotiation may mend.
            (void)limitSender(*sender, found->second);
        }
    }
}

void Transceiver::setMaxBitrate(std::optional<std::int64_t> bitsPerSecond) {
    const auto sender = m_transceiver->sender();
    // Recorded before it is tried, so that a limit the sender cannot take yet is set by apply()
    // after the next negotiation.
    m_limits->set(sender->id(), bitsPerSecond);
    // Before its first negotiation a sender has no stream to take it; after it, it must.
    if (const webrtc::RTCError error = limitSender(*sender, bitsPerSecond);
        !error.ok() && sender->ssrc() != 0) {
        throw EngineError(std::string("setMaxBitrate: ") + error.message());
    }
}

}  // namespace talvoro::rtc::lw
