/*
 * Maps each state to the lowercase, hyphenated name that the browser WebRTC API uses for it, with
 * one overload per enum and no state kept.
 */
#include "platform/rtc/engine.h"

namespace talvoro::rtc {

std::string toString(SignalingState state) {
    switch (state) {
        case SignalingState::Stable:
            return "stable";
        case SignalingState::HaveLocalOffer:
            return "have-local-offer";
        case SignalingState::HaveRemoteOffer:
            return "have-remote-offer";
        case SignalingState::HaveLocalPranswer:
            return "have-local-pranswer";
        case SignalingState::HaveRemotePranswer:
            return "have-remote-pranswer";
        case SignalingState::Closed:
            return "closed";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; with no default
    // label, compilers can warn about a state added without a case.
    return "unknown";
}

std::string toString(IceConnectionState state) {
    switch (state) {
        case IceConnectionState::New:
            return "new";
        case IceConnectionState::Checking:
            return "checking";
        case IceConnectionState::Connected:
            return "connected";
        case IceConnectionState::Completed:
            return "completed";
        case IceConnectionState::Failed:
            return "failed";
        case IceConnectionState::Disconnected:
            return "disconnected";
        case IceConnectionState::Closed:
            // The same text as for a closed signaling state: the string alone does not tell which
            // enum it came from.
            return "closed";
    }
    return "unknown";
}

}  // namespace talvoro::rtc
