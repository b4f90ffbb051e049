/*
 * Moves 10 ms frames between the PulseAudio server and libwebrtc's AudioTransport, with one thread
 * for capture and one for playback. Each thread has an outer loop that opens a stream and an inner
 * one that moves frames until the direction is stopped, its device choice changes or the stream
 * fails; the last two lead back to opening. The threads share the transport pointer, under a
 * mutex, and the playout delay, which playback measures and capture adds to its own.
 */
#include "platform/rtc/libwebrtc/pulse_audio_device.h"

#include "platform/audio/playout_limiter.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace talvoro::rtc::lw {

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrameSamples = kRate / 100;  // 10 ms, as libwebrtc moves audio
// 48000 / 100 = 480 samples, and at 2 bytes each 960 bytes a frame.
constexpr size_t kFrameBytes = kFrameSamples * sizeof(int16_t);

const pa_sample_spec kFormat{PA_SAMPLE_S16LE, kRate, 1};

pa_simple* tryOpen(pa_stream_direction_t direction, const std::string& device,
                   const pa_buffer_attr& attributes, int& error) {
    // PulseAudio takes a null name, not an empty one, as the default device.
    return pa_simple_new(nullptr, "Talvoro", direction, device.empty() ? nullptr : device.c_str(),
                         direction == PA_STREAM_RECORD ? "Microphone" : "Call audio", &kFormat,
                         nullptr, &attributes, &error);
}

// Opens a stream on `device`, or on the default one when that device is gone; returns
// null after logging why neither opens. `running` ends the waiting early.
pa_simple* openStream(pa_stream_direction_t direction, const std::string& device,
                      const pa_buffer_attr& attributes, const std::atomic<bool>& running,
                      bool& reported) {
    while (running) {
        int error = 0;
        pa_simple* stream = tryOpen(direction, device, attributes, error);
        if (stream == nullptr && !device.empty()) {
            std::fprintf(stderr, "PulseAudio device %s unavailable (%s): using the default\n",
                         device.c_str(), pa_strerror(error));
            stream = tryOpen(direction, {}, attributes, error);
        }
        if (stream != nullptr) {
            reported = false;
            return stream;
        }
        // Logged once per outage: the flag lives in the calling loop and is cleared when a stream
        // opens.
        if (!reported) {
            std::fprintf(stderr, "PulseAudio %s unavailable: %s\n",
                         direction == PA_STREAM_RECORD ? "capture" : "playback",
                         pa_strerror(error));
            reported = true;
        }
        // One second between tries, in ten steps of 100 ms, so that a stop, which joins this
        // thread, need not wait out the whole second.
        for (int i = 0; i < 10 && running; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return nullptr;
}

uint32_t latencyMs(pa_simple* stream) {
    int error = 0;
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    // The latency is in microseconds, so 25000 gives 25; the error value, -1, counts as no delay.
    return latency == static_cast<pa_usec_t>(-1) ? 0 : static_cast<uint32_t>(latency / 1000);
}

}  // namespace

void PulseAudioDevice::Choice::set(std::string device) {
    std::lock_guard lock(m_mutex);
    m_device = std::move(device);
    // Raised after the device is stored: a loop that reads the new generation and then asks for
    // the device gets the new name.
    ++m_generation;
}

std::string PulseAudioDevice::Choice::device() const {
    std::lock_guard lock(m_mutex);
    return m_device;
}

PulseAudioDevice::~PulseAudioDevice() {
    Terminate();
}

int32_t PulseAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    std::lock_guard lock(m_transportMutex);
    m_transport = transport;
    return 0;
}

webrtc::AudioTransport* PulseAudioDevice::transport() {
    std::lock_guard lock(m_transportMutex);
    return m_transport;
}

int32_t PulseAudioDevice::Terminate() {
    StopRecording();
    StopPlayout();
    return 0;
}

int32_t PulseAudioDevice::PlayoutIsAvailable(bool* available) {
    *available = true;
    return 0;
}

int32_t PulseAudioDevice::RecordingIsAvailable(bool* available) {
    *available = true;
    return 0;
}

int32_t PulseAudioDevice::StartPlayout() {
    // exchange lets only the call that turns the flag on create a thread; a repeated start changes
    // nothing.
    if (!m_playing.exchange(true)) {
        m_playoutThread = std::thread([this] { playoutLoop(); });
    }
    return 0;
}

int32_t PulseAudioDevice::StopPlayout() {
    // The flag ends the loop, and the join waits for the frame in progress, so m_playoutThread is
    // free to be assigned again by a later start.
    if (m_playing.exchange(false) && m_playoutThread.joinable()) {
        m_playoutThread.join();
    }
    return 0;
}

int32_t PulseAudioDevice::StartRecording() {
    if (!m_recording.exchange(true)) {
        m_recordThread = std::thread([this] { recordLoop(); });
    }
    return 0;
}

int32_t PulseAudioDevice::StopRecording() {
    if (m_recording.exchange(false) && m_recordThread.joinable()) {
        m_recordThread.join();
    }
    return 0;
}

int32_t PulseAudioDevice::PlayoutDelay(uint16_t* delayMs) const {
    *delayMs = static_cast<uint16_t>(m_playoutDelayMs.load());
    return 0;
}

void PulseAudioDevice::recordLoop() {
    // Small fragments keep the mouth-to-ear delay low, and a small buffer keeps it from
    // growing: a backlog left by a slow start would otherwise stay for the whole call.
    const pa_buffer_attr attributes{4 * kFrameBytes, 0, 0, 0, kFrameBytes};
    std::vector<int16_t> frame(kFrameSamples);
    bool reported = false;
    while (m_recording) {
        // Read before the device, so a change between the two reads shows up below as a newer
        // generation and the stream is opened again. In the other order, the old device could stay
        // open under the new generation.
        const unsigned generation = m_input.generation();
        pa_simple* stream =
            openStream(PA_STREAM_RECORD, m_input.device(), attributes, m_recording, reported);
        int error = 0;
        // The read blocks until a full frame has arrived, which paces the loop; a negative result
        // ends it, and the outer loop opens a new stream.
        while (stream != nullptr && m_recording && m_input.generation() == generation &&
               pa_simple_read(stream, frame.data(), kFrameBytes, &error) >= 0) {
            if (auto* sink = transport()) {
                uint32_t newMicLevel = 0;
                // Total delay for libwebrtc's echo canceller: 10 ms of capture and 25 ms of
                // playback give 35.
                const uint32_t delay = latencyMs(stream) + m_playoutDelayMs;
                sink->RecordedDataIsAvailable(frame.data(), kFrameSamples, sizeof(int16_t), 1,
                                              kRate, delay, 0, 0, false, newMicLevel);
            }
        }
        if (stream != nullptr) {
            pa_simple_free(stream);
        }
    }
}

void PulseAudioDevice::playoutLoop() {
    // 20 ms queued at the server: the frame being played and the next one.
    const pa_buffer_attr attributes{static_cast<uint32_t>(-1), 2 * kFrameBytes, kFrameBytes,
                                    kFrameBytes, static_cast<uint32_t>(-1)};
    std::vector<int16_t> frame(kFrameSamples);
    // Remote streams reach the mix attenuated by the largest gain (see playout_limiter.h).
    audio::PlayoutLimiter limiter(static_cast<float>(audio::kLargestPlayoutGain), kRate);
    bool reported = false;
    while (m_playing) {
        const unsigned generation = m_output.generation();
        pa_simple* stream =
            openStream(PA_STREAM_PLAYBACK, m_output.device(), attributes, m_playing, reported);
        int error = 0;
        while (stream != nullptr && m_playing && m_output.generation() == generation) {
            size_t produced = 0;
            int64_t elapsedMs = 0;
            int64_t ntpMs = 0;
            if (auto* source = transport()) {
                source->NeedMorePlayData(kFrameSamples, sizeof(int16_t), 1, kRate, frame.data(),
                                         produced, &elapsedMs, &ntpMs);
            }
            // A missing transport or a short answer can leave old samples in the buffer, so the
            // whole frame becomes silence.
            if (produced != kFrameSamples) {
                std::fill(frame.begin(), frame.end(), 0);
            }
            limiter.process(frame);
            // The write blocks while the server's queue is full, which paces this loop.
            if (pa_simple_write(stream, frame.data(), kFrameBytes, &error) < 0) {
                break;
            }
            m_playoutDelayMs = latencyMs(stream);
        }
        if (stream != nullptr) {
            pa_simple_free(stream);
        }
    }
}

}  // namespace talvoro::rtc::lw
