// The short sounds that tell by ear what happened in a call, synthesised here: each is a
// few soft bell-like notes (a sine with a little of its octave, quick attack, decaying),
// rising for something that begins and falling for something that ends. The settings' test
// sound is one more, a rising major chord, to hear where the output plays.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvoro::audio {

enum class Cue { Joined, Left, Muted, Unmuted, ConnectionLost, ConnectionRegained, Test };

constexpr int kCueSampleRate = 48000;

// The notes of a cue in the order they sound, in hertz.
std::span<const double> cueNotes(Cue cue);
// The cue as 16-bit mono samples at kCueSampleRate.
std::vector<std::int16_t> synthesizeCue(Cue cue);

}  // namespace talvoro::audio
