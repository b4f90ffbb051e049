// The last step before the speaker: the call's mix comes attenuated by the largest gain a
// listener may choose, is brought back up here in floating point, and a limiter turns a
// frame down that would pass the ceiling instead of clipping it.
//
// Why so: libwebrtc scales each remote stream in 16 bits with saturation, so a gain above 1
// there square-clips a loud voice before anything else sees it. Scaled by at most 1 there,
// every stream keeps its waveform through the mix; the gain above 1 happens here, where one
// limiter for the whole mix can lower it smoothly. A quiet boosted voice, the common case,
// passes unchanged; only a mix that would pass the ceiling is turned down, at once, and
// comes back up over tens of milliseconds, which is heard as a loud voice held back, not
// as distortion.
#pragma once

#include <cstdint>
#include <span>

namespace talvoro::audio {

// The largest playout gain: the tile's volume (at most 1) times its largest boost.
constexpr double kLargestPlayoutGain = 2.0;

class PlayoutLimiter {
public:
    // Samples never leave the limiter louder than this share of full scale (about -1 dBFS).
    static constexpr float kCeiling = 0.89f;

    // `makeupGain` undoes the attenuation the mix came with.
    PlayoutLimiter(float makeupGain, int sampleRate);

    // Called on the playout thread: one frame in place.
    void process(std::span<std::int16_t> frame);
    // The limiter's own gain after the last frame: 1 while nothing is held back.
    [[nodiscard]] float gain() const { return m_gain; }

private:
    float m_makeupGain;
    float m_releaseFactor;  // the remaining gain reduction after one sample
    float m_gain = 1;
};

}  // namespace talvoro::audio
