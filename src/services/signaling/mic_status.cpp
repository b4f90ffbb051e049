// The own microphone's state told to the others, and theirs as the server relays it.
#include "services/signaling/mic_status.h"

#include "services/signaling/protocol.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

namespace signaling {

MicStatus micStatusOf(const Json& message) {
    MicStatus status{.muted = requireBool(message, "muted"), .deafened = false};
    if (member(message, "deafened") != nullptr) {
        status.deafened = requireBool(message, "deafened");
    }
    return status;
}

std::optional<MicStatus> micStatusOfEntry(const Json& entry) {
    const Json* muted = member(entry, "isMuted");
    if (muted == nullptr || !muted->is_boolean()) {
        return std::nullopt;
    }
    const Json* deafened = member(entry, "isDeafened");
    return MicStatus{.muted = muted->get<bool>(),
                     .deafened = deafened != nullptr && *deafened == true};
}

}  // namespace signaling

void SignalingService::announceMicStatus(MicStatus status) {
    if (_micStatus == status) {
        return;  // only changes go out: each one makes every other window redraw
    }
    _micStatus = status;
    _sendMicStatus();
}

void SignalingService::_sendMicStatus() {
    if (_micStatus) {
        _send("mic-status", {{"muted", _micStatus->muted}, {"deafened", _micStatus->deafened}});
    }
}

void SignalingService::_handleMicStatus(const Json& message) {
    const std::string senderId = signaling::requireText(message, "senderId");
    const MicStatus status = signaling::micStatusOf(message);
    if (onMicStatusChanged) {
        onMicStatusChanged(senderId, status);
    }
}

}  // namespace talvoro
