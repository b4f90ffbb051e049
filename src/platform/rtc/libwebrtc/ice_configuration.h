// A connection's configuration from the ICE configuration the call logic gives, for its
// creation and for later changes of its ICE servers alike.
#pragma once

#include <api/peer_connection_interface.h>

#include "common/json.h"

namespace talvoro::rtc::lw {

webrtc::PeerConnectionInterface::RTCConfiguration iceConfigurationFromJson(
    const Json& iceConfiguration);

}  // namespace talvoro::rtc::lw
