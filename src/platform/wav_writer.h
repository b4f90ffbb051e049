// Writes 16-bit PCM audio to a WAV file as it arrives, from any one thread at a time. The
// header is kept current about once a second, so the file stays readable even when the
// writer is never destroyed (a process killed mid-call).
#pragma once

#include <QFile>
#include <mutex>

#include "platform/rtc/engine.h"

namespace talvoro {

class WavWriter : public rtc::AudioSink {
public:
    explicit WavWriter(const QString& path);
    ~WavWriter() override;  // completes the header

    void onAudio(const std::int16_t* samples, std::size_t frames, int sampleRate,
                 std::size_t channels) override;

private:
    void writeHeader();

    std::mutex m_mutex;
    QFile m_file;
    int m_sampleRate = 0;
    std::size_t m_channels = 0;
    quint32 m_dataBytes = 0;
    quint32 m_bytesSinceHeader = 0;
};

}  // namespace talvoro
