/*
 * Turns a source's sound into one level from 0 to 1. A record stream delivers peaks to a callback
 * on the main loop's thread, which leaves the largest in an atomic that readers take without the
 * loop's lock.
 */
#include "platform/audio/pulse_level_meter.h"

#include <pulse/error.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/audio/pulse_loop.h"

namespace talvoro::audio {

void PulseLevelMeter::start(pa_context* context, const std::string& source) {
    stop();
    const pa_sample_spec peaks{PA_SAMPLE_FLOAT32LE, 25, 1};  // one peak value every 40 ms
    m_stream = pa_stream_new(context, "Microphone level", &peaks, nullptr);
    if (m_stream == nullptr) {
        return;
    }
    pa_stream_set_read_callback(m_stream, &PulseLevelMeter::onRead, this);
    // One value per fragment: each read brings the newest peak at once.
    const pa_buffer_attr attributes{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                    static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                    sizeof(float)};
    // PEAK_DETECT makes the server send maxima instead of resampled sound; DONT_MOVE keeps the
    // stream from being moved to another source.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(m_stream, source.empty() ? nullptr : source.c_str(), &attributes,
                                 flags) < 0) {
        std::fprintf(stderr, "Cannot meter %s: %s\n",
                     source.empty() ? "the default microphone" : source.c_str(),
                     pa_strerror(pa_context_errno(context)));
        stop();
    }
}

void PulseLevelMeter::stop() {
    // Closing removes the read callback first, so no late read can overwrite the zero.
    closeStream(m_stream);
    m_peak = 0;
}

void PulseLevelMeter::onRead(pa_stream* stream, size_t, void* self) {
    const void* data = nullptr;
    size_t bytes = 0;
    float peak = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 &&
           bytes > 0) {
        // Null data with a size is a hole in the recording: it adds no peak but must still be
        // dropped for the loop to get on.
        if (data != nullptr) {
            const auto* values = static_cast<const float*>(data);
            for (size_t i = 0; i < bytes / sizeof(float); ++i) {
                peak = std::max(peak, std::fabs(values[i]));
            }
        }
        pa_stream_drop(stream);
    }
    // Samples of -0.3 and 0.2 store 0.3, and 1.7 is cut to 1. Relaxed order is enough, as no other
    // data depends on this value.
    static_cast<PulseLevelMeter*>(self)->m_peak.store(std::min(peak, 1.0f),
                                                      std::memory_order_relaxed);
}

}  // namespace talvoro::audio
