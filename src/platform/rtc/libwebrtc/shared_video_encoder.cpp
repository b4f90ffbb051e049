/*
 * Lets many peer connections drive one real encoder. SharedVideoEncoderFactory finds a live
 * SharedEncoderCore for the requested format, or builds one around an encoder from the wrapped
 * factory, and returns a PeerEncoder that forwards to it. The core encodes a frame for the first
 * peer that passes it, and its own callback hands the result to the registered peers. Peers own
 * the core through shared pointers while the factory keeps weak ones, so the real encoder is
 * released with its last peer.
 */
#include "platform/rtc/libwebrtc/shared_video_encoder.h"

#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace talvoro::rtc::lw {

namespace {

// The real encoder, and every peer encoder that takes its output. Peer connections call
// their encoders on threads of their own, so every entry point locks.
class SharedEncoderCore : public webrtc::EncodedImageCallback {
public:
    using Peer = const void*;

    explicit SharedEncoderCore(std::unique_ptr<webrtc::VideoEncoder> encoder)
        : m_encoder(std::move(encoder)) {
        m_encoder->RegisterEncodeCompleteCallback(this);
    }
    ~SharedEncoderCore() override { m_encoder->Release(); }

    // A peer that comes later finds the encoder running at the same size and leaves it be;
    // the key frame it needs comes with its first frame's request.
    int initEncode(const webrtc::VideoCodec& codec,
                   const webrtc::VideoEncoder::Settings& settings) {
        const std::lock_guard lock(m_mutex);
        // Only the size is compared: whatever else differs in a later peer's codec or settings is
        // ignored. Another size sets the one encoder up again for all peers.
        if (m_initialized && codec.width == m_codec.width && codec.height == m_codec.height) {
            return WEBRTC_VIDEO_CODEC_OK;
        }
        const int result = m_encoder->InitEncode(&codec, settings);
        // After a failure encode() drops frames and _applyRates() does nothing, and the next
        // initEncode() tries again even at the same size.
        m_initialized = result == WEBRTC_VIDEO_CODEC_OK;
        m_codec = codec;
        _applyRates();
        return result;
    }

    void attach(Peer peer, webrtc::EncodedImageCallback* callback) {
        const std::lock_guard lock(m_mutex);
        m_callbacks[peer] = callback;
    }

    void detach(Peer peer) {
        const std::lock_guard lock(m_mutex);
        m_callbacks.erase(peer);
        // The peer that left may have been the lowest: with peers at 500 and 2000 kbps, losing the
        // first lets the encoder rise to 2000.
        if (m_rates.erase(peer) > 0) {
            _applyRates();
        }
    }

    // Every peer passes the same frames; the first to pass one has it encoded for all.
    int encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) {
        const std::lock_guard lock(m_mutex);
        const bool keyRequested =
            types != nullptr &&
            std::ranges::find(*types, webrtc::VideoFrameType::kVideoFrameKey) != types->end();
        // If peer A passes the frame stamped 1000 and it is encoded, peer B's copy has 1000 <=
        // 1000 and is skipped; B still gets the image through its callback.
        const bool stale = frame.timestamp_us() <= m_lastFrameUs;
        const bool otherSize = frame.width() != m_codec.width || frame.height() != m_codec.height;
        if (!m_initialized || stale || otherSize) {
            // A skipped call may carry the key frame request of a peer that has just joined, so
            // the request is kept for the next frame that is encoded. The skip itself is reported
            // as success.
            m_keyFramePending = m_keyFramePending || keyRequested;
            return WEBRTC_VIDEO_CODEC_OK;
        }
        // Set before encoding, so a frame whose encoding fails is not tried again when the next
        // peer passes it.
        m_lastFrameUs = frame.timestamp_us();
        if (!m_keyFramePending) {
            return m_encoder->Encode(frame, types);
        }
        m_keyFramePending = false;
        // The list keeps the caller's length, one entry per simulcast stream, and has at least one
        // entry when the caller passed none.
        const std::vector<webrtc::VideoFrameType> keyFrames(
            std::max<size_t>(1, types != nullptr ? types->size() : 0),
            webrtc::VideoFrameType::kVideoFrameKey);
        return m_encoder->Encode(frame, &keyFrames);
    }

    // One stream for all: it follows the peer with the least bandwidth. A peer with none
    // (its connection is down) does not hold the others back.
    void setRates(Peer peer, const webrtc::VideoEncoder::RateControlParameters& rates) {
        const std::lock_guard lock(m_mutex);
        m_rates.insert_or_assign(peer, rates);
        _applyRates();
    }

    [[nodiscard]] webrtc::VideoEncoder::EncoderInfo encoderInfo() const {
        const std::lock_guard lock(m_mutex);
        return m_encoder->GetEncoderInfo();
    }

    // Called by the real encoder inside encode(), with the lock held.
    Result OnEncodedImage(const webrtc::EncodedImage& image,
                          const webrtc::CodecSpecificInfo* info) override {
        // The mutex is not recursive, so a callback that calls back into this core on the same
        // thread would deadlock.
        for (const auto& [peer, callback] : m_callbacks) {
            callback->OnEncodedImage(image, info);
        }
        return Result(Result::OK);
    }

    void OnDroppedFrame(DropReason reason) override {
        for (const auto& [peer, callback] : m_callbacks) {
            callback->OnDroppedFrame(reason);
        }
    }

private:
    void _applyRates() {
        const webrtc::VideoEncoder::RateControlParameters* lowest = nullptr;
        // Rates of 0, 800 and 2000 kbps select 800. When all are zero, or none is known, nothing
        // is set and the encoder keeps its last rates. Rates that arrive before initialization
        // wait in m_rates until initEncode() applies them.
        for (const auto& [peer, rates] : m_rates) {
            const uint32_t bps = rates.bitrate.get_sum_bps();
            if (bps > 0 && (lowest == nullptr || bps < lowest->bitrate.get_sum_bps())) {
                lowest = &rates;
            }
        }
        if (lowest != nullptr && m_initialized) {
            m_encoder->SetRates(*lowest);
        }
    }

    mutable std::mutex m_mutex;
    std::unique_ptr<webrtc::VideoEncoder> m_encoder;
    // The setup last asked for, stored even if it failed; encode() drops frames of any other size
    // until a peer initializes with that size.
    webrtc::VideoCodec m_codec;
    bool m_initialized = false;
    bool m_keyFramePending = false;
    // Below zero so that a first frame stamped 0 is not taken for a repeat.
    int64_t m_lastFrameUs = -1;
    // Keyed by the PeerEncoder's address and not owned; a peer must detach before it is destroyed,
    // or the core would call a stale pointer.
    std::map<Peer, webrtc::EncodedImageCallback*> m_callbacks;
    std::map<Peer, webrtc::VideoEncoder::RateControlParameters> m_rates;
};

// What one peer connection holds: its share of the core.
class PeerEncoder : public webrtc::VideoEncoder {
public:
    explicit PeerEncoder(std::shared_ptr<SharedEncoderCore> core) : m_core(std::move(core)) {}
    // Detaches while m_core is still held; if this was the last peer, destroying the member
    // afterwards releases the real encoder.
    ~PeerEncoder() override { m_core->detach(this); }

    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
        return m_core->initEncode(*codec, settings);
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        if (callback != nullptr) {
            m_core->attach(this, callback);
        } else {
            m_core->detach(this);
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t Release() override {
        // Leaves the real encoder running for the other peers. This peer's callback and rates are
        // both dropped, so it gets no more images until it registers a callback again.
        m_core->detach(this);
        return WEBRTC_VIDEO_CODEC_OK;
    }
    int32_t Encode(const webrtc::VideoFrame& frame,
                   const std::vector<webrtc::VideoFrameType>* types) override {
        return m_core->encode(frame, types);
    }
    void SetRates(const RateControlParameters& rates) override { m_core->setRates(this, rates); }
    [[nodiscard]] EncoderInfo GetEncoderInfo() const override { return m_core->encoderInfo(); }

private:
    std::shared_ptr<SharedEncoderCore> m_core;
};

class SharedVideoEncoderFactory : public webrtc::VideoEncoderFactory {
public:
    explicit SharedVideoEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory)
        : m_factory(std::move(factory)) {}

    [[nodiscard]] std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        return m_factory->GetSupportedFormats();
    }
    [[nodiscard]] CodecSupport QueryCodecSupport(
        const webrtc::SdpVideoFormat& format,
        absl::optional<std::string> scalabilityMode) const override {
        return m_factory->QueryCodecSupport(format, std::move(scalabilityMode));
    }

    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
        const webrtc::SdpVideoFormat& format) override {
        // Held through lookup and creation, so that two connections asking for the same format at
        // once end up with one core.
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_cores, [](const auto& entry) { return entry.second.expired(); });
        auto found =
            std::ranges::find_if(m_cores, [&](const auto& entry) { return entry.first == format; });
        // Peers go away without taking this mutex, so the core may expire even after the cleanup
        // above; lock() then returns null and a new one is made.
        std::shared_ptr<SharedEncoderCore> core =
            found != m_cores.end() ? found->second.lock() : nullptr;
        if (!core) {
            std::unique_ptr<webrtc::VideoEncoder> encoder = m_factory->CreateVideoEncoder(format);
            if (!encoder) {
                return nullptr;
            }
            core = std::make_shared<SharedEncoderCore>(std::move(encoder));
            m_cores.emplace_back(format, core);
        }
        return std::make_unique<PeerEncoder>(std::move(core));
    }

private:
    std::unique_ptr<webrtc::VideoEncoderFactory> m_factory;
    std::mutex m_mutex;
    std::vector<std::pair<webrtc::SdpVideoFormat, std::weak_ptr<SharedEncoderCore>>> m_cores;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> createSharedVideoEncoderFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> factory) {
    return std::make_unique<SharedVideoEncoderFactory>(std::move(factory));
}

}  // namespace talvoro::rtc::lw
