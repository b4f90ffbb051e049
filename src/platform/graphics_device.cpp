/*
 * Looks for a render node by its name in /dev/dri; a directory that cannot be opened counts as
 * none.
 */
#include "platform/graphics_device.h"

#include <filesystem>
#include <system_error>

namespace talvoro {

bool hasRenderingGpu() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (entry.path().filename().string().starts_with("renderD")) {
            return true;
        }
    }
    return false;
}

}  // namespace talvoro
