#include "services/signaling/protocol.h"

#include <cstdint>
#include <limits>

namespace talvoro::signaling {

namespace {

// Whether an integer value converts to int unchanged; larger ones would be cut silently.
bool fitsInt(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    }
    const auto number = value.get<std::int64_t>();
    return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
}

std::string describe(const Json* value) {
    return value == nullptr ? std::string("absent") : std::string(value->type_name());
}

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

QUrl signalingUrl(const std::string& serverAddress) {
    const bool local = serverAddress.find("localhost") != std::string::npos ||
                       serverAddress.find("127.0.0.1") != std::string::npos;
    const std::string text = (local ? "ws" : "wss") + std::string("://") + serverAddress + "/ws";
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw UrlError("Invalid URL " + text + ": " +
                       (url.isValid() ? std::string("no host") : url.errorString().toStdString()));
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
        throw ProtocolError(std::string("\"") + key + "\" must be a boolean, got " + describe(value));
    }
    return value->get<bool>();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" must be text or null, got " + describe(value));
    }
    return value->get<std::string>();
}

std::optional<int> optionalInteger(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_number_integer() || !fitsInt(*value)) {
        throw ProtocolError(std::string("\"") + key + "\" must be an integer or null, got " +
                            describe(value));
    }
    return value->get<int>();
}

const Json& requirePayload(const Json& message) {
    const Json* payload = member(message, "payload");
    if (payload == nullptr || !payload->is_object()) {
        throw ProtocolError("\"payload\" must be an object, got " + describe(payload));
    }
    return *payload;
}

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
    payload["sdpMLineIndex"] =
        candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    return payload;
}

}  // namespace talvoro::signaling
