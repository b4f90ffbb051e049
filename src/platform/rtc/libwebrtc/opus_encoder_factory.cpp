/*
 * Makes Opus encoders through libwebrtc's own factory, after forPeer has rewritten the format's
 * parameters. A format whose resulting ptime is not the short frame length gets an encoder of its
 * own. One with the short length is looked up among the encodings still alive, so that equal
 * formats are encoded once and each caller receives a share of that encoding.
 */
#include "platform/rtc/libwebrtc/opus_encoder_factory.h"

#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>

#include <mutex>
#include <vector>

#include "platform/rtc/libwebrtc/shared_audio_encoder.h"
#include "platform/rtc/opus_frames.h"

namespace talvoro::rtc::lw {

namespace {

webrtc::SdpAudioFormat forPeer(webrtc::SdpAudioFormat format) {
    format.parameters = withShortFrames(std::move(format.parameters));
    return format;
}

class OpusEncoderFactory : public webrtc::AudioEncoderFactory {
public:
    std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override { return m_opus->GetSupportedEncoders(); }

    absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
        return m_opus->QueryAudioEncoder(forPeer(format));
    }

    std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
        int payloadType, const webrtc::SdpAudioFormat& format,
        absl::optional<webrtc::AudioCodecPairId> codecPairId) override {
        const webrtc::SdpAudioFormat peerFormat = forPeer(format);
        const auto ptime = peerFormat.parameters.find("ptime");
        // Parameters are text, so the lengths are compared as text; a missing ptime also means no
        // sharing.
        if (ptime == peerFormat.parameters.end() || ptime->second != std::to_string(kShortOpusFrameMs)) {
            return m_opus->MakeAudioEncoder(payloadType, peerFormat, codecPairId);
        }
        // Held through the lookup and the creation, so that two calls at once cannot both miss and
        // encode the same format twice.
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_encodings, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [sharedFormat, encoding] : m_encodings) {
            // The last share may go on another thread at any moment.
            if (auto alive = encoding.lock(); alive && sharedFormat == peerFormat) {
                // payloadType is this peer's own, while the encoding may have been made with
                // another's.
                return shareAudioEncoding(std::move(alive), payloadType);
            }
        }
        auto encoder = m_opus->MakeAudioEncoder(payloadType, peerFormat, codecPairId);
        if (!encoder) {
            return nullptr;
        }
        auto encoding = makeSharedAudioEncoding(std::move(encoder));
        // Only a weak reference is kept here, so the list does not keep an encoding alive once its
        // shares are gone.
        m_encodings.emplace_back(peerFormat, encoding);
        return shareAudioEncoding(std::move(encoding), payloadType);
    }

private:
    ::rtc::scoped_refptr<webrtc::AudioEncoderFactory> m_opus =
        webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>();
    std::mutex m_mutex;
    // Encodings alive, by the format they encode.
    std::vector<std::pair<webrtc::SdpAudioFormat, std::weak_ptr<SharedAudioEncoding>>> m_encodings;
};

}  // namespace

::rtc::scoped_refptr<webrtc::AudioEncoderFactory> createOpusEncoderFactory() {
    return ::rtc::make_ref_counted<OpusEncoderFactory>();
}

}  // namespace talvoro::rtc::lw
