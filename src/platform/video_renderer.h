// Shows a media stream's video: created, initialised, bound to a stream, and released by
// its owner. It keeps the newest frame for whoever draws it (a tile and the full-window
// viewer may show the same renderer) and says when a newer one came. Only the newest frame
// is kept, so a slow UI drops frames instead of queueing them.
#pragma once

#include <QImage>
#include <QObject>
#include <memory>
#include <mutex>

#include "platform/rtc/engine.h"

namespace talvoro {

class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasStream READ hasStream NOTIFY streamChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged)
public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    // Prepares the renderer; it may be bound only afterwards.
    virtual QCoro::Task<> initialize();
    void setStream(rtc::MediaStreamPtr stream);
    [[nodiscard]] bool hasStream() const { return m_stream != nullptr; }
    [[nodiscard]] const rtc::MediaStreamPtr& stream() const { return m_stream; }
    // The newest frame (QImage::Format_RGB32), null before the first.
    [[nodiscard]] const QImage& frame() const { return m_frame; }
    [[nodiscard]] QSize frameSize() const { return m_frame.size(); }
    // Frees what the renderer holds; it shows nothing afterwards.
    void release();
    [[nodiscard]] bool released() const { return m_released; }

signals:
    void streamChanged();
    void frameSizeChanged();
    // A newer frame is there to draw; frames that came between two of these were skipped.
    void frameChanged();

private:
    class FrameSink;
    void show(QImage frame);

    rtc::MediaStreamPtr m_stream;
    std::vector<rtc::MediaTrackPtr> m_videoTracks;  // their sinks live as long as these
    std::shared_ptr<FrameSink> m_frameSink;
    QImage m_frame;
    bool m_released = false;
};

}  // namespace talvoro
