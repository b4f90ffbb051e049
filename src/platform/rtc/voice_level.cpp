/*
 * Folds the loudest sample of every block into one atomic peak, which take() reads and resets to
 * -1, so silence (0) and no audio at all stay distinct without a lock.
 */
#include "platform/rtc/voice_level.h"

#include <algorithm>
#include <cmath>

namespace talvoro::rtc {

namespace {

constexpr double kFullScale = 32767.0;

}  // namespace

void VoiceLevel::onAudio(const std::int16_t* samples, std::size_t frames, int /*sampleRate*/,
                         std::size_t channels) {
    std::int32_t peak = 0;
    for (std::size_t i = 0; i < frames * channels; ++i) {
        peak = std::max(peak, std::abs(static_cast<std::int32_t>(samples[i])));
    }
    addPeak(peak);
}

void VoiceLevel::add(const float* samples, std::size_t count) {
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        peak = std::max(peak, std::abs(samples[i]));
    }
    addPeak(static_cast<std::int32_t>(std::min(peak, 32768.0F)));
}

void VoiceLevel::addPeak(std::int32_t peak) {
    std::int32_t seen = m_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so a quieter block never replaces a louder one.
    while (seen < peak && !m_peak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
    }
}

std::optional<double> VoiceLevel::take() {
    const std::int32_t peak = m_peak.exchange(-1, std::memory_order_relaxed);
    if (peak < 0) {
        return std::nullopt;
    }
    // A sample of -32768 gives 32768 / 32767, just over 1, hence the cap; 16384 at volume 0.5
    // gives about 0.25.
    return m_muted ? 0.0 : std::min(1.0, peak / kFullScale * m_volume);
}

}  // namespace talvoro::rtc
