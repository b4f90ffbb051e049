/*
 * Checks and converts what goes over the signaling socket: the server address to a URL, JSON
 * members to typed values and back, and the few SDP lines that decisions rest on. Received
 * messages pass through requirePayload, then a description or candidate reader built on the
 * optional readers; a wrong type surfaces as ProtocolError. An offer's SDP is then bounded by
 * requireAcceptableOffer and its sessionId compared with the peer's before the peer receives it.
 * The functions keep no state between calls, so the order lies with the callers.
 */
#include "services/signaling/protocol.h"

#include <QHostAddress>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace talvoro::signaling {

namespace {

// Whether an integer value converts to int unchanged; larger ones would be cut silently.
bool fitsInt(const Json& value) {
    // Unsigned values are compared unsigned: 18446744073709551615 read as a signed 64-bit number
    // would be -1 and pass. The caller must have made sure that the value is an integer.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    }
    const auto number = value.get<std::int64_t>();
    return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
}

// Takes the pointer, so that a missing member and one of the wrong type read differently. Only the
// type is named, so the received value stays out of the error text.
std::string describe(const Json* value) {
    return value == nullptr ? std::string("absent") : std::string(value->type_name());
}

// An absent value is written as an explicit null, which optionalText and optionalInteger read back
// as none.
Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Unencrypted only where nothing crosses a network. A name that merely contains
// "localhost" (localhost.example.com) is somebody else's machine.
bool isLoopbackHost(const QString& host) {
    if (host == QLatin1String("localhost")) {  // QUrl has folded its case
        return true;
    }
    // Parses numeric addresses only and looks no name up: any other name gives a null address and
    // counts as remote.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

QUrl signalingUrl(const std::string& serverAddress) {
    QString text = QString::fromStdString(serverAddress).trimmed();
    // A scheme typed in front is taken, not doubled; "ws" only where nothing crosses a
    // network, so that a typed "ws://" cannot send the login unencrypted elsewhere.
    QString scheme;
    for (const QLatin1String typed : {QLatin1String("wss://"), QLatin1String("ws://")}) {
        if (text.startsWith(typed, Qt::CaseInsensitive)) {
            scheme = typed.chopped(3);
            text = text.mid(typed.size());
            break;
        }
    }
    if (text.contains(QLatin1String("://"))) {
        throw UrlError("Invalid URL " + serverAddress + ": only ws:// and wss:// are spoken");
    }
    // The path the server listens at, typed or not, is there once.
    while (text.endsWith('/')) {
        // Slashes go before the "/ws" test, or "host/ws/" would end as "host/ws/ws". An address of
        // slashes alone becomes empty and fails the host check below.
        text.chop(1);
    }
    if (text.endsWith(QLatin1String("/ws"))) {
        text.chop(3);
    }
    QUrl url("wss://" + text + "/ws", QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment()) {
        throw UrlError("Invalid URL " + serverAddress + ": " +
                       (url.isValid() ? std::string("no host, or more than a host, port and path")
                                      : url.errorString().toStdString()));
    }
    // Asked of the host as QUrl parsed it, not of the typed text, so the decision concerns the
    // host that is in the returned URL.
    const bool loopback = isLoopbackHost(url.host());
    if (scheme == QLatin1String("ws") && !loopback) {
        throw InsecureUrlError("Invalid URL " + serverAddress +
                               ": ws:// is taken only for this machine");
    }
    if (scheme.isEmpty() ? loopback : scheme == QLatin1String("ws")) {
        url.setScheme("ws");
    }
    return url;
}

std::string requireText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" must be text, got " + describe(value));
    }
    return value->get<std::string>();
}

bool requireBool(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) {
        throw ProtocolError(std::string("\"") + key + "\" must be a boolean, got " +
                            describe(value));
    }
    return value->get<bool>();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" must be text or null, got " +
                            describe(value));
    }
    return value->get<std::string>();
}

std::optional<int> optionalInteger(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    // The integer test comes first because fitsInt relies on it. 2147483648 is an integer but
    // fails the range, and is reported as "got number".
    if (!value->is_number_integer() || !fitsInt(*value)) {
        throw ProtocolError(std::string("\"") + key + "\" must be an integer or null, got " +
                            describe(value));
    }
    return value->get<int>();
}

// An empty array is returned as an empty array, distinct from none; an explicit null is refused,
// unlike in the optional readers.
std::optional<Json> optionalIceServers(const Json& message) {
    const Json* servers = member(message, "iceServers");
    if (servers == nullptr) {
        return std::nullopt;
    }
    if (!servers->is_array()) {
        throw ProtocolError("\"iceServers\" must be an array, got " + describe(servers));
    }
    Json taken = Json::array();
    for (const Json& server : *servers) {
        // Stops before looking at the ninth entry, so a malformed one there raises no error.
        if (taken.size() == kMaxIceServers) {
            break;  // each more would be one more gathering for every connection
        }
        const Json* urls = server.is_object() ? member(server, "urls") : nullptr;
        const bool urlsAreTexts =
            urls != nullptr &&
            (urls->is_string() ||
             (urls->is_array() && std::all_of(urls->begin(), urls->end(),
                                              [](const Json& url) { return url.is_string(); })));
        if (!urlsAreTexts) {
            throw ProtocolError("an ICE server needs \"urls\" as a text or an array of texts");
        }
        // Bounds the URLs within one entry, by refusing rather than cutting. Together the two
        // limits allow 8 × 8 = 64 URLs.
        if (urls->is_array() && urls->size() > kMaxIceServers) {
            throw ProtocolError("an ICE server with more than " + std::to_string(kMaxIceServers) +
                                " URLs");
        }
        // Called for their type check alone; the results are dropped, since the whole entry is
        // copied below.
        optionalText(server, "username");
        optionalText(server, "credential");
        taken.push_back(server);
    }
    return taken;
}

// The reference points into the message, which must outlive its use.
const Json& requirePayload(const Json& message) {
    const Json* payload = member(message, "payload");
    if (payload == nullptr || !payload->is_object()) {
        throw ProtocolError("\"payload\" must be an object, got " + describe(payload));
    }
    return *payload;
}

// Either field may be none without an error; _handleOffer then treats a missing SDP as empty text.
rtc::SessionDescription descriptionFromPayload(const Json& payload) {
    return {optionalText(payload, "sdp"), optionalText(payload, "type")};
}

Json descriptionPayload(const rtc::SessionDescription& description) {
    Json payload = Json::object();
    payload["sdp"] = textOrNull(description.sdp);
    payload["type"] = textOrNull(description.type);
    return payload;
}

rtc::IceCandidate candidateFromPayload(const Json& payload) {
    return {optionalText(payload, "candidate"), optionalText(payload, "sdpMid"),
            optionalInteger(payload, "sdpMLineIndex")};
}

Json candidatePayload(const rtc::IceCandidate& candidate) {
    Json payload = Json::object();
    payload["candidate"] = textOrNull(candidate.candidate);
    payload["sdpMid"] = textOrNull(candidate.sdpMid);
    // Tests whether an index is there, not its value: 0 is a valid index and must not become null.
    payload["sdpMLineIndex"] =
        candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    return payload;
}

namespace {

// Matches the prefix anywhere, so callers begin it with the newline to tie it to a line start.
std::size_t linesStartingWith(const std::string& sdp, std::string_view prefix) {
    std::size_t found = 0;
    for (std::size_t at = sdp.find(prefix); at != std::string::npos;
         at = sdp.find(prefix, at + 1)) {
        ++found;
    }
    return found;
}

}  // namespace

std::size_t mediaSectionCount(const std::string& sdp) {
    // Counts stopped sections too, unlike the inUse of countSections.
    return linesStartingWith(sdp, "\nm=");
}

std::optional<std::string> iceUfrag(const std::string& sdp) {
    constexpr std::string_view kAttribute = "a=ice-ufrag:";
    const std::size_t at = sdp.find(kAttribute);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t begin = at + kAttribute.size();
    // Without a line end the length wraps to a huge number, which substr cuts to the rest of the
    // text.
    return sdp.substr(begin, sdp.find_first_of("\r\n", begin) - begin);
}

std::optional<std::string> sessionId(const std::string& sdp) {
    constexpr std::string_view kOrigin = "o=";
    // The line counts at the very start of the text or after a newline, so an "o=" inside another
    // line is passed over.
    const std::size_t at = sdp.rfind(kOrigin, 0) == 0 ? 0 : sdp.find("\no=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // o=<username> <sess-id> <sess-version> ...
    const std::size_t name = at + (at == 0 ? kOrigin.size() : kOrigin.size() + 1);
    // In "o=- 4611 2 IN" the first space follows the user name "-", and the id is "4611", up to
    // the next space.
    const std::size_t begin = sdp.find(' ', name);
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end = sdp.find_first_of(" \r\n", begin + 1);
    // An empty id, or one with nothing after it, gives none, and _handleOffer then keeps the
    // existing connection.
    if (end == std::string::npos || end == begin + 1) {
        return std::nullopt;
    }
    return sdp.substr(begin + 1, end - begin - 1);
}

namespace {

// Audio sections in use are counted in inUse as well; stopped ones of any kind only in stopped.
struct SectionCounts {
    std::size_t audioInUse = 0;
    std::size_t inUse = 0;
    std::size_t stopped = 0;
};

// A section with port 0 is stopped, unless it is to be bundled ("a=bundle-only").
SectionCounts countSections(const std::string& sdp) {
    SectionCounts counts;
    for (std::size_t at = sdp.find("\nm="); at != std::string::npos;) {
        const std::size_t next = sdp.find("\nm=", at + 1);
        // The view runs from "m=" up to and including the newline before the next section, so the
        // bundle-only search cannot find a neighbour's attribute.
        const std::string_view section =
            std::string_view(sdp).substr(at + 1, next == std::string::npos ? next : next - at);
        const std::size_t port = section.find(' ');
        // The space after the zero belongs to the test: "m=audio 0 UDP" matches, "m=audio 9 UDP"
        // does not.
        const bool portZero = port != std::string_view::npos && section.substr(port + 1, 2) == "0 ";
        if (portZero && section.find("\na=bundle-only") == std::string_view::npos) {
            ++counts.stopped;
        } else {
            ++counts.inUse;
            counts.audioInUse += section.substr(0, 8) == "m=audio " ? 1 : 0;
        }
        at = next;
    }
    return counts;
}

}  // namespace

// The limits themselves still pass: 64 sections in use are taken, 65 throw. A text without
// sections passes too.
void requireAcceptableOffer(const std::string& sdp) {
    const SectionCounts counts = countSections(sdp);
    if (counts.audioInUse > 1) {
        throw ProtocolError("an offer with more than one audio section");
    }
    if (counts.inUse > kMaxMediaSections) {
        throw ProtocolError("an offer with more than " + std::to_string(kMaxMediaSections) +
                            " media sections");
    }
    if (counts.stopped > kMaxStoppedMediaSections) {
        throw ProtocolError("an offer with more than " + std::to_string(kMaxStoppedMediaSections) +
                            " stopped media sections");
    }
}

}  // namespace talvoro::signaling
