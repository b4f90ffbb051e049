// Shows a media stream's video: created, initialised, bound to a stream, and released by
// its owner. Frames go to any number of Qt video sinks (a tile and the full-window viewer
// may show the same renderer). Only the newest frame is kept, so a slow UI drops frames
// instead of queueing them.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVideoSink>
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
    [[nodiscard]] QSize frameSize() const { return m_frameSize; }
    // Frees what the renderer holds; it shows nothing afterwards.
    void release();
    [[nodiscard]] bool released() const { return m_released; }

    Q_INVOKABLE void addVideoSink(QVideoSink* sink);
    Q_INVOKABLE void removeVideoSink(QVideoSink* sink);

signals:
    void streamChanged();
    void frameSizeChanged();

private:
    class FrameSink;
    void show(const QVideoFrame& frame);

    rtc::MediaStreamPtr m_stream;
    std::vector<rtc::MediaTrackPtr> m_videoTracks;  // their sinks live as long as these
    std::shared_ptr<FrameSink> m_frameSink;
    QList<QPointer<QVideoSink>> m_sinks;
    QSize m_frameSize;
    bool m_released = false;
};

}  // namespace talvoro
