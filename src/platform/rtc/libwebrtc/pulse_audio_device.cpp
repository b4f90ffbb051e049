/*
 * Records and plays a call's sound through PulseAudio streams, in frames of 10 ms. Starting a
 * direction marks it as wanted and connects to the sound server if needed; its stream opens once
 * the context is ready. From then on the server's read and write requests drive record() and
 * play(), which exchange frames with the registered transport. A failure leads to one shared
 * timer, after which the context is rebuilt and the wanted directions reopen. Stream, context and
 * timer state is touched under the main loop's lock, while the transport pointer has its own mutex
 * and the flags and playout delay are atomic.
 */
#include "platform/rtc/libwebrtc/pulse_audio_device.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/audio/pulse_loop.h"

namespace talvoro::rtc::lw {

namespace {

constexpr uint32_t kRate = 48000;
// At 48000 Hz this is 480 samples, or 960 bytes of 16-bit mono. The buffer sizes asked of the
// server below are multiples of it.
constexpr size_t kFrameSamples = kRate / 100;  // 10 ms, as libwebrtc moves audio
constexpr uint32_t kFrameBytes = kFrameSamples * sizeof(int16_t);
constexpr uint32_t kServerDefault = static_cast<uint32_t>(-1);

const pa_sample_spec kFormat{PA_SAMPLE_S16LE, kRate, 1};

// Timing updates come with the sound server's own messages, so latency is read without a
// round trip.
constexpr auto kStreamFlags = static_cast<pa_stream_flags_t>(
    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);

const char* nameOf(pa_stream_direction_t kind) {
    return kind == PA_STREAM_RECORD ? "capture" : "playback";
}

// What is queued at the sound server before the speaker or after the microphone; 0 until
// the first timing update.
uint32_t latencyMs(pa_stream* stream) {
    // A negative latency counts as none, and fractions are cut off: 25400 µs gives 25 ms.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative != 0) {
        return 0;
    }
    return static_cast<uint32_t>(latency / PA_USEC_PER_MSEC);
}

}  // namespace

// Starts the loop's thread but connects to nothing: the first start of a direction does that.
PulseAudioDevice::PulseAudioDevice()
    : m_loop(pa_threaded_mainloop_new()),
      m_reconnectDelay(audio::kFirstReconnect),
      // Remote streams reach the mix attenuated by the largest gain (see playout_limiter.h).
      m_limiter(static_cast<float>(audio::kLargestPlayoutGain), kRate) {
    pa_threaded_mainloop_set_name(m_loop, "talvoro-sound");
    pa_threaded_mainloop_start(m_loop);
}

PulseAudioDevice::~PulseAudioDevice() {
    Terminate();
    {
        // The streams, context and timer go under the lock while the loop still runs. The lock
        // must be released before the loop is stopped, because stopping waits for the thread,
        // which may itself need the lock to finish.
        audio::LoopLock lock(m_loop);
        dropContext();
        if (m_reconnect != nullptr) {
            pa_threaded_mainloop_get_api(m_loop)->time_free(m_reconnect);
            m_reconnect = nullptr;
        }
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

int32_t PulseAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    std::lock_guard lock(m_transportMutex);
    m_transport = transport;
    return 0;
}

// play() asks for the pointer before each frame and record() once per batch, so a newly registered
// transport is picked up without restarting the streams.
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

// Once these return, no callback of the direction runs any more: callbacks run under the
// main loop's lock.
int32_t PulseAudioDevice::StartPlayout() {
    audio::LoopLock lock(m_loop);
    start(m_output, m_playing);
    return 0;
}

int32_t PulseAudioDevice::StopPlayout() {
    audio::LoopLock lock(m_loop);
    stop(m_output, m_playing);
    return 0;
}

int32_t PulseAudioDevice::StartRecording() {
    audio::LoopLock lock(m_loop);
    start(m_input, m_recording);
    return 0;
}

int32_t PulseAudioDevice::StopRecording() {
    audio::LoopLock lock(m_loop);
    stop(m_input, m_recording);
    return 0;
}

// The figure play() last stored, read without the main loop's lock; 0 until something has been
// measured.
int32_t PulseAudioDevice::PlayoutDelay(uint16_t* delayMs) const {
    *delayMs = static_cast<uint16_t>(m_playoutDelayMs.load());
    return 0;
}

void PulseAudioDevice::useInput(std::string device) {
    audio::LoopLock lock(m_loop);
    use(m_input, std::move(device));
}

void PulseAudioDevice::useOutput(std::string device) {
    audio::LoopLock lock(m_loop);
    use(m_output, std::move(device));
}

// Starting twice changes nothing. With a ready context the stream opens here. With none, or a
// failed one, a connection is begun, unless the timer is already set to do it. While a connection
// is in progress, onContextState() opens what is wanted. The running flag turns true in all these
// cases, even before there is any stream.
void PulseAudioDevice::start(Direction& direction, std::atomic<bool>& running) {
    if (direction.wanted) {
        return;
    }
    direction.wanted = true;
    running = true;
    const pa_context_state_t state =
        m_context != nullptr ? pa_context_get_state(m_context) : PA_CONTEXT_UNCONNECTED;
    if (state == PA_CONTEXT_READY) {
        open(direction);
    } else if (!PA_CONTEXT_IS_GOOD(state) && m_reconnect == nullptr) {
        connectContext();
    }
    // Otherwise the stream opens once the sound server is reached.
}

void PulseAudioDevice::stop(Direction& direction, std::atomic<bool>& running) {
    // Cleared so that a later reconnect doesn't reopen this direction. The context stays connected
    // for the next start.
    direction.wanted = false;
    running = false;
    audio::closeStream(direction.stream);
    if (&direction == &m_input) {
        // Otherwise the next recording would begin with the tail of this one.
        m_captured.clear();
    }
}

void PulseAudioDevice::use(Direction& direction, std::string device) {
    direction.device = std::move(device);
    // A new choice gets its own try, even if the previous device had failed. Without an open
    // stream, the name just waits for the next open().
    direction.onDefault = false;
    if (direction.stream != nullptr) {
        open(direction);
    }
}

void PulseAudioDevice::connectContext() {
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Talvoro");
    // Set before connecting, so that no change of state is missed.
    pa_context_set_state_callback(m_context, &PulseAudioDevice::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        lost();
    }
}

// One line is logged per outage, however many attempts fail: the flag is reset when a context
// becomes ready.
void PulseAudioDevice::lost() {
    if (!std::exchange(m_reported, true)) {
        std::fprintf(stderr, "PulseAudio unavailable for the call's audio: %s\n",
                     pa_strerror(pa_context_errno(m_context)));
    }
    reconnectLater();
}

void PulseAudioDevice::dropContext() {
    // Streams belong to the context, so they are closed before it.
    audio::closeStream(m_input.stream);
    audio::closeStream(m_output.stream);
    audio::closeContext(m_context);
}

// The context is dropped when the wait ends, not here: this runs inside its callbacks.
void PulseAudioDevice::reconnectLater() {
    // Several failures may arrive together, such as both streams failing. They share one timer,
    // and the wait doubles once rather than once per failure.
    if (m_reconnect != nullptr) {
        return;
    }
    timeval when{};
    pa_gettimeofday(&when);
    // The timer takes an absolute time, and the wait is converted to microseconds: 1000 ms adds
    // 1000000. This wait uses the current delay; the doubled one, up to the longest allowed, is
    // for the next failure.
    pa_timeval_add(&when, static_cast<pa_usec_t>(m_reconnectDelay.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    m_reconnect = api->time_new(api, &when, &PulseAudioDevice::onReconnect, this);
    m_reconnectDelay = std::min(m_reconnectDelay * 2, audio::kLongestReconnect);
}

void PulseAudioDevice::onReconnect(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                   void* self) {
    auto* device = static_cast<PulseAudioDevice*>(self);
    api->time_free(event);
    // Cleared before connecting, since a connection that fails at once must be able to set a new
    // timer.
    device->m_reconnect = nullptr;
    // The whole context is replaced even if a single stream had failed, so the other direction's
    // stream is closed and reopened too. If nothing is wanted any more, no attempt is made, and
    // the next start connects.
    if (device->m_input.wanted || device->m_output.wanted) {
        device->connectContext();
    } else {
        device->dropContext();
    }
}

// Needs a ready context. An existing stream is closed first, which is how use() and failed() move
// a direction to another device.
void PulseAudioDevice::open(Direction& direction) {
    audio::closeStream(direction.stream);
    const bool capture = direction.kind == PA_STREAM_RECORD;
    direction.stream =
        pa_stream_new(m_context, capture ? "Microphone" : "Call audio", &kFormat, nullptr);
    if (direction.stream == nullptr) {
        reconnectLater();
        return;
    }
    pa_stream_set_state_callback(direction.stream, &PulseAudioDevice::onStreamState, this);
    const char* device =
        direction.onDefault || direction.device.empty() ? nullptr : direction.device.c_str();
    int result = 0;
    // The record buffer holds at most 3840 bytes, 40 ms, and arrives in fragments of 960 bytes, 10
    // ms.
    if (capture) {
        // Small fragments keep the mouth-to-ear delay low, and a small buffer keeps it from
        // growing: a backlog left by a slow start would otherwise stay for the whole call.
        const pa_buffer_attr attributes{4 * kFrameBytes, kServerDefault, kServerDefault,
                                        kServerDefault, kFrameBytes};
        pa_stream_set_read_callback(direction.stream, &PulseAudioDevice::onReadable, this);
        result = pa_stream_connect_record(direction.stream, device, &attributes, kStreamFlags);
    } else {
        // 20 ms queued at the server: the frame being played and the next one.
        const pa_buffer_attr attributes{kServerDefault, 2 * kFrameBytes, kFrameBytes, kFrameBytes,
                                        kServerDefault};
        // Playback begins once one frame is queued, and the server asks for at least one frame at
        // a time, which suits play(), as it writes whole frames only.
        pa_stream_set_write_callback(direction.stream, &PulseAudioDevice::onWritable, this);
        result = pa_stream_connect_playback(direction.stream, device, &attributes, kStreamFlags,
                                            nullptr, nullptr);
    }
    if (result < 0) {
        failed(direction);
    }
}

void PulseAudioDevice::onContextState(pa_context* context, void* self) {
    auto* device = static_cast<PulseAudioDevice*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            device->m_reported = false;
            for (Direction* direction : {&device->m_input, &device->m_output}) {
                if (direction->wanted) {
                    device->open(*direction);
                }
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            device->lost();
            break;
        default:
            break;
    }
}

void PulseAudioDevice::onStreamState(pa_stream* stream, void* self) {
    auto* device = static_cast<PulseAudioDevice*>(self);
    Direction* direction = stream == device->m_input.stream    ? &device->m_input
                           : stream == device->m_output.stream ? &device->m_output
                                                               : nullptr;
    // The context's own loss brings every stream back.
    if (direction == nullptr || pa_context_get_state(device->m_context) != PA_CONTEXT_READY) {
        return;
    }
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        direction->reported = false;
        // Reset here and not when the context is ready: a server that accepts connections but
        // fails the streams still gets growing waits.
        device->m_reconnectDelay = audio::kFirstReconnect;
        return;
    }
    if (state == PA_STREAM_FAILED) {
        device->failed(*direction);
    }
}

// A chosen device that fails gives way to the default; a default that fails is tried again
// after the wait, with the sound server.
void PulseAudioDevice::failed(Direction& direction) {
    const char* error = pa_strerror(pa_context_errno(m_context));
    if (!direction.device.empty() && !direction.onDefault) {
        std::fprintf(stderr, "PulseAudio device %s unavailable (%s): using the default\n",
                     direction.device.c_str(), error);
        // Set before reopening, so that a failure of the default takes the branch below instead of
        // coming back here. It lasts through reconnects and restarts, until use() is called for
        // this direction.
        direction.onDefault = true;
        open(direction);
        return;
    }
    if (!std::exchange(direction.reported, true)) {
        std::fprintf(stderr, "PulseAudio %s unavailable: %s\n", nameOf(direction.kind), error);
    }
    audio::closeStream(direction.stream);
    reconnectLater();
}

void PulseAudioDevice::onReadable(pa_stream* stream, size_t, void* self) {
    static_cast<PulseAudioDevice*>(self)->record(stream);
}

void PulseAudioDevice::onWritable(pa_stream* stream, size_t bytes, void* self) {
    static_cast<PulseAudioDevice*>(self)->play(stream, bytes);
}

void PulseAudioDevice::record(pa_stream* stream) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Drains all that is queued. A null pointer with a size is a gap, filled with silence to keep
    // the timing, and it must be dropped like real data; a size of 0 means the queue is empty.
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        const size_t samples = bytes / sizeof(int16_t);
        if (data == nullptr) {
            m_captured.insert(m_captured.end(), samples, 0);  // a hole in the recording
        } else {
            const auto* first = static_cast<const int16_t*>(data);
            m_captured.insert(m_captured.end(), first, first + samples);
        }
        pa_stream_drop(stream);
    }
    webrtc::AudioTransport* sink = transport();
    // The sum of microphone and speaker latency, as echo cancellation needs the whole way round:
    // 10 ms of capture and 20 ms of playout give 30.
    const uint32_t delay = latencyMs(stream) + m_playoutDelayMs;
    size_t used = 0;
    // Whole frames go out and the rest waits. With 700 samples per call, the first delivers 480
    // and keeps 220; the second has 920, delivers 480 and keeps 440. Without a transport the
    // frames are discarded, so the buffer can't grow.
    for (; m_captured.size() - used >= kFrameSamples; used += kFrameSamples) {
        if (sink != nullptr) {
            uint32_t newMicLevel = 0;
            sink->RecordedDataIsAvailable(m_captured.data() + used, kFrameSamples, sizeof(int16_t),
                                          1, kRate, delay, 0, 0, false, newMicLevel);
        }
    }
    // Erased once, after the loop, so the samples don't shift while frames are being read from
    // them.
    m_captured.erase(m_captured.begin(), m_captured.begin() + static_cast<std::ptrdiff_t>(used));
}

void PulseAudioDevice::play(pa_stream* stream, size_t bytes) {
    std::array<int16_t, kFrameSamples> frame{};
    // A request for 2000 bytes is answered with two frames, 1920 bytes; the remaining 80 are not
    // written.
    for (; bytes >= kFrameBytes; bytes -= kFrameBytes) {
        size_t produced = 0;
        int64_t elapsedMs = 0;
        int64_t ntpMs = 0;
        if (auto* source = transport()) {
            source->NeedMorePlayData(kFrameSamples, sizeof(int16_t), 1, kRate, frame.data(),
                                     produced, &elapsedMs, &ntpMs);
        }
        // The array is reused between frames, so without this a missing or short frame would
        // replay old samples. Silence passes through the limiter as well.
        if (produced != kFrameSamples) {
            frame.fill(0);
        }
        m_limiter.process(frame);
        // With no free callback given, PulseAudio copies the data, so the local array can be
        // refilled at once.
        if (pa_stream_write(stream, frame.data(), kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            break;
        }
    }
    // Measured after writing, so it includes the frames just queued; record() adds it to its own
    // delay.
    m_playoutDelayMs = latencyMs(stream);
}

}  // namespace talvoro::rtc::lw
