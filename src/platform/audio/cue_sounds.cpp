#include "platform/audio/cue_sounds.h"

#include <array>
#include <cmath>
#include <numbers>

namespace talvoro::audio {

namespace {

// D5, A5: the fifth that opens or closes; G4 and C5 lower for the microphone, so that
// one's own mute is not mistaken for someone arriving; three notes for the connection.
constexpr std::array kJoined{587.33, 880.0};
constexpr std::array kLeft{880.0, 587.33};
constexpr std::array kMuted{523.25, 392.0};
constexpr std::array kUnmuted{392.0, 523.25};
constexpr std::array kLost{659.25, 523.25, 392.0};
constexpr std::array kRegained{392.0, 523.25, 659.25};
// A4, C#5, E5: none of the call's own notes.
constexpr std::array kTest{440.0, 554.37, 659.25};

constexpr double kNoteSeconds = 0.11;
constexpr double kPeak = 0.3;  // of full scale: heard beside a voice, never above it

}  // namespace

std::span<const double> cueNotes(Cue cue) {
    switch (cue) {
        case Cue::Joined:
            return kJoined;
        case Cue::Left:
            return kLeft;
        case Cue::Muted:
            return kMuted;
        case Cue::Unmuted:
            return kUnmuted;
        case Cue::ConnectionLost:
            return kLost;
        case Cue::ConnectionRegained:
            return kRegained;
        case Cue::Test:
            return kTest;
    }
    return {};
}

std::vector<std::int16_t> synthesizeCue(Cue cue) {
    const auto notes = cueNotes(cue);
    const auto noteSamples = static_cast<size_t>(kNoteSeconds * kCueSampleRate);
    // The last note rings on a little longer.
    std::vector<double> mix(noteSamples * (notes.size() + 1), 0.0);
    for (size_t n = 0; n < notes.size(); ++n) {
        const size_t length = n + 1 == notes.size() ? 2 * noteSamples : noteSamples + 480;
        for (size_t i = 0; i < length && n * noteSamples + i < mix.size(); ++i) {
            const double t = double(i) / kCueSampleRate;
            const double attack = std::min(1.0, t / 0.004);
            const double release = std::min(1.0, double(length - i) / 480.0);  // 10 ms, no click
            const double envelope = attack * release * std::exp(-t * 14.0);
            const double phase = 2 * std::numbers::pi * notes[n] * t;
            mix[n * noteSamples + i] +=
                envelope * (0.85 * std::sin(phase) + 0.15 * std::sin(2 * phase));
        }
    }
    std::vector<std::int16_t> samples(mix.size());
    for (size_t i = 0; i < mix.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(std::lround(kPeak * 32767 * mix[i]));
    }
    return samples;
}

}  // namespace talvoro::audio
