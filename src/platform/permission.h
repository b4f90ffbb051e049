// The runtime microphone permission. Linux desktops ask nothing at run time: access to the
// sound server is the permission, so the request reports granted.
#pragma once

#include <QCoroTask>
#include <functional>

namespace talvoro {

// Only a denial stops a join, so there is nothing to tell apart beyond these two.
enum class PermissionStatus { Granted, Denied };

using PermissionRequest = std::function<QCoro::Task<PermissionStatus>()>;

inline QCoro::Task<PermissionStatus> requestMicrophonePermission() {
    co_return PermissionStatus::Granted;
}

}  // namespace talvoro
