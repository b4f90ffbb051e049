#include "widgets/video_view.h"

#include <QQuickWindow>
#include <QSGImageNode>

namespace talvoro {

namespace {

// The part of a `frame`-sized picture shown in `item`, and where: the whole picture centred
// within the item, or the item filled by the picture's centre.
std::pair<QRectF, QRectF> sourceAndTarget(QSizeF frame, QRectF item, bool crop) {
    const QSizeF scaled =
        frame.scaled(item.size(), crop ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    if (!crop) {
        const QPointF offset((item.width() - scaled.width()) / 2,
                             (item.height() - scaled.height()) / 2);
        return {QRectF(QPointF(), frame), QRectF(item.topLeft() + offset, scaled)};
    }
    // The factor turns item units back into picture pixels: a 1600x900 frame filling a 300x300
    // item scales to 533.3x300, so the factor is 3 and 900x900 pixels are shown, starting at x =
    // 350.
    const QSizeF shown = item.size() * (frame.width() / scaled.width());
    const QPointF offset((frame.width() - shown.width()) / 2,
                         (frame.height() - shown.height()) / 2);
    return {QRectF(offset, shown), item};
}

}  // namespace

VideoView::VideoView(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
}

void VideoView::setRenderer(QObject* object) {
    auto* renderer = qobject_cast<VideoRenderer*>(object);
    if (renderer == m_renderer) {
        return;
    }
    if (m_renderer) {
        disconnect(m_renderer, nullptr, this, nullptr);
    }
    m_renderer = renderer;
    clear();
    if (m_renderer) {
        connect(m_renderer, &VideoRenderer::frameChanged, this, &VideoView::takeFrame);
        // A released renderer goes with its picture: no frozen frame of a share that ended.
        connect(m_renderer, &QObject::destroyed, this, [this] {
            clear();
            emit rendererChanged();
        });
        takeFrame();  // the picture it shows already, if any
    }
    emit rendererChanged();
}

void VideoView::clear() {
    m_frame = QImage();
    m_imageSize = {};
    update();
}

void VideoView::setCrop(bool crop) {
    if (crop != m_crop) {
        m_crop = crop;
        update();
        emit cropChanged();
    }
}

void VideoView::takeFrame() {
    m_frame = m_renderer->frame();
    if (!m_frame.isNull() && isVisible()) {
        update();
    }
}

void VideoView::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemVisibleHasChanged && value.boolValue) {
        update();  // the newest frame, kept while hidden
    }
    QQuickItem::itemChange(change, value);
}

QSGNode* VideoView::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(oldNode);
    if (!m_frame.isNull()) {
        const QImage image = std::exchange(m_frame, QImage());
        if (node == nullptr) {
            node = window()->createImageNode();
            node->setOwnsTexture(true);  // a new texture replaces and frees the old one
        }
        // Opaque (no alpha option): nothing behind the picture is blended through it.
        node->setTexture(window()->createTextureFromImage(image));
        m_imageSize = image.size();
    }
    if (node == nullptr || m_imageSize.isEmpty() || boundingRect().isEmpty()) {
        delete node;
        return nullptr;
    }
    const auto [source, target] = sourceAndTarget(m_imageSize, boundingRect(), m_crop);
    node->setSourceRect(source);
    node->setRect(target);
    node->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
    return node;
}

}  // namespace talvoro
