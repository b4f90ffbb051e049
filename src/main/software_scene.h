// Keeps a window whole in Qt Quick's software scene graph.
#pragma once

class QQuickWindow;

namespace talvoro {

// The software scene graph draws no shaders, and an item whose layer has a shader effect
// disappears with its effect. The Material style gives its buttons, tool bar, dialogs and
// lists such a layer for their shadows: their layers are turned off as they appear, which
// leaves them drawn, without a shadow.
void keepLayeredItemsDrawn(QQuickWindow* window);

}  // namespace talvoro
