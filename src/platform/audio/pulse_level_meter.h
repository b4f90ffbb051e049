// A peak meter on one PulseAudio source: a record stream of 25 peaks a second that the
// sound server computes itself, so metering costs next to nothing.
//
// Threading: start and stop run on the PulseAudio main loop's thread (or with its lock
// held); `peak` is read from any thread.
#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>

#include <atomic>
#include <string>

namespace talvoro::audio {

class PulseLevelMeter {
public:
    ~PulseLevelMeter() { stop(); }

    // Meters `source` (empty for the default one) on a ready context, instead of any before.
    void start(pa_context* context, const std::string& source);
    void stop();
    [[nodiscard]] double peak() const { return m_peak.load(std::memory_order_relaxed); }

private:
    static void onRead(pa_stream* stream, size_t bytes, void* self);

    pa_stream* m_stream = nullptr;
    std::atomic<float> m_peak{0};
};

}  // namespace talvoro::audio
