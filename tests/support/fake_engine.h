// A scriptable stand-in for the WebRTC engine: it records what the call logic asks of it,
// moves signaling states as a real engine would (refusing descriptions in the wrong state,
// as libwebrtc does), fails any request on demand, and holds some of them until released, so
// that a test can act while the call logic waits.
#pragma once

#include <QPromise>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_device_list.h"
#include "platform/rtc/engine.h"
#include "platform/ui_thread.h"

namespace talvoro::testing {

class FakeTrack : public rtc::MediaTrack {
public:
    FakeTrack(std::string id, std::string kind) : m_id(std::move(id)), m_kind(std::move(kind)) {}
    std::string id() const override { return m_id; }
    std::string kind() const override { return m_kind; }
    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    void stop() override {
        stopped = true;
        m_onEnded = {};
    }
    void setOnEnded(std::function<void()> ended) override { m_onEnded = std::move(ended); }
    // The source ends by itself, as a capture the desktop stops: told on the UI thread, the
    // way a real engine hands it over from its capture thread.
    void endByItself() {
        postToUiThread(m_lifetime.guard(), [this] {
            if (m_onEnded) {
                std::exchange(m_onEnded, {})();
            }
        });
    }
    void setVolume(double value) override { volumes.push_back(value); }
    void addAudioSink(std::shared_ptr<rtc::AudioSink> sink) override {
        sinks.push_back(std::move(sink));
    }
    void addVideoSink(std::shared_ptr<rtc::VideoSink> sink) override {
        videoSinks.push_back(std::move(sink));
    }

    bool stopped = false;
    std::vector<double> volumes;  // every volume requested, in order
    std::vector<std::shared_ptr<rtc::AudioSink>> sinks;
    std::vector<std::shared_ptr<rtc::VideoSink>> videoSinks;

private:
    std::string m_id;
    std::string m_kind;
    bool m_enabled = true;
    std::function<void()> m_onEnded;
    LifetimeToken m_lifetime;  // last, so that a hand-over finds the track whole or not at all
};

class FakeStream : public rtc::MediaStream {
public:
    explicit FakeStream(std::string id, int audio = 1, int video = 0);
    std::string id() const override { return m_id; }
    std::vector<rtc::MediaTrackPtr> audioTracks() const override { return audio; }
    std::vector<rtc::MediaTrackPtr> videoTracks() const override { return video; }

    std::vector<rtc::MediaTrackPtr> audio;
    std::vector<rtc::MediaTrackPtr> video;

private:
    std::string m_id;
};

class FakeTransceiver : public rtc::RtpTransceiver {
public:
    FakeTransceiver(std::string kind, rtc::MediaTrackPtr track, rtc::MediaStreamPtr stream)
        : m_kind(std::move(kind)), sent(std::move(track)), stream(std::move(stream)) {}
    std::string kind() const override { return m_kind; }
    rtc::MediaTrackPtr track() const override { return sent; }
    void replaceTrack(rtc::MediaTrackPtr track, rtc::MediaStreamPtr newStream) override;
    void setDirection(rtc::Direction newDirection) override;
    rtc::Direction askedDirection() const override { return direction; }
    void setMaxBitrate(std::optional<std::int64_t> bitsPerSecond) override {
        maxBitrate = bitsPerSecond;
    }

    rtc::MediaTrackPtr sent;
    rtc::MediaStreamPtr stream;
    rtc::Direction direction = rtc::Direction::SendRecv;
    std::optional<std::int64_t> maxBitrate;

private:
    std::string m_kind;
};

// A channel the test opens, closes and feeds; what the logic sends is recorded.
class FakeDataChannel : public rtc::DataChannel {
public:
    explicit FakeDataChannel(std::string label) : m_label(std::move(label)) {}
    void setHandlers(Handlers newHandlers) override { handlers = std::move(newHandlers); }
    std::string label() const override { return m_label; }
    bool isOpen() const override { return open; }
    bool send(const std::string& text) override;
    std::uint64_t bufferedAmount() const override { return buffered; }

    // As the engine tells of them.
    void openNow();
    void closeNow();
    void receive(const std::string& text);

    Handlers handlers;
    bool open = false;
    bool refusing = false;  // send fails as on a full buffer
    std::uint64_t buffered = 0;
    std::vector<std::string> sent;

private:
    std::string m_label;
};

class FakePeerConnection : public rtc::PeerConnection {
public:
    explicit FakePeerConnection(int number) : m_number(number) {}

    void setHandlers(Handlers handlers) override { this->handlers = std::move(handlers); }
    QCoro::Task<> addTrack(rtc::MediaTrackPtr track, rtc::MediaStreamPtr stream) override;
    std::vector<rtc::RtpTransceiverPtr> transceivers() const override;
    rtc::DataChannelPtr createDataChannel(const std::string& label) override;
    void setConfiguration(Json iceConfiguration) override;
    QCoro::Task<rtc::SessionDescription> createOffer(rtc::OfferOptions options) override;
    QCoro::Task<rtc::SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(rtc::SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(rtc::SessionDescription description) override;
    QCoro::Task<> addIceCandidate(rtc::IceCandidate candidate) override;
    QCoro::Task<std::vector<rtc::StatsReport>> getStats() override;
    QCoro::Task<> close() override;
    std::optional<rtc::SignalingState> signalingState() const override { return state; }
    std::vector<rtc::MediaStreamPtr> remoteStreams() const override { return remote; }

    // The sections that send video now, and all video sections.
    [[nodiscard]] int videoSenderCount() const;
    [[nodiscard]] int videoSectionCount() const;
    // Statistics requests wait, from holdStats() until releaseStats().
    void holdStats();
    void releaseStats();
    // Remote descriptions wait, from holdDescriptions() until releaseDescriptions().
    void holdDescriptions();
    void releaseDescriptions();

    Handlers handlers;
    std::optional<rtc::SignalingState> state;  // none until the first description
    std::set<std::string> failing;             // names of requests that throw
    bool broken = false;  // every request throws as of a connection that can negotiate no more
    std::vector<std::shared_ptr<FakeTransceiver>> sections;
    std::vector<std::shared_ptr<FakeDataChannel>> dataChannels;  // made by this side
    std::vector<Json> configurations;                            // every setConfiguration, in order
    std::vector<rtc::OfferOptions> offerOptions;                 // of every offer made
    std::vector<rtc::SessionDescription> localDescriptions;
    std::vector<rtc::SessionDescription> remoteDescriptions;
    std::vector<rtc::IceCandidate> candidates;
    std::vector<rtc::MediaStreamPtr> remote;
    std::vector<rtc::StatsReport> stats;
    int statsRequests = 0;
    int mostDescriptionsAtOnce = 0;  // remote descriptions being set at the same time
    bool closed = false;

private:
    void failIfAsked(const std::string& request) const;
    void requireState(const rtc::SessionDescription& description, bool local) const;
    int m_number;
    int m_descriptions = 0;
    std::shared_ptr<QPromise<void>> m_heldStats;
    std::shared_ptr<QPromise<void>> m_heldDescriptions;
    int m_descriptionsUnderWay = 0;
};

// Devices as the test sets them; `set` announces them as the sound server would.
class FakeDeviceList : public audio::AudioDeviceList {
public:
    audio::AudioDeviceSet devices() const override { return m_devices; }
    void meter(std::optional<std::string> input) override { metered.push_back(std::move(input)); }
    double peak() const override { return currentPeak; }
    bool reachable() const override { return soundServer; }

    void set(audio::AudioDeviceSet devices) {
        m_devices = std::move(devices);
        emit changed();
    }

    std::vector<std::optional<std::string>> metered;  // every meter request, in order
    double currentPeak = 0;
    bool soundServer = true;

private:
    audio::AudioDeviceSet m_devices;
};

class FakeEngine : public rtc::Engine {
public:
    QCoro::Task<rtc::PeerConnectionPtr> createPeerConnection(Json iceConfiguration) override;
    QCoro::Task<rtc::MediaStreamPtr> getUserMedia(Json constraints) override;
    QCoro::Task<rtc::MediaStreamPtr> getDisplayMedia(Json constraints) override;
    QCoro::Task<std::vector<rtc::DesktopSource>> getDesktopSources(
        std::vector<rtc::DesktopSource::Kind> kinds) override;
    audio::AudioDeviceList& audioDevices() override { return deviceList; }
    void setAudioInput(std::string id) override { inputs.push_back(std::move(id)); }
    void setAudioOutput(std::string id) override { outputs.push_back(std::move(id)); }
    void networksChanged() override { ++networkChanges; }
    std::optional<double> capturedLevel() override { return std::exchange(captured, {}); }
    std::string localFingerprint() const override { return fingerprint; }

    // Requests by that name ("createPeerConnection", "getUserMedia", "getDisplayMedia")
    // wait, from hold() until release().
    void hold(const std::string& request);
    void release(const std::string& request);

    FakeDeviceList deviceList;
    std::vector<std::string> inputs;   // every microphone asked for, in order
    std::vector<std::string> outputs;  // every output asked for, in order
    int networkChanges = 0;            // how often it was told to look at the networks again
    std::optional<double> captured;    // the microphone's level, until it is read
    std::string fingerprint = "sha-256 0A:0B";  // what the engine presents as this side's
    std::vector<std::shared_ptr<FakePeerConnection>> connections;
    std::vector<Json> iceConfigurations;
    std::vector<Json> displayConstraints;
    std::vector<std::shared_ptr<FakeStream>> userMedia;     // every microphone stream given
    std::vector<std::shared_ptr<FakeStream>> displayMedia;  // every screen given
    int connectionRequests = 0;
    int userMediaRequests = 0;
    int displayMediaRequests = 0;
    int displayMediaAnswered = 0;  // granted, refused or dismissed
    std::vector<rtc::DesktopSource> desktopSources;
    std::set<std::string> failing;                  // "createPeerConnection", "getUserMedia", ...
    std::set<std::string> failingOnNewConnections;  // copied into each new connection

private:
    QCoro::Task<> waitIfHeld(std::string request);
    std::map<std::string, std::shared_ptr<QPromise<void>>> m_held;
};

}  // namespace talvoro::testing
