#include "platform/rtc/libwebrtc/shared_audio_encoder.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <ranges>
#include <vector>

namespace talvoro::rtc::lw {

// The real encoder and the frames it encoded last. Peer connections call their encoders on
// task queues of their own, so every entry point locks.
class SharedAudioEncoding {
public:
    using Peer = const void*;

    explicit SharedAudioEncoding(std::unique_ptr<webrtc::AudioEncoder> encoder) : m_encoder(std::move(encoder)) {}

    // Each peer passes every frame, in order, on its own queue: a frame a peer passes was
    // passed to the others at the same moment, so it is the oldest of those encoded since
    // this peer's last one, or the next to encode. Its content tells it apart; a sound that
    // repeats is told apart by that order.
    webrtc::AudioEncoder::EncodedInfo encode(Peer peer, ::rtc::ArrayView<const int16_t> audio, ::rtc::Buffer* encoded) {
        const std::lock_guard lock(m_mutex);
        // A peer that just came in starts at the newest frame.
        const auto [last, _] = m_lastSent.try_emplace(peer, m_sequence - 1);
        auto frame = std::ranges::find_if(m_recent, [&](const Frame& f) {
            return f.sequence > last->second && std::ranges::equal(f.audio, audio);
        });
        if (frame == m_recent.end()) {
            Frame next{++m_sequence, std::vector<int16_t>(audio.begin(), audio.end()), {}, {}};
            next.info = m_encoder->Encode(m_timestamp, audio, &next.packet);
            m_timestamp += static_cast<uint32_t>(m_encoder->RtpTimestampRateHz() / 100);
            m_recent.push_back(std::move(next));
            if (m_recent.size() > kRecentFrames) {
                m_recent.pop_front();
            }
            frame = std::prev(m_recent.end());
        }
        last->second = frame->sequence;
        encoded->AppendData(frame->packet);
        return frame->info;
    }

    void setBandwidth(Peer peer, int bitsPerSecond, absl::optional<int64_t> periodMs) {
        const std::lock_guard lock(m_mutex);
        m_bandwidths[peer] = bitsPerSecond;
        m_periodMs = periodMs;
        _applyRates();
    }

    void setPacketLoss(Peer peer, float fraction) {
        const std::lock_guard lock(m_mutex);
        m_losses[peer] = fraction;
        _applyRates();
    }

    void detach(Peer peer) {
        const std::lock_guard lock(m_mutex);
        m_lastSent.erase(peer);
        if (m_bandwidths.erase(peer) + m_losses.erase(peer) > 0) {
            _applyRates();
        }
    }

    // Calls `read` on the real encoder, under the lock.
    template <typename Read>
    auto with(Read read) {
        const std::lock_guard lock(m_mutex);
        return read(*m_encoder);
    }

private:
    static constexpr size_t kRecentFrames = 16;  // 160 ms: more than queues run apart

    struct Frame {
        uint64_t sequence;
        std::vector<int16_t> audio;
        ::rtc::Buffer packet;
        webrtc::AudioEncoder::EncodedInfo info;
    };

    void _applyRates() {
        if (!m_bandwidths.empty()) {
            const auto least = std::ranges::min(m_bandwidths | std::views::values);
            m_encoder->OnReceivedUplinkBandwidth(least, m_periodMs);
        }
        if (!m_losses.empty()) {
            m_encoder->OnReceivedUplinkPacketLossFraction(std::ranges::max(m_losses | std::views::values));
        }
    }

    std::mutex m_mutex;
    std::unique_ptr<webrtc::AudioEncoder> m_encoder;
    std::deque<Frame> m_recent;  // oldest first
    uint64_t m_sequence = 0;     // of the newest frame
    std::map<Peer, uint64_t> m_lastSent;
    uint32_t m_timestamp = 0;
    std::map<Peer, int> m_bandwidths;
    std::map<Peer, float> m_losses;
    absl::optional<int64_t> m_periodMs;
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
    void OnReceivedOverhead(size_t bytesPerPacket) override {
        m_encoding->with([&](Encoder& e) { e.OnReceivedOverhead(bytesPerPacket); });
    }

    // What this peer's path allows: the shared encoder follows the poorest path.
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
        EncodedInfo info = m_encoding->encode(this, audio, encoded);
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
