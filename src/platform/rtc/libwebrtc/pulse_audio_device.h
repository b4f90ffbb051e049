// libwebrtc's audio device over PulseAudio (PipeWire serves the same API): a chosen or the
// default microphone and output, 48 kHz mono in 10 ms frames. Each direction has a thread
// of its own, paced by the sound server's blocking reads and writes. When the sound server
// is gone, the threads keep trying to reach it once a second.
#pragma once

#include <modules/audio_device/include/audio_device_default.h>

#include <atomic>
#include <mutex>
#include <string>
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

    // Called on any thread. The direction's thread moves to the device (a sound server
    // name; empty for the default) after its current frame, within 10 ms.
    void useInput(std::string device) { m_input.set(std::move(device)); }
    void useOutput(std::string device) { m_output.set(std::move(device)); }

private:
    // The device wanted for one direction; its generation counts the changes, so that a
    // thread sees a change with one atomic read a frame.
    class Choice {
    public:
        void set(std::string device);
        [[nodiscard]] std::string device() const;
        [[nodiscard]] unsigned generation() const { return m_generation; }

    private:
        mutable std::mutex m_mutex;
        std::string m_device;
        std::atomic<unsigned> m_generation{0};
    };

    void recordLoop();
    void playoutLoop();
    webrtc::AudioTransport* transport();

    Choice m_input;
    Choice m_output;

    std::mutex m_transportMutex;
    webrtc::AudioTransport* m_transport = nullptr;
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_recording{false};
    std::atomic<uint32_t> m_playoutDelayMs{0};
    std::thread m_playoutThread;
    std::thread m_recordThread;
};

}  // namespace talvoro::rtc::lw
