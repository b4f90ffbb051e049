/*
 * Builds a libwebrtc configuration from JSON, reading each field only if its type fits, so that a
 * missing or mistyped one leaves the default in place.
 */
#include "platform/rtc/libwebrtc/ice_configuration.h"

namespace talvoro::rtc::lw {

webrtc::PeerConnectionInterface::RTCConfiguration iceConfigurationFromJson(
    const Json& iceConfiguration) {
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // A stable pair is checked every second, so the round-trip time shown is fresh.
    config.stable_writable_connection_ping_interval_ms = 1000;
    const Json* servers = member(iceConfiguration, "iceServers");
    // Both branches give a temporary that the loop keeps alive, so the servers are read from a
    // copy. A missing or non-array "iceServers" gives an empty array and no pass.
    for (const Json& server :
         servers != nullptr && servers->is_array() ? *servers : Json::array()) {
        webrtc::PeerConnectionInterface::IceServer native;
        const Json* urls = member(server, "urls");
        if (urls != nullptr && urls->is_string()) {
            native.urls.push_back(urls->get<std::string>());
        } else if (urls != nullptr && urls->is_array()) {
            for (const Json& url : *urls) {
                native.urls.push_back(url.get<std::string>());
            }
        }
        if (const Json* user = member(server, "username"); user != nullptr && user->is_string()) {
            native.username = user->get<std::string>();
        }
        if (const Json* password = member(server, "credential");
            password != nullptr && password->is_string()) {
            native.password = password->get<std::string>();
        }
        config.servers.push_back(std::move(native));
    }
    // Only the exact string "relay" limits the connection to relayed candidates. With "all",
    // another value or no policy, the type stays at libwebrtc's default.
    if (const Json* policy = member(iceConfiguration, "iceTransportPolicy");
        policy != nullptr && *policy == "relay") {
        config.type = webrtc::PeerConnectionInterface::kRelay;
    }
    return config;
}

}  // namespace talvoro::rtc::lw
