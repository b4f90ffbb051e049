// The engine's tracks, streams and transceivers over libwebrtc's.
#pragma once

#include <api/media_stream_interface.h>
#include <api/rtp_transceiver_interface.h>
#include <rtc_base/thread.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtc/engine.h"

namespace talvoro::rtc::lw {

class Track : public MediaTrack {
public:
    // `signaling` is the engine's signaling thread, where tracks are changed.
    // `onStop` releases what feeds a local track (a screen capture); may be empty.
    // `volumeScale` multiplies every volume set: the headroom that the playout takes back.
    Track(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, ::rtc::Thread* signaling,
          std::function<void()> onStop = {}, double volumeScale = 1.0);
    ~Track() override;

    std::string id() const override { return m_track->id(); }
    std::string kind() const override { return m_track->kind(); }
    bool enabled() const override { return m_track->enabled(); }
    void setEnabled(bool enabled) override;
    void stop() override;
    void setOnEnded(std::function<void()> ended) override { m_onEnded = std::move(ended); }
    // What feeds the track ended by itself; called on the UI thread.
    void end();
    void setVolume(double volume) override;
    void addAudioSink(std::shared_ptr<AudioSink> sink) override;
    void addVideoSink(std::shared_ptr<VideoSink> sink) override;

    [[nodiscard]] const ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& native() const {
        return m_track;
    }

private:
    class SinkAdapter;
    class VideoSinkAdapter;

    ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> m_track;
    ::rtc::Thread* m_signaling;
    std::function<void()> m_onStop;
    std::function<void()> m_onEnded;
    double m_volumeScale;
    std::vector<std::unique_ptr<SinkAdapter>> m_sinks;
    std::vector<std::unique_ptr<VideoSinkAdapter>> m_videoSinks;
};

class Stream : public MediaStream {
public:
    // `volumeScale` goes to the stream's tracks (see Track).
    Stream(::rtc::scoped_refptr<webrtc::MediaStreamInterface> stream, ::rtc::Thread* signaling,
           double volumeScale = 1.0)
        : m_stream(std::move(stream)), m_signaling(signaling), m_volumeScale(volumeScale) {}

    std::string id() const override { return m_stream->id(); }
    std::vector<MediaTrackPtr> audioTracks() const override;
    std::vector<MediaTrackPtr> videoTracks() const override;

    [[nodiscard]] const ::rtc::scoped_refptr<webrtc::MediaStreamInterface>& native() const {
        return m_stream;
    }

    // Local tracks keep their own wrappers, so that stopping one reaches its capture.
    void addLocalTrack(std::shared_ptr<Track> track);

private:
    ::rtc::scoped_refptr<webrtc::MediaStreamInterface> m_stream;
    ::rtc::Thread* m_signaling;
    double m_volumeScale;
    std::vector<std::shared_ptr<Track>> m_localTracks;
};

// The most each section of a connection may send, by sender, kept by the connection: a
// sender set before its section is negotiated keeps its parameters to itself, and the
// stream each negotiation makes starts without them.
class SendLimits {
public:
    // Called on the UI thread.
    void set(const std::string& senderId, std::optional<std::int64_t> bitsPerSecond) {
        m_limits[senderId] = bitsPerSecond;
    }
    // Sets every limit on its sender again; after each negotiation.
    void apply(const std::vector<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>>& all) const;

private:
    std::map<std::string, std::optional<std::int64_t>> m_limits;
};

class Transceiver : public RtpTransceiver {
public:
    Transceiver(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                ::rtc::Thread* signaling, std::shared_ptr<SendLimits> limits)
        : m_transceiver(std::move(transceiver)),
          m_signaling(signaling),
          m_limits(std::move(limits)) {}
    std::string kind() const override;
    MediaTrackPtr track() const override;
    void replaceTrack(MediaTrackPtr track, MediaStreamPtr stream) override;
    void setDirection(Direction direction) override;
    Direction askedDirection() const override;
    void setMaxBitrate(std::optional<std::int64_t> bitsPerSecond) override;

private:
    ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> m_transceiver;
    ::rtc::Thread* m_signaling;
    std::shared_ptr<SendLimits> m_limits;
};

}  // namespace talvoro::rtc::lw
