#include "platform/audio/playout_limiter.h"

#include <algorithm>
#include <cmath>

namespace talvoro::audio {

namespace {
constexpr float kFullScale = 32768;
constexpr float kReleaseSeconds = 0.05f;  // time constant of the way back up
}  // namespace

PlayoutLimiter::PlayoutLimiter(float makeupGain, int sampleRate)
    : m_makeupGain(makeupGain),
      m_releaseFactor(std::exp(-1.0f / (kReleaseSeconds * static_cast<float>(sampleRate)))) {}

void PlayoutLimiter::process(std::span<std::int16_t> frame) {
    int peak = 0;
    for (const std::int16_t sample : frame) {
        peak = std::max(peak, std::abs(int(sample)));
    }
    const float level = m_makeupGain * static_cast<float>(peak) / kFullScale;
    // The whole frame is known before it plays: the gain that keeps its loudest sample at
    // the ceiling holds from its first sample on, so nothing ever passes the ceiling.
    const float allowed = level > kCeiling ? kCeiling / level : 1.0f;
    for (std::int16_t& sample : frame) {
        const float released = 1.0f - (1.0f - m_gain) * m_releaseFactor;
        // Within a thousandth of a decibel it is back: floats would creep there forever.
        m_gain = std::min(allowed, released > 0.9999f ? 1.0f : released);
        const float scaled = std::round(static_cast<float>(sample) * m_makeupGain * m_gain);
        sample = static_cast<std::int16_t>(std::clamp(scaled, -kFullScale, kFullScale - 1));
    }
}

}  // namespace talvoro::audio
