// libwebrtc's audio device over PulseAudio (PipeWire serves the same API): a chosen or the
// default microphone and output, 48 kHz mono in 10 ms frames. Both directions run on one
// PulseAudio main loop thread, as callbacks of its streams: the sound server's own
// requests pace them, and no frame waits for another thread to wake. When the sound server
// is gone, the device connects again after a growing wait, and its streams come back.
#pragma once

#include <modules/audio_device/include/audio_device_default.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/playout_limiter.h"

namespace talvoro::rtc::lw {

class PulseAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    PulseAudioDevice();
    ~PulseAudioDevice() override;

    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
    int32_t Init() override { return 0; }
    int32_t Terminate() override;
    int32_t PlayoutIsAvailable(bool* available) override;
    int32_t RecordingIsAvailable(bool* available) override;
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override { return m_playing; }
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override { return m_recording; }
    int32_t PlayoutDelay(uint16_t* delayMs) const override;

    // Called on any thread but the main loop's. The direction's stream moves to the device
    // (a sound server name; empty for the default) at once.
    void useInput(std::string device);
    void useOutput(std::string device);

private:
    // One direction: what is wanted of it, and its stream while the sound server is there.
    // Everything here is under the main loop's lock.
    struct Direction {
        explicit Direction(pa_stream_direction_t kind) : kind(kind) {}
        const pa_stream_direction_t kind;
        std::string device;      // chosen; empty for the default
        bool wanted = false;     // started
        bool onDefault = false;  // the chosen device failed: the stream is on the default
        bool reported = false;   // its failure, logged
        pa_stream* stream = nullptr;
    };

    // Called with the main loop's lock held.
    void start(Direction& direction, std::atomic<bool>& running);
    void stop(Direction& direction, std::atomic<bool>& running);
    void use(Direction& direction, std::string device);
    void connectContext();
    void dropContext();
    void lost();
    void reconnectLater();
    void open(Direction& direction);
    void failed(Direction& direction);
    void record(pa_stream* stream);
    void play(pa_stream* stream, size_t bytes);
    webrtc::AudioTransport* transport();

    // Called on the main loop's thread.
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onReadable(pa_stream* stream, size_t bytes, void* self);
    static void onWritable(pa_stream* stream, size_t bytes, void* self);
    static void onReconnect(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                            void* self);

    pa_threaded_mainloop* m_loop;
    pa_context* m_context = nullptr;
    pa_time_event* m_reconnect = nullptr;
    std::chrono::milliseconds m_reconnectDelay;
    bool m_reported = false;  // the loss of the sound server, logged
    Direction m_input = Direction(PA_STREAM_RECORD);
    Direction m_output = Direction(PA_STREAM_PLAYBACK);
    std::vector<int16_t> m_captured;  // microphone samples short of a whole frame
    audio::PlayoutLimiter m_limiter;

    std::mutex m_transportMutex;
    webrtc::AudioTransport* m_transport = nullptr;
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_recording{false};
    std::atomic<uint32_t> m_playoutDelayMs{0};
};

}  // namespace talvoro::rtc::lw
