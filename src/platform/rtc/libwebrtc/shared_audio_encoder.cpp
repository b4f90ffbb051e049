#include "platform/rtc/libwebrtc/shared_audio_encoder.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace talvoro::rtc::lw {

// The real encoder and the frames it encoded last. Peer connections call their encoders on
// task queues of their own, so every entry point locks.
class SharedAudioEncoding {
public:
    using Peer = const void*;

    explicit SharedAudioEncoding(std::unique_ptr<webrtc::AudioEncoder> encoder)
        : m_encoder(std::move(encoder)), m_ticksPerFrame(static_cast<uint32_t>(m_encoder->RtpTimestampRateHz() / 100)) {}

    // Every peer passes every frame of the microphone, in order, each under RTP timestamps of
    // its own that step by one frame. Which frame a peer passes follows from its timestamp
    // once its first frame was placed by content. The real encoder gets each frame once, in
    // order: only the frame after the last one encoded, never an older one.
    webrtc::AudioEncoder::EncodedInfo encode(Peer peer, uint32_t rtpTimestamp, ::rtc::ArrayView<const int16_t> audio,
                                             ::rtc::Buffer* encoded) {
        const std::lock_guard lock(m_mutex);
        const uint64_t index = _indexOf(peer, rtpTimestamp, audio);
        const Frame* frame = nullptr;
        if (index >= m_nextIndex) {
            frame = &_encodeNext(audio);
        } else if (index < m_recent.front().index) {
            frame = &m_recent.front();  // more than the kept frames behind: the oldest kept
        } else {
            frame = &m_recent[index - m_recent.front().index];
        }
        m_peers[peer].placed = {{frame->index, rtpTimestamp}};
        encoded->AppendData(frame->packet);
        return frame->info;
    }

    void setBandwidth(Peer peer, int bitsPerSecond, absl::optional<int64_t> periodMs) {
        const std::lock_guard lock(m_mutex);
        m_peers[peer].bandwidth = {{bitsPerSecond, periodMs}};
        _applyBandwidth();
    }

    void setPacketLoss(Peer peer, float fraction) {
        const std::lock_guard lock(m_mutex);
        m_peers[peer].packetLoss = fraction;
        _applyPacketLoss();
    }

    void setOverhead(Peer peer, size_t bytesPerPacket) {
        const std::lock_guard lock(m_mutex);
        m_peers[peer].overheadBytes = bytesPerPacket;
        _applyOverhead();
    }

    void detach(Peer peer) {
        const std::lock_guard lock(m_mutex);
        m_peers.erase(peer);
        _applyBandwidth();
        _applyPacketLoss();
        _applyOverhead();
    }

    // Calls `read` on the real encoder, under the lock.
    template <typename Read>
    auto with(Read read) {
        const std::lock_guard lock(m_mutex);
        return read(*m_encoder);
    }

private:
    static constexpr size_t kRecentFrames = 16;  // 160 ms: more than the queues run apart
    // One peer's poor (or falsely reported) path may not take everybody's voice below this.
    static constexpr int kLeastBitsPerSecond = 16000;

    struct Frame {
        uint64_t index;
        ::rtc::Buffer packet;
        webrtc::AudioEncoder::EncodedInfo info;
        std::vector<int16_t> audio;
    };

    struct PeerState {
        struct Placed {
            uint64_t index;
            uint32_t rtpTimestamp;
        };
        struct Bandwidth {
            int bitsPerSecond;
            absl::optional<int64_t> periodMs;
        };
        absl::optional<Placed> placed;  // the last frame it passed
        absl::optional<Bandwidth> bandwidth;
        float packetLoss = 0;
        size_t overheadBytes = 0;
    };

    // The frame a peer passes: one frame on from its last by its timestamps, or, for its first,
    // the newest frame with the same sound, or else the next to encode.
    uint64_t _indexOf(Peer peer, uint32_t rtpTimestamp, ::rtc::ArrayView<const int16_t> audio) const {
        if (const auto state = m_peers.find(peer); state != m_peers.end() && state->second.placed) {
            const auto& placed = *state->second.placed;
            const auto frames = static_cast<int32_t>(rtpTimestamp - placed.rtpTimestamp) / static_cast<int32_t>(m_ticksPerFrame);
            return frames > 0 ? placed.index + static_cast<uint64_t>(frames) : placed.index;
        }
        const auto same = std::find_if(m_recent.rbegin(), m_recent.rend(),
                                       [&](const Frame& f) { return std::ranges::equal(f.audio, audio); });
        return same != m_recent.rend() ? same->index : m_nextIndex;
    }

    const Frame& _encodeNext(::rtc::ArrayView<const int16_t> audio) {
        Frame next{m_nextIndex++, {}, {}, std::vector<int16_t>(audio.begin(), audio.end())};
        next.info = m_encoder->Encode(m_timestamp, audio, &next.packet);
        m_timestamp += m_ticksPerFrame;
        m_recent.push_back(std::move(next));
        if (m_recent.size() > kRecentFrames) {
            m_recent.pop_front();
        }
        return m_recent.back();
    }

    // The encoder follows the poorest path: its bit rate, its loss, its overhead.
    void _applyBandwidth() {
        absl::optional<PeerState::Bandwidth> least;
        for (const auto& [peer, state] : m_peers) {
            if (state.bandwidth && (!least || state.bandwidth->bitsPerSecond < least->bitsPerSecond)) {
                least = state.bandwidth;
            }
        }
        if (least) {
            m_encoder->OnReceivedUplinkBandwidth(std::max(least->bitsPerSecond, kLeastBitsPerSecond), least->periodMs);
        }
    }

    void _applyPacketLoss() {
        float most = 0;
        for (const auto& [peer, state] : m_peers) {
            most = std::max(most, state.packetLoss);
        }
        m_encoder->OnReceivedUplinkPacketLossFraction(most);
    }

    void _applyOverhead() {
        size_t most = 0;
        for (const auto& [peer, state] : m_peers) {
            most = std::max(most, state.overheadBytes);
        }
        if (most > 0) {
            m_encoder->OnReceivedOverhead(most);
        }
    }

    std::mutex m_mutex;
    std::unique_ptr<webrtc::AudioEncoder> m_encoder;
    const uint32_t m_ticksPerFrame;
    std::deque<Frame> m_recent;  // oldest first, consecutive indexes
    uint64_t m_nextIndex = 0;
    uint32_t m_timestamp = 0;
    std::map<Peer, PeerState> m_peers;
};

namespace {

using Encoder = webrtc::AudioEncoder;

class PeerAudioEncoder : public Encoder {
public:
    PeerAudioEncoder(std::shared_ptr<SharedAudioEncoding> encoding, int payloadType)
        : m_encoding(std::move(encoding)), m_payloadType(payloadType) {}
    ~PeerAudioEncoder() override { m_encoding->detach(this); }

    int SampleRateHz() const override { return read(&Encoder::SampleRateHz); }
    size_t NumChannels() const override { return read(&Encoder::NumChannels); }
    int RtpTimestampRateHz() const override { return read(&Encoder::RtpTimestampRateHz); }
    size_t Num10MsFramesInNextPacket() const override { return 1; }
    size_t Max10MsFramesInAPacket() const override { return 1; }
    int GetTargetBitrate() const override { return read(&Encoder::GetTargetBitrate); }
    bool GetDtx() const override { return read(&Encoder::GetDtx); }
    absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
        return read(&Encoder::GetFrameLengthRange);
    }

    // The others still encode with it.
    void Reset() override {}

    // Settings that come from the format, the same for every peer that shares it.
    bool SetFec(bool enable) override {
        return m_encoding->with([&](Encoder& e) { return e.SetFec(enable); });
    }
    bool SetDtx(bool enable) override {
        return m_encoding->with([&](Encoder& e) { return e.SetDtx(enable); });
    }
    bool SetApplication(Application application) override {
        return m_encoding->with([&](Encoder& e) { return e.SetApplication(application); });
    }
    void SetMaxPlaybackRate(int frequencyHz) override {
        m_encoding->with([&](Encoder& e) { e.SetMaxPlaybackRate(frequencyHz); });
    }

    // What this peer's path allows and costs: the shared encoder follows the poorest path.
    void OnReceivedOverhead(size_t bytesPerPacket) override { m_encoding->setOverhead(this, bytesPerPacket); }
    void OnReceivedUplinkPacketLossFraction(float fraction) override { m_encoding->setPacketLoss(this, fraction); }
    void OnReceivedTargetAudioBitrate(int bitsPerSecond) override {
        m_encoding->setBandwidth(this, bitsPerSecond, absl::nullopt);
    }
    void OnReceivedUplinkBandwidth(int bitsPerSecond, absl::optional<int64_t> periodMs) override {
        m_encoding->setBandwidth(this, bitsPerSecond, periodMs);
    }
    void OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) override {
        m_encoding->setBandwidth(this, static_cast<int>(update.target_bitrate.bps()), update.bwe_period.ms());
    }

protected:
    EncodedInfo EncodeImpl(uint32_t rtpTimestamp, ::rtc::ArrayView<const int16_t> audio,
                           ::rtc::Buffer* encoded) override {
        EncodedInfo info = m_encoding->encode(this, rtpTimestamp, audio, encoded);
        info.encoded_timestamp = rtpTimestamp;
        info.payload_type = m_payloadType;
        return info;
    }

private:
    template <typename Result>
    Result read(Result (Encoder::*getter)() const) const {
        return m_encoding->with([&](Encoder& e) { return (e.*getter)(); });
    }

    std::shared_ptr<SharedAudioEncoding> m_encoding;
    int m_payloadType;
};

}  // namespace

std::unique_ptr<webrtc::AudioEncoder> shareAudioEncoding(std::shared_ptr<SharedAudioEncoding> encoding,
                                                         int payloadType) {
    return std::make_unique<PeerAudioEncoder>(std::move(encoding), payloadType);
}

std::shared_ptr<SharedAudioEncoding> makeSharedAudioEncoding(std::unique_ptr<webrtc::AudioEncoder> encoder) {
    return std::make_shared<SharedAudioEncoding>(std::move(encoder));
}

}  // namespace talvoro::rtc::lw
