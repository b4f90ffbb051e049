// How long the Opus frames we send a peer are. libwebrtc's default is 20 ms, but the
// listener waits for a whole frame before it can play any of it and its jitter buffer holds
// at least one, so a frame's length is paid for about twice in the delay. We send 10 ms
// frames to a peer whose description takes them: a "minptime" of 10 or less (browsers and
// libwebrtc write 10 by default) and no "ptime" of its own, which is left as it asked.
#pragma once

#include <map>
#include <string>

namespace talvoro::rtc {

inline constexpr int kShortOpusFrameMs = 10;

// The peer's Opus format parameters with "ptime" set to 10 ms where the peer takes it.
std::map<std::string, std::string> withShortFrames(std::map<std::string, std::string> peerParameters);

}  // namespace talvoro::rtc
