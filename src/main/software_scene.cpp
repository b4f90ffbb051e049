#include "main/software_scene.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace talvoro {

namespace {

// Items drawn through a shader effect's layer: the effect reads them as its "source".
void collectLayeredItems(QQuickItem* item, QList<QQuickItem*>& layered) {
    if (item->inherits("QQuickShaderEffect")) {
        if (auto* source = item->property("source").value<QObject*>()) {
            if (auto* drawn = source->property("sourceItem").value<QQuickItem*>()) {
                layered.append(drawn);
            }
        }
    }
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children) {
        collectLayeredItems(child, layered);
    }
}

void turnOffShaderLayers(QQuickWindow* window) {
    // Turning a layer off deletes its effect, so the walk finishes first.
    QList<QQuickItem*> layered;
    collectLayeredItems(window->contentItem(), layered);
    for (QQuickItem* item : std::as_const(layered)) {
        auto* layer = item->property("layer").value<QObject*>();
        const bool shaded = layer != nullptr && layer->property("enabled").toBool() &&
                            layer->property("effect").value<QObject*>() != nullptr;
        if (shaded) {
            layer->setProperty("enabled", false);
        }
    }
}

}  // namespace

void keepLayeredItemsDrawn(QQuickWindow* window) {
    QObject::connect(
        window, &QQuickWindow::sceneGraphInitialized, window,
        [window] {
            if (window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
                // Before each frame, as popups, dialogs and tiles come and go.
                QObject::connect(window, &QQuickWindow::afterAnimating, window,
                                 [window] { turnOffShaderLayers(window); });
            }
        },
        Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
}

}  // namespace talvoro
