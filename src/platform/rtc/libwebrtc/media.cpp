#include "platform/rtc/libwebrtc/media.h"

namespace talvoro::rtc::lw {

class Track::SinkAdapter : public webrtc::AudioTrackSinkInterface {
public:
    explicit SinkAdapter(std::shared_ptr<AudioSink> sink) : m_sink(std::move(sink)) {}
    // Called on an audio thread.
    void OnData(const void* audio, int bitsPerSample, int sampleRate, size_t channels, size_t frames) override {
        if (bitsPerSample == 16) {
            m_sink->onAudio(static_cast<const int16_t*>(audio), frames, sampleRate, channels);
        }
    }

private:
    std::shared_ptr<AudioSink> m_sink;
};

Track::Track(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, ::rtc::Thread* signaling,
             std::function<void()> onStop)
    : m_track(std::move(track)), m_signaling(signaling), m_onStop(std::move(onStop)) {}

Track::~Track() {
    if (!m_sinks.empty()) {
        auto* audio = static_cast<webrtc::AudioTrackInterface*>(m_track.get());
        m_signaling->BlockingCall([&] {
            for (const auto& sink : m_sinks) {
                audio->RemoveSink(sink.get());
            }
        });
    }
}

void Track::addAudioSink(std::shared_ptr<AudioSink> sink) {
    if (m_track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) {
        return;
    }
    auto& adapter = m_sinks.emplace_back(std::make_unique<SinkAdapter>(std::move(sink)));
    auto* audio = static_cast<webrtc::AudioTrackInterface*>(m_track.get());
    m_signaling->BlockingCall([&] { audio->AddSink(adapter.get()); });
}

// Track observers (the receivers and senders) insist on the signaling thread.
void Track::setEnabled(bool enabled) {
    m_signaling->BlockingCall([&] { m_track->set_enabled(enabled); });
}

void Track::stop() {
    setEnabled(false);
    if (m_onStop) {
        std::exchange(m_onStop, {})();
    }
}

void Track::setVolume(double volume) {
    if (m_track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) {
        return;
    }
    // Not waited for: volume requests complete later, in the order issued.
    m_signaling->PostTask([track = m_track, volume] {
        if (auto* source = static_cast<webrtc::AudioTrackInterface*>(track.get())->GetSource()) {
            source->SetVolume(volume);
        }
    });
}

namespace {

template <typename NativeTracks>
std::vector<MediaTrackPtr> wrap(const NativeTracks& tracks, const std::vector<std::shared_ptr<Track>>& local,
                                ::rtc::Thread* signaling) {
    std::vector<MediaTrackPtr> result;
    for (const auto& track : tracks) {
        auto known = std::find_if(local.begin(), local.end(),
                                  [&](const auto& wrapper) { return wrapper->native().get() == track.get(); });
        result.push_back(known != local.end() ? MediaTrackPtr(*known) : std::make_shared<Track>(track, signaling));
    }
    return result;
}

}  // namespace

std::vector<MediaTrackPtr> Stream::audioTracks() const { return wrap(m_stream->GetAudioTracks(), m_localTracks, m_signaling); }

std::vector<MediaTrackPtr> Stream::videoTracks() const { return wrap(m_stream->GetVideoTracks(), m_localTracks, m_signaling); }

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

MediaTrackPtr Sender::track() const {
    auto track = m_sender->track();
    return track ? std::make_shared<Track>(track, m_signaling) : nullptr;
}

}  // namespace talvoro::rtc::lw
