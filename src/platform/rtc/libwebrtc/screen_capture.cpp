#include "platform/rtc/libwebrtc/screen_capture.h"

#include "platform/frame_stamp.h"

#include <api/video/i420_buffer.h>
#include <libyuv/convert.h>
#include <modules/desktop_capture/desktop_capture_options.h>
#include <modules/desktop_capture/desktop_capturer.h>
#include <modules/desktop_capture/desktop_frame.h>
#include <modules/desktop_capture/linux/wayland/base_capturer_pipewire.h>
#include <modules/desktop_capture/linux/wayland/screencast_portal.h>
#include <rtc_base/logging.h>
#include <rtc_base/time_utils.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace talvoro::rtc::lw {

namespace {

using webrtc::xdg_portal::RequestResponse;

webrtc::DesktopCaptureOptions captureOptions() {
    if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
        throw EngineError("there is no X display to capture");
    }
    // A busy X server now and then refuses a connection it takes a moment later: a few
    // tries, a tenth of a second apart, before the share fails.
    for (int attempt = 1;; ++attempt) {
        auto options = webrtc::DesktopCaptureOptions::CreateDefault();
        options.set_allow_pipewire(false);  // the X display is what we capture
        if (options.x_display()) {
            return options;
        }
        if (attempt == 5) {
            throw EngineError("cannot open the X display");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::unique_ptr<webrtc::DesktopCapturer> createCapturer(
    DesktopSource::Kind kind, const webrtc::DesktopCaptureOptions& options) {
    auto capturer = kind == DesktopSource::Kind::Screen
                        ? webrtc::DesktopCapturer::CreateScreenCapturer(options)
                        : webrtc::DesktopCapturer::CreateWindowCapturer(options);
    if (!capturer) {
        throw EngineError("desktop capture is not available");
    }
    return capturer;
}

// What the desktop answered, as the person sees it.
enum class PortalAnswer { Granted, NoneChosen, Failed };

// Hears libwebrtc's errors on the thread that makes it: xdg-desktop-portal-wlr 0.7 answers a
// dismissed chooser by failing the selection of sources, which libwebrtc reports as any
// other failure and tells apart only in its log.
class SourceSelectionFailures : public ::rtc::LogSink {
public:
    SourceSelectionFailures() : m_thread(std::this_thread::get_id()) {
        ::rtc::LogMessage::AddLogToStream(this, ::rtc::LS_ERROR);
    }
    ~SourceSelectionFailures() override { ::rtc::LogMessage::RemoveLogToStream(this); }
    SourceSelectionFailures(const SourceSelectionFailures&) = delete;
    SourceSelectionFailures& operator=(const SourceSelectionFailures&) = delete;

    // Called on any thread that logs.
    void OnLogMessage(const std::string& message) override {
        if (std::this_thread::get_id() == m_thread &&
            message.find("Failed to select sources") != std::string::npos) {
            m_seen = true;
        }
    }
    [[nodiscard]] bool seen() const { return m_seen; }

private:
    std::thread::id m_thread;
    std::atomic<bool> m_seen{false};
};

// Stands between the portal and libwebrtc's PipeWire capturer, which it is made before:
// it hears the desktop's answer, which the capturer keeps to itself (a cancel and a
// failure look the same there), and passes everything on. Called on the capture thread.
class PortalAnswers : public webrtc::ScreenCastPortal::PortalNotifier {
public:
    webrtc::ScreenCastPortal::PortalNotifier* capturer = nullptr;
    std::function<void(PortalAnswer)> heard;

    void OnScreenCastRequestResult(RequestResponse result, uint32_t streamNode, int fd) override {
        // A chooser that is dismissed answers "cancelled", or fails the selection: either
        // way the desktop gave no screen, and nothing went wrong.
        PortalAnswer answer = PortalAnswer::Failed;
        if (result == RequestResponse::kSuccess) {
            answer = PortalAnswer::Granted;
        } else if (result == RequestResponse::kUserCancelled || m_selection.seen()) {
            answer = PortalAnswer::NoneChosen;
        }
        // Told before the capturer connects to PipeWire, which may take its time.
        heard(answer);
        capturer->OnScreenCastRequestResult(result, streamNode, fd);
    }
    void OnScreenCastSessionClosed() override { capturer->OnScreenCastSessionClosed(); }

private:
    SourceSelectionFailures m_selection;
};

// libwebrtc's portal code leaves the D-Bus request handles it builds unfreed, and GLib's
// frames stop the leak checker's stack walk short of naming it: what it allocates while
// the portal's calls run (in Start() and the main context's turns) is not checked.
template <typename Step>
void runPortalStep(Step&& step) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler libraryLeaks;
#endif
    step();
}

// The GLib main context the portal's D-Bus calls run on: the capture thread's own, pushed
// while the capturer lives and iterated before each frame.
class ThreadMainContext {
public:
    ThreadMainContext() : m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
    }
    ~ThreadMainContext() {
        iterate();
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    ThreadMainContext(const ThreadMainContext&) = delete;
    ThreadMainContext& operator=(const ThreadMainContext&) = delete;

    void iterate() {
        runPortalStep([this] {
            while (g_main_context_iteration(m_context, FALSE)) {
            }
        });
    }

private:
    GMainContext* m_context;
};

std::string prefixOf(DesktopSource::Kind kind) {
    return kind == DesktopSource::Kind::Screen ? "screen:" : "window:";
}

// The largest size of the frame's shape that fits the box, in even numbers of pixels, and
// never larger than the frame: a picture scaled up costs bandwidth and shows nothing more.
std::pair<int, int> fitted(int width, int height, int boxWidth, int boxHeight) {
    const double scale = std::min({1.0, double(boxWidth) / width, double(boxHeight) / height});
    return {std::max(2, static_cast<int>(width * scale) & ~1),
            std::max(2, static_cast<int>(height * scale) & ~1)};
}

// Turns desktop frames into I420 frames of the requested size.
class DesktopFrames : public webrtc::DesktopCapturer::Callback {
public:
    explicit DesktopFrames(const CaptureRequest& request) : m_request(request) {}

    void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                         std::unique_ptr<webrtc::DesktopFrame> frame) override {
        m_result = result;
        if (result != webrtc::DesktopCapturer::Result::SUCCESS || !frame) {
            return;
        }
        const int width = frame->size().width();
        const int height = frame->size().height();
        auto full = webrtc::I420Buffer::Create(width, height);
        libyuv::ARGBToI420(frame->data(), frame->stride(), full->MutableDataY(), full->StrideY(),
                           full->MutableDataU(), full->StrideU(), full->MutableDataV(),
                           full->StrideV(), width, height);
        const auto [targetWidth, targetHeight] =
            fitted(width, height, m_request.width, m_request.height);
        if (targetWidth == width && targetHeight == height) {
            m_latest = full;
        } else {
            auto scaled = webrtc::I420Buffer::Create(targetWidth, targetHeight);
            scaled->ScaleFrom(*full);
            m_latest = scaled;
        }
    }

    [[nodiscard]] webrtc::DesktopCapturer::Result result() const { return m_result; }
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> take() {
        return std::exchange(m_latest, nullptr);
    }

private:
    CaptureRequest m_request;
    webrtc::DesktopCapturer::Result m_result = webrtc::DesktopCapturer::Result::SUCCESS;
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> m_latest;
};

// A bar sweeping over a gradient, so that every frame differs, stamped with its time. The
// gradient is drawn once; each frame copies it and draws the bar.
class TestPattern {
public:
    TestPattern(int width, int height) : m_width(width & ~1), m_height(height & ~1) {
        m_gradient.resize(static_cast<size_t>(m_width) * m_height);
        for (int y = 0; y < m_height; ++y) {
            for (int x = 0; x < m_width; ++x) {
                m_gradient[static_cast<size_t>(y) * m_width + x] =
                    static_cast<uint8_t>(16 + (x + y) % 200);
            }
        }
    }

    [[nodiscard]] ::rtc::scoped_refptr<webrtc::I420BufferInterface> frame(int index) const {
        auto frame = webrtc::I420Buffer::Create(m_width, m_height);
        const int barStart = std::max(0, (index * 8) % m_width - 15);
        const int barEnd = std::min(m_width, (index * 8) % m_width + 16);
        for (int y = 0; y < m_height; ++y) {
            uint8_t* row = frame->MutableDataY() + y * frame->StrideY();
            std::memcpy(row, &m_gradient[static_cast<size_t>(y) * m_width], m_width);
            std::memset(row + barStart, 235, barEnd - barStart);
        }
        frameStamp::write(frame->MutableDataY(), frame->StrideY(), m_width, m_height,
                          frameStamp::nowMs());
        const int chromaHeight = (m_height + 1) / 2;
        std::memset(frame->MutableDataU(), 128 + (index % 64),
                    static_cast<size_t>(frame->StrideU() * chromaHeight));
        std::memset(frame->MutableDataV(), 128,
                    static_cast<size_t>(frame->StrideV() * chromaHeight));
        return frame;
    }

private:
    int m_width;
    int m_height;
    std::vector<uint8_t> m_gradient;
};

}  // namespace

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return type != nullptr && std::strcmp(type, "wayland") == 0 && display != nullptr &&
           *display != '\0';
}

std::vector<DesktopSource> listDesktopSources(const std::vector<DesktopSource::Kind>& kinds) {
    // Wayland lets no program list the screens or windows: the portal's chooser picks.
    if (waylandSession()) {
        std::vector<DesktopSource> sources;
        if (std::find(kinds.begin(), kinds.end(), DesktopSource::Kind::Screen) != kinds.end()) {
            sources.push_back({kPortalScreenSource,
                               "Screen chosen by the desktop",
                               DesktopSource::Kind::Screen,
                               {}});
        }
        return sources;
    }
    const auto options = captureOptions();
    std::vector<DesktopSource> sources;
    for (const DesktopSource::Kind kind : kinds) {
        webrtc::DesktopCapturer::SourceList list;
        if (!createCapturer(kind, options)->GetSourceList(&list)) {
            throw EngineError("cannot list the desktop's sources");
        }
        int number = 0;
        for (const auto& source : list) {
            ++number;
            std::string name = source.title;
            if (name.empty()) {
                name = (kind == DesktopSource::Kind::Screen ? "Screen " : "Window ") +
                       std::to_string(number);
            }
            sources.push_back(
                {prefixOf(kind) + std::to_string(source.id), std::move(name), kind, {}});
        }
    }
    return sources;
}

CaptureRequest captureRequestFrom(const Json& constraints) {
    const Json* video = member(constraints, "video");
    const Json* deviceId = video != nullptr ? member(*video, "deviceId") : nullptr;
    const Json* exact = deviceId != nullptr ? member(*deviceId, "exact") : nullptr;
    if (exact == nullptr || !exact->is_string()) {
        throw EngineError("getDisplayMedia needs video.deviceId.exact");
    }
    CaptureRequest request{exact->get<std::string>(), 0, 0, 0, {}, {}};
    for (auto [key, field] : {std::pair{"width", &request.width},
                              {"height", &request.height},
                              {"frameRate", &request.frameRate}}) {
        const Json* value = member(*video, key);
        if (value == nullptr || !value->is_number_integer() || value->get<int>() <= 0) {
            throw EngineError(std::string("getDisplayMedia needs a positive integer video.") + key);
        }
        *field = value->get<int>();
    }
    return request;
}

ScreenCapture::ScreenCapture(CaptureRequest request) : m_request(std::move(request)) {
    m_grant.start();
    std::promise<std::string> started;
    auto outcome = started.get_future();
    m_thread =
        std::thread([this, promise = std::move(started)]() mutable { run(std::move(promise)); });
    if (const std::string error = outcome.get(); !error.empty()) {
        stop();
        throw EngineError(error);
    }
}

ScreenCapture::~ScreenCapture() {
    stop();
}

void ScreenCapture::stop() {
    m_running = false;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void ScreenCapture::AddOrUpdateSink(::rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                    const ::rtc::VideoSinkWants&) {
    std::lock_guard lock(m_sinksMutex);
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
        m_sinks.push_back(sink);
    }
}

void ScreenCapture::RemoveSink(::rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
    std::lock_guard lock(m_sinksMutex);
    std::erase(m_sinks, sink);
}

// Called on the capture thread.
void ScreenCapture::answer(Grant grant) {
    if (!std::exchange(m_answered, true)) {
        m_grant.addResult(grant);
        m_grant.finish();
    }
}

// Called on the capture thread.
void ScreenCapture::deliver(const ::rtc::scoped_refptr<webrtc::I420BufferInterface>& frame) {
    const auto videoFrame = webrtc::VideoFrame::Builder()
                                .set_video_frame_buffer(frame)
                                .set_timestamp_us(::rtc::TimeMicros())
                                .set_rotation(webrtc::kVideoRotation_0)
                                .build();
    std::lock_guard lock(m_sinksMutex);
    for (auto* sink : m_sinks) {
        sink->OnFrame(videoFrame);
    }
}

// Runs on the capture thread: the desktop capturer is made, used and destroyed here.
void ScreenCapture::run(std::promise<std::string> started) {
    const bool pattern = m_request.sourceId == kTestPatternSource;
    const bool portal = m_request.sourceId == kPortalScreenSource;
    // Made first, gone last: the portal's session closes through it as the capturer goes.
    std::optional<ThreadMainContext> mainContext;
    std::optional<PortalAnswers> answers;  // the portal's alone
    webrtc::ScreenCastPortal* screenCast = nullptr;
    std::unique_ptr<webrtc::DesktopCapturer> capturer;
    DesktopFrames frames(m_request);
    const std::optional<TestPattern> testPattern =
        pattern ? std::optional<TestPattern>(std::in_place, m_request.width, m_request.height)
                : std::nullopt;
    try {
        if (portal) {
            if (!waylandSession()) {
                throw EngineError("there is no Wayland session to capture");
            }
            mainContext.emplace();
            answers.emplace();  // on this thread, whose log it hears
            // Not CreateDefault(): that opens an X display, which the portal has no use for.
            webrtc::DesktopCaptureOptions options;
            options.set_allow_pipewire(true);
            options.set_screencast_stream(webrtc::SharedScreenCastStream::CreateDefault());
            auto session =
                std::make_unique<webrtc::ScreenCastPortal>(webrtc::CaptureType::kScreen, &*answers);
            // Kept until the person revokes it, where the desktop allows that.
            session->SetPersistMode(webrtc::ScreenCastPortal::PersistMode::kPersistent);
            if (!m_request.restoreToken.empty()) {
                session->SetRestoreToken(m_request.restoreToken);
            }
            screenCast = session.get();
            auto pipeWire =
                std::make_unique<webrtc::BaseCapturerPipeWire>(options, std::move(session));
            answers->capturer = pipeWire.get();
            answers->heard = [this, screenCast](PortalAnswer heard) {
                onPortalAnswer(heard == PortalAnswer::Granted, heard == PortalAnswer::NoneChosen,
                               screenCast);
            };
            capturer = std::move(pipeWire);
            runPortalStep([&] { capturer->Start(&frames); });
        } else if (!pattern) {
            const bool screen = m_request.sourceId.rfind("screen:", 0) == 0;
            const bool window = m_request.sourceId.rfind("window:", 0) == 0;
            if (!screen && !window) {
                throw EngineError("unknown desktop source " + m_request.sourceId);
            }
            capturer =
                createCapturer(screen ? DesktopSource::Kind::Screen : DesktopSource::Kind::Window,
                               captureOptions());
            if (!capturer->SelectSource(std::stoll(m_request.sourceId.substr(7)))) {
                throw EngineError("the desktop source " + m_request.sourceId + " is gone");
            }
            capturer->Start(&frames);
        }
        if (!portal) {
            answer(Grant::Granted);
        }
        started.set_value({});
    } catch (const std::exception& error) {
        m_running = false;
        answer(Grant::Failed);
        started.set_value(error.what());
        return;
    }

    const auto period = std::chrono::microseconds(1'000'000 / m_request.frameRate);
    auto next = std::chrono::steady_clock::now();
    for (int index = 0; m_running; ++index) {
        if (pattern) {
            deliver(testPattern->frame(index));
        } else {
            if (mainContext) {
                mainContext->iterate();
            }
            capturer->CaptureFrame();
            if (frames.result() == webrtc::DesktopCapturer::Result::ERROR_PERMANENT) {
                break;  // the window closed, the screen went away, or the portal said no
            }
            if (auto frame = frames.take()) {
                deliver(frame);
            }
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Still running here: the loop ended by itself, not by stop().
    const bool endedByItself = m_running.exchange(false);
    answer(Grant::Failed);  // stopped before the desktop answered
    capturer.reset();
    if (endedByItself && m_request.ended) {
        m_request.ended();
    }
}

// Called on the capture thread once the portal has answered.
void ScreenCapture::onPortalAnswer(bool granted, bool noneChosen,
                                   webrtc::ScreenCastPortal* session) {
    if (granted) {
        // The desktop may hand out a new token each time; the old one is then spent.
        if (const std::string token = session->RestoreToken();
            !token.empty() && token != m_request.restoreToken && m_request.grantKept) {
            m_request.grantKept(token);
        }
        answer(Grant::Granted);
    } else {
        answer(noneChosen ? Grant::Cancelled : Grant::Failed);
    }
}

}  // namespace talvoro::rtc::lw
