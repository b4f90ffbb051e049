// The level of a voice as the speaking indicator reads it, from the frames the engine already
// delivers: the loudest sample since the last reading, over full scale, as the engine's own
// "audioLevel" statistic measures it, scaled by the listener's volume.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/rtc/engine.h"

namespace talvoro::rtc {

class VoiceLevel : public AudioSink {
public:
    // Called on the engine's audio threads.
    void onAudio(const std::int16_t* samples, std::size_t frames, int sampleRate,
                 std::size_t channels) override;
    // Samples in the 16-bit range, as the engine's audio processing holds them.
    void add(const float* samples, std::size_t count);

    // Called on one thread. The level (0.0 to 1.0) of what came since the last call; none
    // when nothing came (no frames delivered: the last level shown stays).
    [[nodiscard]] std::optional<double> take();
    // What the listener plays of this voice: muted shows no level, a volume scales it.
    void setMuted(bool muted) { m_muted = muted; }
    void setVolume(double volume) { m_volume = volume; }

private:
    void addPeak(std::int32_t peak);

    std::atomic<std::int32_t> m_peak{-1};  // -1: nothing since the last reading
    bool m_muted = false;
    double m_volume = 1.0;
};

}  // namespace talvoro::rtc
