// The capture settings chosen in the screen share dialog. The bitrate chosen there goes
// beside it, to the senders rather than to the capture.
#pragma once

#include <cstdint>

namespace talvoro {

struct ScreenConfig {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frameRate = 0;
};

}  // namespace talvoro
