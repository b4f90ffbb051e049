// Desktop sources and their capture as a video track source. Capture runs on a thread of
// its own, paced at the chosen frame rate; every frame is scaled to fit the chosen size.
// The source kTestPatternSource gives a moving pattern instead, for machines without a
// desktop.
#pragma once

#include <api/media_stream_interface.h>
#include <api/notifier.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rtc/engine.h"

namespace talvoro::rtc::lw {

// Every source of the given kinds on the X display; EngineError when there is no desktop.
std::vector<DesktopSource> listDesktopSources(const std::vector<DesktopSource::Kind>& kinds);

struct CaptureRequest {
    std::string sourceId;
    int width = 0;
    int height = 0;
    int frameRate = 0;
};

// Reads the constraints of getDisplayMedia; EngineError when they ask for what we lack.
CaptureRequest captureRequestFrom(const Json& constraints);

// A video source of our own making: libwebrtc's ready-made sources carry members whose
// layout depends on how the library was built, so this one uses only its interfaces.
class ScreenCapture : public webrtc::Notifier<webrtc::VideoTrackSourceInterface> {
public:
    // Starts capturing; EngineError when the source cannot be captured.
    explicit ScreenCapture(CaptureRequest request);
    ~ScreenCapture() override;

    void stop();

    SourceState state() const override { return m_running ? kLive : kEnded; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    bool GetStats(Stats*) override { return false; }
    bool SupportsEncodedOutput() const override { return false; }
    void GenerateKeyFrame() override {}
    void AddEncodedSink(::rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
    void RemoveEncodedSink(::rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
    // Called on libwebrtc's threads.
    void AddOrUpdateSink(::rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                         const ::rtc::VideoSinkWants&) override;
    void RemoveSink(::rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;

private:
    void run(std::promise<std::string> started);
    void deliver(const ::rtc::scoped_refptr<webrtc::I420BufferInterface>& frame);

    CaptureRequest m_request;
    std::mutex m_sinksMutex;
    std::vector<::rtc::VideoSinkInterface<webrtc::VideoFrame>*> m_sinks;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

}  // namespace talvoro::rtc::lw
