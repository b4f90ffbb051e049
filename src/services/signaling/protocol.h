// The signaling protocol's rules that are not about the connection: the server URL, and
// reading typed members out of received messages.
#pragma once

#include <QUrl>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "platform/rtc/engine.h"

namespace talvoro::signaling {

// A received message whose members do not have the types the protocol gives them.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A server address that does not make a valid URL.
class UrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An unencrypted "ws://" typed for a host that is not this machine.
class InsecureUrlError : public UrlError {
public:
    using UrlError::UrlError;
};

// The address with "ws://" or "wss://" in front when it has none, and "/ws" at its end (a
// typed "/ws" or "/" is not doubled). Without a scheme: "ws" for a loopback host
// ("localhost", 127.0.0.0/8, ::1), else "wss". Throws UrlError when that is no valid URL of
// a host, port and path, and InsecureUrlError for a typed "ws://" to another host.
QUrl signalingUrl(const std::string& serverAddress);

// The member as text; ProtocolError when absent or of another type.
std::string requireText(const Json& object, const char* key);
// The member as a boolean; ProtocolError when absent or of another type.
bool requireBool(const Json& object, const char* key);
// The member as text, none when absent or null; ProtocolError for any other type.
std::optional<std::string> optionalText(const Json& object, const char* key);
// The member as an integer, none when absent or null; ProtocolError for any other type,
// reals such as 0.0 included.
std::optional<int> optionalInteger(const Json& object, const char* key);

// A few STUN and TURN servers serve any network; each one more is one more gathering.
inline constexpr std::size_t kMaxIceServers = 8;
// The "iceServers" of a login-success, in the form the engine takes, its first
// kMaxIceServers only; none when absent. ProtocolError unless it is an array of objects,
// each with "urls" (a text or an array of at most kMaxIceServers texts) and, optionally,
// "username" and "credential" as texts.
std::optional<Json> optionalIceServers(const Json& message);

// The object under "payload"; ProtocolError when absent or not an object.
const Json& requirePayload(const Json& message);

rtc::SessionDescription descriptionFromPayload(const Json& payload);
Json descriptionPayload(const rtc::SessionDescription& description);
rtc::IceCandidate candidateFromPayload(const Json& payload);
Json candidatePayload(const rtc::IceCandidate& candidate);

// The number of media sections ("m=" lines) of a session description.
std::size_t mediaSectionCount(const std::string& sdp);
// The ICE user name fragment of a session description (its first), which changes with each
// ICE restart; none when it has none.
std::optional<std::string> iceUfrag(const std::string& sdp);

// The session id of a session description's "o=" line: the same in every description of one
// connection, another for a new connection; none when it has none.
std::optional<std::string> sessionId(const std::string& sdp);

// Each media section in use costs a transceiver, and a peer needs one for its voice and one
// for its screen; hundreds would only load the engine. Sections of stopped tracks (port 0)
// cost next to nothing, and a peer that adds new ones rather than reusing them grows by one
// each time it adds a track: they are bounded only against floods.
inline constexpr std::size_t kMaxMediaSections = 64;
inline constexpr std::size_t kMaxStoppedMediaSections = 512;
// ProtocolError for an offer with more than one audio section in use, more than
// kMaxMediaSections in use or more than kMaxStoppedMediaSections stopped.
void requireAcceptableOffer(const std::string& sdp);

}  // namespace talvoro::signaling
