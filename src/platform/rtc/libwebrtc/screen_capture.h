// Desktop sources and their capture as a video track source. Capture runs on a thread of
// its own, paced at the chosen frame rate; every frame is scaled down to fit the chosen
// size, never up.
// On X11 the sources are the display's screens and windows; on Wayland there is one,
// kPortalScreenSource, which the desktop's ScreenCast portal (its own chooser) resolves
// and PipeWire delivers. The source kTestPatternSource gives a moving pattern instead, for
// machines without a desktop.
#pragma once

#include <api/media_stream_interface.h>
#include <api/notifier.h>
#include <QFuture>
#include <QPromise>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rtc/engine.h"

namespace webrtc {
class ScreenCastPortal;
}

namespace talvoro::rtc::lw {

// True in a Wayland session, where the screen is reached through the portal alone.
bool waylandSession();

// Every source of the given kinds on the X display, or the portal's one screen on Wayland;
// EngineError when there is no desktop.
std::vector<DesktopSource> listDesktopSources(const std::vector<DesktopSource::Kind>& kinds);

struct CaptureRequest {
    std::string sourceId;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    // kPortalScreenSource: the grant the desktop gave before, if any, and where the one it
    // gives now goes (called on the capture thread).
    std::string restoreToken;
    std::function<void(const std::string& token)> grantKept;
    // Called on the capture thread once the capture ends by itself: the desktop stopped it
    // (the portal's "stop sharing"), the window closed, the screen or the stream went away.
    // Never after stop().
    std::function<void()> ended;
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

    // What the desktop answered: the portal asks the person first; other sources are
    // granted at once. Finishes once known, from the capture thread.
    enum class Grant { Granted, Cancelled, Failed };
    [[nodiscard]] QFuture<Grant> grant() { return m_grant.future(); }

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
    void answer(Grant grant);  // the first answer counts
    void onPortalAnswer(bool granted, bool noneChosen, webrtc::ScreenCastPortal* session);

    QPromise<Grant> m_grant;
    bool m_answered = false;  // touched on the capture thread alone

    CaptureRequest m_request;
    std::mutex m_sinksMutex;
    std::vector<::rtc::VideoSinkInterface<webrtc::VideoFrame>*> m_sinks;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

}  // namespace talvoro::rtc::lw
