// libwebrtc's audio device over PulseAudio (PipeWire serves the same API): the default
// microphone and the default output, 48 kHz mono in 10 ms frames. Each direction has a
// thread of its own, paced by the sound server's blocking reads and writes. When the
// sound server is gone, the threads keep trying to reach it once a second.
#pragma once

#include <modules/audio_device/include/audio_device_default.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace talvoro::rtc::lw {

class PulseAudioDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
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

private:
    void recordLoop();
    void playoutLoop();
    webrtc::AudioTransport* transport();

    std::mutex m_transportMutex;
    webrtc::AudioTransport* m_transport = nullptr;
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_recording{false};
    std::atomic<uint32_t> m_playoutDelayMs{0};
    std::thread m_playoutThread;
    std::thread m_recordThread;
};

}  // namespace talvoro::rtc::lw
