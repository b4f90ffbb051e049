/*
 * Works on its own copy of the peer's parameters, so the caller's map is unchanged, and returns
 * that copy with at most "ptime" added.
 */
#include "platform/rtc/opus_frames.h"

#include <charconv>

namespace talvoro::rtc {

std::map<std::string, std::string> withShortFrames(std::map<std::string, std::string> peerParameters) {
    const auto minimum = peerParameters.find("minptime");
    if (peerParameters.contains("ptime") || minimum == peerParameters.end()) {
        return peerParameters;
    }
    const std::string& text = minimum->second;
    int minimumMs = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minimumMs);
    // The whole text must be a number from 1 to 10: "10" passes, while "20", "0" and "10ms" leave
    // the parameters as they were.
    if (error == std::errc() && end == text.data() + text.size() && minimumMs > 0 && minimumMs <= kShortOpusFrameMs) {
        peerParameters["ptime"] = std::to_string(kShortOpusFrameMs);
    }
    return peerParameters;
}

}  // namespace talvoro::rtc
