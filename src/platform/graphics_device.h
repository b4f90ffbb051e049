// Whether a GPU is there to draw the window with.
#pragma once

namespace talvoro {

// True when the machine has a DRM render node. Without one, OpenGL is Mesa's software
// rasteriser, which redraws the whole window for every change and maps LLVM into the
// process; Qt Quick's own software renderer repaints only what changed.
bool hasRenderingGpu();

}  // namespace talvoro
