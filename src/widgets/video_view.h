// A renderer's newest frame drawn as a textured node of the scene graph, with the GPU or in
// software alike. Frames come already packed as RGB; a hidden view uploads nothing.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QPointer>
#include <QQuickItem>

#include "platform/video_renderer.h"

namespace talvoro {

class VideoView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* renderer READ renderer WRITE setRenderer NOTIFY
                   rendererChanged)  // a VideoRenderer
    // Filled, cut to the item's shape (a face), instead of shown whole (a screen).
    Q_PROPERTY(bool crop READ crop WRITE setCrop NOTIFY cropChanged)
public:
    explicit VideoView(QQuickItem* parent = nullptr);

    [[nodiscard]] QObject* renderer() const { return m_renderer; }
    void setRenderer(QObject* renderer);
    [[nodiscard]] bool crop() const { return m_crop; }
    void setCrop(bool crop);

signals:
    void rendererChanged();
    void cropChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void takeFrame();
    void clear();

    QPointer<VideoRenderer> m_renderer;
    QImage m_frame;     // the newest, not yet drawn
    QSize m_imageSize;  // of the frame the node shows
    bool m_crop = false;
};

}  // namespace talvoro
