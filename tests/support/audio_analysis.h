// What a recording holds: the share of a window's energy at a given frequency.
#pragma once

#include <functional>

#include <QString>
#include <vector>

namespace talvoro::testing {

struct Recording {
    int sampleRate = 0;
    std::vector<float> samples;  // mono, -1.0 to 1.0

    [[nodiscard]] double seconds() const {
        return sampleRate ? double(samples.size()) / sampleRate : 0;
    }
    // Energy at `hz` (Goertzel) relative to the window's whole energy, from 0 to 1.
    // The window is [from, to) in seconds; negative values count from the end.
    [[nodiscard]] double share(double hz, double from, double to) const;
    // Root mean square of the window, from 0 to 1.
    [[nodiscard]] double rms(double from, double to) const;

private:
    [[nodiscard]] size_t index(double seconds) const;
};

// Reads a 16-bit PCM WAV file whose data chunk comes last (the first channel).
Recording readWav(const QString& path);

// Recordings grow on disk and in pipes as a call goes on: polls four times a second until
// `holds`, which takes longer where the build is slower or the machine busy. True when it
// held in time.
bool waitUntilRecorded(const std::function<bool()>& holds, int timeoutMs = 30000);

}  // namespace talvoro::testing
