#include "platform/rtc/libwebrtc/shared_audio_encoder.h"

#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/make_ref_counted.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace talvoro::rtc::lw {

namespace {

constexpr int kSharedFrameMs = 20;
constexpr size_t kBlocksPerFrame = kSharedFrameMs / 10;
// Connections run a few blocks apart at most (their encoder queues share a thread); a
// second of history covers a slow spell.
constexpr size_t kKeptBlocks = 100;

using Config = webrtc::AudioEncoderOpusConfig;

// What makes two encoders' output interchangeable.
auto keyOf(const Config& c) {
    return std::make_tuple(c.frame_size_ms, c.num_channels, static_cast<int>(c.application),
                           c.bitrate_bps.value_or(0), c.fec_enabled, c.cbr_enabled,
                           c.max_playback_rate_hz, c.complexity, c.dtx_enabled);
}
using Key = decltype(keyOf(std::declval<Config>()));

bool same(const std::vector<int16_t>& kept, ::rtc::ArrayView<const int16_t> audio) {
    return std::equal(kept.begin(), kept.end(), audio.begin(), audio.end());
}

// Where one connection's encoder stands in the shared sequence of blocks.
struct Position {
    std::optional<uint64_t> next;  // the block it should pass next; none before the first
    uint32_t lastRtp = 0;
    std::optional<uint64_t> frameStart;  // the shared frame it passed the first block of
    uint32_t frameStartRtp = 0;
    bool alone = false;              // encoding its own audio for now
    size_t aloneBlocksBuffered = 0;  // of a frame its own encoder has not finished
    std::vector<int16_t> previous;   // while alone: its last block, to see when it lines up
};

// The real encoder and the last blocks and frames it made. Called from every connection's
// encoder queue, so every entry point locks.
class SharedOpus {
public:
    explicit SharedOpus(const Config& config)
        : m_encoder(webrtc::AudioEncoderOpus::MakeAudioEncoder(config, 0)) {}

    int targetBitrate() const {
        const std::lock_guard lock(m_mutex);
        return m_encoder->GetTargetBitrate();
    }

    // The loss a connection's receiver reported last. The one encoding carries in-band FEC
    // sized for the worst of them: a receiver that loses little pays only the bits.
    void reportLoss(const void* connection, float fraction) {
        const std::lock_guard lock(m_mutex);
        m_losses[connection] = fraction;
        float worst = 0;
        for (const auto& [_, loss] : m_losses) {
            worst = std::max(worst, loss);
        }
        m_encoder->OnReceivedUplinkPacketLossFraction(worst);
    }

    void forget(const void* connection) {
        const std::lock_guard lock(m_mutex);
        m_losses.erase(connection);
    }

    // Whether the caller's block is the shared block `index` and, when it finishes a
    // frame, that frame's bytes. Returns the block's index, or none when the caller's audio
    // is not the shared audio.
    struct Result {
        std::optional<uint64_t> index;
        bool frameFirst = false;
        std::optional<std::vector<uint8_t>> frame;  // set when `index` ends a frame
        bool speech = true;
    };

    // `expected`: the index the caller would pass now if its audio went on as before. It
    // adds a new block only from there, or on its first block, and only when `mayAdd`
    // (it shares, or its own last block was the shared one): a connection with other audio
    // must not interleave it into everyone's stream.
    Result locate(std::optional<uint64_t> expected, ::rtc::ArrayView<const int16_t> audio,
                  bool mayAdd) {
        const std::lock_guard lock(m_mutex);
        Result result;
        if (expected && *expected < m_nextIndex) {
            if (const Block* block = _block(*expected); block && same(block->samples, audio)) {
                result.index = *expected;
            }
        } else if (expected && *expected == m_nextIndex && mayAdd) {
            result.index = _encode(audio);
        }
        if (!result.index) {
            // The newest of the kept blocks with these samples (silence and steady tones
            // repeat: any of them encodes the same).
            for (auto it = m_blocks.rbegin(); it != m_blocks.rend(); ++it) {
                if (same(it->samples, audio)) {
                    result.index = it->index;
                    break;
                }
            }
        }
        if (!result.index && !expected && mayAdd) {
            result.index = _encode(audio);
        }
        if (!result.index) {
            return result;
        }
        result.frameFirst = (*result.index - m_firstIndex) % kBlocksPerFrame == 0;
        const uint64_t frameLast = *result.index;
        if ((frameLast - m_firstIndex) % kBlocksPerFrame == kBlocksPerFrame - 1) {
            if (auto it = m_frames.find(frameLast); it != m_frames.end()) {
                result.frame = it->second.bytes;
                result.speech = it->second.speech;
            }
        }
        return result;
    }

    // Whether the shared block `index` holds these samples.
    bool holds(uint64_t index, ::rtc::ArrayView<const int16_t> audio) const {
        const std::lock_guard lock(m_mutex);
        const Block* block = _block(index);
        return block != nullptr && same(block->samples, audio);
    }

private:
    struct Block {
        uint64_t index;
        std::vector<int16_t> samples;
    };
    struct Frame {
        std::vector<uint8_t> bytes;
        bool speech = true;
    };

    const Block* _block(uint64_t index) const {
        if (m_blocks.empty() || index < m_blocks.front().index || index > m_blocks.back().index) {
            return nullptr;
        }
        return &m_blocks[index - m_blocks.front().index];
    }

    uint64_t _encode(::rtc::ArrayView<const int16_t> audio) {
        const uint64_t index = m_nextIndex++;
        m_blocks.push_back({index, std::vector<int16_t>(audio.begin(), audio.end())});
        if (m_blocks.size() > kKeptBlocks) {
            m_blocks.pop_front();
        }
        ::rtc::Buffer encoded;
        const auto info = m_encoder->Encode(m_rtp, audio, &encoded);
        m_rtp += static_cast<uint32_t>(audio.size() / m_encoder->NumChannels());
        if ((index - m_firstIndex) % kBlocksPerFrame == kBlocksPerFrame - 1) {
            m_frames[index] = {std::vector<uint8_t>(encoded.begin(), encoded.end()), info.speech};
            while (m_frames.size() > kKeptBlocks / kBlocksPerFrame) {
                m_frames.erase(m_frames.begin());
            }
        }
        return index;
    }

    mutable std::mutex m_mutex;
    std::unique_ptr<webrtc::AudioEncoder> m_encoder;
    uint32_t m_rtp = 0;
    const uint64_t m_firstIndex = 0;
    uint64_t m_nextIndex = 0;
    std::deque<Block> m_blocks;
    std::map<uint64_t, Frame> m_frames;     // by the index of their last block
    std::map<const void*, float> m_losses;  // by connection
};

// A connection's encoder: its frames come from the shared one while its audio is the
// shared audio.
class SharedOpusEncoder : public webrtc::AudioEncoder {
public:
    SharedOpusEncoder(std::shared_ptr<SharedOpus> shared, const Config& config, int payloadType)
        : m_shared(std::move(shared)), m_config(config), m_payloadType(payloadType) {}
    ~SharedOpusEncoder() override { m_shared->forget(this); }

    int SampleRateHz() const override { return 48000; }
    size_t NumChannels() const override { return m_config.num_channels; }
    int RtpTimestampRateHz() const override { return 48000; }
    size_t Num10MsFramesInNextPacket() const override { return kBlocksPerFrame; }
    size_t Max10MsFramesInAPacket() const override { return kBlocksPerFrame; }
    int GetTargetBitrate() const override { return m_shared->targetBitrate(); }
    void Reset() override {
        m_at = Position();
        m_alone.reset();
    }
    // Called on the network thread for each receiver report of this connection, under the
    // lock its encoding takes too.
    void OnReceivedUplinkPacketLossFraction(float fraction) override {
        m_shared->reportLoss(this, fraction);
        m_loss = fraction;
        if (m_alone) {
            m_alone->OnReceivedUplinkPacketLossFraction(fraction);
        }
    }
    absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange()
        const override {
        return std::make_pair(webrtc::TimeDelta::Millis(kSharedFrameMs),
                              webrtc::TimeDelta::Millis(kSharedFrameMs));
    }

protected:
    EncodedInfo EncodeImpl(uint32_t rtpTimestamp, ::rtc::ArrayView<const int16_t> audio,
                           ::rtc::Buffer* encoded) override {
        const size_t samples = audio.size() / m_config.num_channels;
        const bool continuous = m_at.next && rtpTimestamp == m_at.lastRtp + samples;
        m_at.lastRtp = rtpTimestamp;
        // Alone, it may add to the shared blocks again once its last block was the shared
        // one: it leads the others with the same audio.
        const bool mayAdd = !m_at.alone || (continuous && *m_at.next > 0 &&
                                            m_shared->holds(*m_at.next - 1, m_at.previous));
        m_at.previous.assign(audio.begin(), audio.end());
        const auto found = m_shared->locate(continuous ? m_at.next : std::nullopt, audio, mayAdd);
        // The index this block stands at, shared or not: where the next one is looked for.
        if (found.index) {
            m_at.next = *found.index + 1;
        } else if (m_at.next) {
            ++*m_at.next;
        }
        const bool canShare =
            found.index && (!m_at.alone || (found.frameFirst && m_at.aloneBlocksBuffered == 0));
        if (!canShare) {
            return _encodeAlone(rtpTimestamp, audio, encoded);
        }
        m_at.alone = false;
        EncodedInfo info;
        if (found.frameFirst) {
            m_at.frameStart = *found.index;
            m_at.frameStartRtp = rtpTimestamp;
            return info;
        }
        // Only a frame whose first block this connection passed as well: its timestamp is
        // that block's.
        if (!found.frame || m_at.frameStart != *found.index + 1 - kBlocksPerFrame) {
            return info;
        }
        encoded->AppendData(found.frame->data(), found.frame->size());
        info.encoded_bytes = found.frame->size();
        info.encoded_timestamp = m_at.frameStartRtp;
        info.payload_type = m_payloadType;
        info.speech = found.speech;
        info.encoder_type = CodecType::kOpus;
        m_at.frameStart.reset();
        return info;
    }

private:
    EncodedInfo _encodeAlone(uint32_t rtpTimestamp, ::rtc::ArrayView<const int16_t> audio,
                             ::rtc::Buffer* encoded) {
        if (!m_alone) {
            m_alone = webrtc::AudioEncoderOpus::MakeAudioEncoder(m_config, m_payloadType);
            m_alone->OnReceivedUplinkPacketLossFraction(m_loss);
        }
        m_at.alone = true;
        m_at.frameStart.reset();
        m_at.aloneBlocksBuffered = (m_at.aloneBlocksBuffered + 1) % kBlocksPerFrame;
        return m_alone->Encode(rtpTimestamp, audio, encoded);
    }

    std::shared_ptr<SharedOpus> m_shared;
    const Config m_config;
    const int m_payloadType;
    Position m_at;
    std::unique_ptr<webrtc::AudioEncoder> m_alone;
    float m_loss = 0;  // what this connection's receiver reported last
};

class SharedOpusFactory : public webrtc::AudioEncoderFactory {
public:
    std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override {
        std::vector<webrtc::AudioCodecSpec> specs;
        webrtc::AudioEncoderOpus::AppendSupportedEncoders(&specs);
        return specs;
    }

    absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(
        const webrtc::SdpAudioFormat& format) override {
        const auto config = webrtc::AudioEncoderOpus::SdpToConfig(format);
        if (!config) {
            return absl::nullopt;
        }
        return webrtc::AudioEncoderOpus::QueryAudioEncoder(*config);
    }

    // Called on the worker thread.
    std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
        int payloadType, const webrtc::SdpAudioFormat& format,
        absl::optional<webrtc::AudioCodecPairId> pairId) override {
        auto config = webrtc::AudioEncoderOpus::SdpToConfig(format);
        if (!config || !config->IsOk()) {
            return nullptr;
        }
        if (config->frame_size_ms != kSharedFrameMs) {
            return webrtc::AudioEncoderOpus::MakeAudioEncoder(*config, payloadType, pairId);
        }
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_shared, [](const auto& entry) { return entry.second.expired(); });
        std::shared_ptr<SharedOpus> shared = m_shared[keyOf(*config)].lock();
        if (!shared) {
            shared = std::make_shared<SharedOpus>(*config);
            m_shared[keyOf(*config)] = shared;
        }
        return std::make_unique<SharedOpusEncoder>(std::move(shared), *config, payloadType);
    }

private:
    std::mutex m_mutex;
    std::map<Key, std::weak_ptr<SharedOpus>> m_shared;
};

}  // namespace

::rtc::scoped_refptr<webrtc::AudioEncoderFactory> createSharedOpusEncoderFactory() {
    return ::rtc::make_ref_counted<SharedOpusFactory>();
}

}  // namespace talvoro::rtc::lw
