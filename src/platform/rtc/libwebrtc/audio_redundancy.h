// The order of audio codecs that has every peer able to take redundant audio (RFC 2198)
// receive it from us.
#pragma once

#include <api/rtp_parameters.h>

#include <vector>

namespace talvoro::rtc::lw {

// libwebrtc sends RED only to a peer whose description lists RED ahead of the codec it
// carries; ours offer and answer it so. A peer that lists no RED still gets plain Opus.
std::vector<webrtc::RtpCodecCapability> redundancyFirst(const webrtc::RtpCapabilities& audio);

}  // namespace talvoro::rtc::lw
