// Writes 16-bit PCM audio to a WAV file as it arrives, from any one thread at a time. The
// header is kept current about once a second, so the file stays readable even when the
// writer is never destroyed (a process killed mid-call).
#pragma once

#include <QFile>
#include <cstdint>
#include <mutex>

#include "platform/rtc/engine.h"

namespace talvoro {

// The header counts the file's size less 8 in 32 bits: audio past this would wrap it, and
// a player would read a short or broken file. Some 6 hours of 48 kHz stereo.
inline constexpr std::uint64_t kMostWavDataBytes = 0xFFFFFFFFULL - 36;

class WavWriter : public rtc::AudioSink {
public:
    // Audio that would take the data past `mostDataBytes` is dropped, with a warning.
    explicit WavWriter(const QString& path, std::uint64_t mostDataBytes = kMostWavDataBytes);
    ~WavWriter() override;  // completes the header

    void onAudio(const std::int16_t* samples, std::size_t frames, int sampleRate,
                 std::size_t channels) override;

private:
    void writeHeader();

    std::mutex m_mutex;
    QFile m_file;
    int m_sampleRate = 0;
    std::size_t m_channels = 0;
    const std::uint64_t m_mostDataBytes;
    std::uint64_t m_dataBytes = 0;
    std::uint64_t m_bytesSinceHeader = 0;
    bool m_full = false;  // the file holds all it can; the rest of the audio is dropped
};

}  // namespace talvoro
