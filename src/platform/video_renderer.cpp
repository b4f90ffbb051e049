/*
 * Carries video frames from engine threads to the UI thread. A sink added to the stream's video
 * tracks stores the frame under its mutex and posts a delivery, which takes whatever is newest by
 * then and passes it to the renderer to keep and signal. The sink is an object of its own because
 * a posted delivery can outlive the renderer: detaching clears its owner, and late frames are
 * dropped.
 */
#include "platform/video_renderer.h"

#include "platform/ui_thread.h"

namespace talvoro {

// Receives frames on an engine thread and hands the newest one to the UI thread.
class VideoRenderer::FrameSink : public rtc::VideoSink,
                                 public std::enable_shared_from_this<FrameSink> {
public:
    explicit FrameSink(VideoRenderer* owner) : m_owner(owner) {}

    // Called on an engine thread.
    void onFrame(QImage frame) override {
        std::lock_guard lock(m_mutex);
        if (m_owner == nullptr) {
            return;
        }
        m_latest = std::move(frame);
        // One delivery is pending at a time: if frames A, B and C arrive before it runs, one post
        // is made and C is shown.
        if (!m_posted) {
            m_posted = true;
            postToUiThread([self = shared_from_this()] { self->deliver(); });
        }
    }

    // Called on the UI thread.
    void deliver() {
        VideoRenderer* owner = nullptr;
        QImage frame;
        {
            std::lock_guard lock(m_mutex);
            owner = m_owner;
            frame = std::exchange(m_latest, QImage());
            m_posted = false;
        }
        // Outside the lock, since a slot run by show() may call setStream() or release(), whose
        // detach() takes the same mutex.
        if (owner != nullptr && !frame.isNull()) {
            owner->show(std::move(frame));
        }
    }

    // Called on the UI thread; no frame reaches the owner afterwards.
    void detach() {
        std::lock_guard lock(m_mutex);
        m_owner = nullptr;
    }

private:
    std::mutex m_mutex;
    VideoRenderer* m_owner;
    QImage m_latest;
    bool m_posted = false;
};

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {}

VideoRenderer::~VideoRenderer() {
    if (m_frameSink) {
        m_frameSink->detach();
    }
}

QCoro::Task<> VideoRenderer::initialize() {
    co_return;
}

void VideoRenderer::setStream(rtc::MediaStreamPtr stream) {
    if (m_released) {
        return;
    }
    m_videoTracks.clear();
    if (m_frameSink) {
        m_frameSink->detach();
    }
    m_stream = std::move(stream);
    if (m_stream) {
        // A new sink for each stream: a delivery still queued for the old one finds no owner, so
        // it cannot show a frame of the previous stream.
        m_frameSink = std::make_shared<FrameSink>(this);
        for (const auto& track : m_stream->videoTracks()) {
            track->addVideoSink(m_frameSink);
            m_videoTracks.push_back(track);
        }
    }
    emit streamChanged();
}

void VideoRenderer::release() {
    m_released = true;
    if (m_frameSink) {
        m_frameSink->detach();
    }
    m_videoTracks.clear();
    m_stream.reset();
    // Emptied before the signal, so that slots already read the empty size.
    if (!std::exchange(m_frame, QImage()).isNull()) {
        emit frameSizeChanged();
    }
    deleteLater();
}

void VideoRenderer::show(QImage frame) {
    // A null image measures 0x0, so the first frame counts as a resize too.
    const bool resized = frame.size() != m_frame.size();
    m_frame = std::move(frame);
    if (resized) {
        emit frameSizeChanged();
    }
    emit frameChanged();
}

}  // namespace talvoro
