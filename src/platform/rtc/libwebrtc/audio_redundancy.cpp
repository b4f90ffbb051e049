/*
 * Moves RED to the front of a copy of the audio codecs.
 */
#include "platform/rtc/libwebrtc/audio_redundancy.h"

#include <absl/strings/match.h>
#include <algorithm>

namespace talvoro::rtc::lw {

std::vector<webrtc::RtpCodecCapability> redundancyFirst(const webrtc::RtpCapabilities& audio) {
    std::vector<webrtc::RtpCodecCapability> codecs = audio.codecs;
    // Stable, so the other codecs keep their order; without RED nothing moves.
    std::stable_partition(codecs.begin(), codecs.end(), [](const auto& codec) {
        return absl::EqualsIgnoreCase(codec.name, "red");
    });
    return codecs;
}

}  // namespace talvoro::rtc::lw
